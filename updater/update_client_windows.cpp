// The HTTPS client of the updater on WinHTTP: the system's public roots (plus an
// extra root file in test builds, checked here against the server's chain), user
// agent "Quillmoor/<version>", Accept "*/*", at most 10 redirects in a row, HTTPS
// only (redirects included: they are followed here, one request per hop). Requests
// run asynchronously, so the sink's tick comes about once a second all along.
#include "updater/update_client.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "common/url.hpp"
#include "platform/files.hpp"
#include "platform/windows/win32.hpp"

#include <wincrypt.h>
#include <winhttp.h>

namespace quillmoor::updater {
namespace {

namespace win32 = platform::win32;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr DWORD kBufferBytes = 65536;
// How often the sink hears from a request that is under way.
constexpr auto kTick = std::chrono::seconds(1);

// WinHTTP's codes have their texts in winhttp.dll, not in the system table.
std::string describe(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buffer = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
            GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring_view text(buffer != nullptr ? buffer : L"", length);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.')) {
            text.remove_suffix(1);
        }
        std::string narrow = win32::to_utf8(text);
        if (buffer != nullptr) LocalFree(buffer);
        if (!narrow.empty()) return narrow;
        return "ошибка WinHTTP " + std::to_string(code);
    }
    return win32::describe_error(code);
}

class Internet {
public:
    explicit Internet(HINTERNET handle = nullptr) : handle_(handle) {}
    Internet(Internet&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Internet& operator=(Internet&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Internet() {
        if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    }
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// Every certificate of a PEM file, in a memory store.
Result<Store> load_roots(const std::string& file) {
    auto bytes = platform::read_file_if_exists(win32::path_from_utf8(file));
    if (!bytes) return fail(bytes.error());
    if (!bytes->has_value()) return win32::error_failure(ERROR_FILE_NOT_FOUND);
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) return win32::last_error_failure();
    const std::string& text = **bytes;
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    int added = 0;
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        const std::size_t stop = text.find(end, at);
        if (stop == std::string::npos) break;
        const std::string block = text.substr(at, stop + end.size() - at);
        DWORD size = 0;
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
            continue;
        }
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                 der.data(), &size, nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                             nullptr)) {
            ++added;
        }
    }
    if (added == 0) return fail("в файле корневых сертификатов нет ни одного сертификата");
    return store;
}

// The SSL policy of the server's chain for `host`; `unknown_root_ok` lets an
// untrusted root pass (the name, dates and usage are checked all the same).
DWORD ssl_policy_error(PCCERT_CHAIN_CONTEXT chain, std::wstring& host, bool unknown_root_ok) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.fdwChecks = unknown_root_ok ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
    extra.pwszServerName = host.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) return GetLastError();
    return status.dwError;
}

// Test builds: WinHTTP was told to let an unknown root through, so the chain is
// checked here, and an unknown root passes only when it is one of the extra roots.
Result<void> check_server_chain(HINTERNET request, HCERTSTORE roots, std::wstring host) {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof certificate;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
        certificate == nullptr) {
        return fail(describe(GetLastError()));
    }
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owned(certificate,
                                                                                      &CertFreeCertificateContext);
    Store both(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!both || !CertAddStoreToCollection(both.get(), roots, 0, 0) ||
        !CertAddStoreToCollection(both.get(), certificate->hCertStore, 0, 0)) {
        return win32::last_error_failure();
    }
    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, both.get(), &parameters, 0, nullptr, &chain)) {
        return win32::last_error_failure();
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> owned_chain(
        chain, &CertFreeCertificateChain);
    DWORD error = ssl_policy_error(chain, host, false);
    if (error == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT known =
            CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
        if (known != nullptr) {
            CertFreeCertificateContext(known);
            error = ssl_policy_error(chain, host, true);
        }
    }
    if (error != 0) return fail(describe(error));
    return {};
}

struct Target {
    std::wstring host;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
    std::wstring path;  // path and query
};

Result<Target> https_target(const url::Url& address) {
    if (address.scheme != "https") return fail("разрешён только протокол HTTPS");
    const std::string href = address.href();
    std::wstring wide = win32::to_utf16(href);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return fail(describe(GetLastError()));
    Target target;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The fragment never goes to the server.
    std::wstring extra(parts.lpszExtraInfo != nullptr ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
    target.path += extra.substr(0, extra.find(L'#'));
    if (target.path.empty()) target.path = L"/";
    return target;
}

std::optional<std::wstring> header(HINTERNET request, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

std::optional<std::uint64_t> declared_length(HINTERNET request) {
    auto text = header(request, WINHTTP_QUERY_CONTENT_LENGTH);
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (wchar_t c : *text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    return value;
}

// One request's asynchronous steps. WinHTTP completes each on a thread of its own
// and signals `done`; the caller waits at most until the next tick, so the sink hears
// from the transfer about once a second whatever the server does, and a tick's
// failure (a cancel, a download that is too slow) ends the wait at once. WinHTTP may
// complete a step after the caller has given up on it, so the call, with the buffer
// a read fills, belongs to the request handle and goes when that handle closes.
struct Call {
    win32::OwnedHandle done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    DWORD error = 0;  // the step's failure, 0 when it succeeded
    DWORD bytes = 0;  // what a read brought
    std::vector<std::byte> buffer = std::vector<std::byte>(kBufferBytes);
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* information, DWORD length) {
    auto* call = reinterpret_cast<Call*>(context);
    if (call == nullptr) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            call->error = 0;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            call->error = 0;
            call->bytes = length;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            call->error = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
            if (call->error == 0) call->error = ERROR_WINHTTP_INTERNAL_ERROR;
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            delete call;
            return;
        default:
            return;
    }
    SetEvent(call->done.get());
}

// The request handle with its call; closing it cancels what is under way.
class AsyncRequest {
public:
    AsyncRequest() = default;
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;
    ~AsyncRequest() {
        if (handle_ != nullptr) {
            WinHttpCloseHandle(handle_);  // the call goes with the handle
        } else {
            delete call_;
        }
    }

    // Takes `handle` and hands it the call; false (with the handle closed) when
    // WinHTTP refuses either.
    bool adopt(HINTERNET handle) {
        call_ = new Call;
        if (!call_->done) {
            WinHttpCloseHandle(handle);
            return false;
        }
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call_);
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
            WinHttpSetStatusCallback(handle, &on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            const DWORD error = GetLastError();
            WinHttpCloseHandle(handle);  // no callback yet: the call stays ours
            SetLastError(error);
            return false;
        }
        handle_ = handle;
        return true;
    }

    HINTERNET get() const { return handle_; }
    Call& call() { return *call_; }

private:
    HINTERNET handle_ = nullptr;
    Call* call_ = nullptr;
};

}  // namespace

struct UpdateClient::State {
    ClientSettings settings;
    std::wstring user_agent;
    Internet session;
    Store extra_roots;
};

UpdateClient::UpdateClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;
UpdateClient::~UpdateClient() = default;

Result<UpdateClient> UpdateClient::create(const ClientSettings& settings, std::string_view running_version,
                                          std::string_view context) {
    auto state = std::make_unique<State>();
    state->settings = settings;
    state->user_agent = win32::to_utf16("Quillmoor/" + std::string(running_version));
    state->session = Internet(WinHttpOpen(state->user_agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!state->session) return with_context(context, describe(GetLastError()));
    if (!settings.extra_ca_file.empty()) {
        auto roots = load_roots(settings.extra_ca_file);
        if (!roots) return with_context(context, roots.error());
        state->extra_roots = std::move(*roots);
    }
    return UpdateClient(std::move(state));
}

Result<void> UpdateClient::get(const std::string& address, RequestTimeout timeout, ResponseSink& sink,
                               const RequestTexts& texts) {
    State& s = *state_;
    const auto limit = timeout == RequestTimeout::description ? s.settings.description_timeout
                                                               : s.settings.request_timeout;
    // The description's whole exchange has one deadline; other requests bound each wait.
    const bool whole = timeout == RequestTimeout::description;
    const auto deadline = Clock::now() + limit;
    const int wait = static_cast<int>(std::min<long long>(limit.count(), 0x7FFFFFFF));
    auto next_tick = Clock::now() + kTick;

    // Waits for the step WinHTTP has just begun (`begun`: it took the step) and ticks
    // the sink meanwhile. The step's WinHTTP code (0: done), or the sink's failure.
    const auto finish = [&](Call& call, BOOL begun) -> Result<DWORD> {
        if (!begun) return GetLastError();
        for (;;) {
            // Also between steps that each end quickly (a server that trickles bytes).
            auto now = Clock::now();
            if (now >= next_tick) {
                next_tick = now + kTick;
                if (auto going = sink.on_tick(); !going) return fail(going.error());
                now = Clock::now();
            }
            if (whole && now >= deadline) return DWORD{ERROR_WINHTTP_TIMEOUT};
            const auto until = whole ? std::min(next_tick, deadline) : next_tick;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (WaitForSingleObject(call.done.get(), static_cast<DWORD>(std::max<long long>(left, 0))) == WAIT_OBJECT_0) {
                return call.error;
            }
        }
    };

    auto current = url::parse(address);
    if (!current) return with_context(texts.request, "некорректный адрес");
    for (int redirects = 0;; ++redirects) {
        auto target = https_target(*current);
        if (!target) return with_context(texts.request, target.error());
        Internet connection(WinHttpConnect(s.session.get(), target->host.c_str(), target->port, 0));
        if (!connection) return with_context(texts.request, describe(GetLastError()));
        const wchar_t* accept[] = {L"*/*", nullptr};
        HINTERNET opened = WinHttpOpenRequest(connection.get(), L"GET", target->path.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, accept, WINHTTP_FLAG_SECURE);
        if (opened == nullptr) return with_context(texts.request, describe(GetLastError()));
        AsyncRequest request;
        if (!request.adopt(opened)) return with_context(texts.request, describe(GetLastError()));
        Call& call = request.call();
        DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
        if (s.extra_roots) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
        WinHttpSetTimeouts(request.get(), wait, wait, wait, wait);
        // The context given here replaces the handle's: it must be the call again.
        auto sent = finish(call, WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                                    WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(&call)));
        if (!sent) return fail(sent.error());
        if (*sent != 0) return with_context(texts.request, describe(*sent));
        if (s.extra_roots) {
            if (auto trusted = check_server_chain(request.get(), s.extra_roots.get(), target->host); !trusted) {
                return with_context(texts.request, trusted.error());
            }
        }
        auto received = finish(call, WinHttpReceiveResponse(request.get(), nullptr));
        if (!received) return fail(received.error());
        if (*received != 0) return with_context(texts.request, describe(*received));
        DWORD status = 0;
        DWORD status_size = sizeof status;
        if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
            return with_context(texts.request, describe(GetLastError()));
        }
        if (status >= 300 && status < 400) {
            if (auto location = header(request.get(), WINHTTP_QUERY_LOCATION)) {
                if (redirects == kMaxRedirects) return with_context(texts.request, "слишком много перенаправлений");
                auto next = url::parse(win32::to_utf8(*location), &*current);
                if (!next) return with_context(texts.request, "некорректный адрес перенаправления");
                current = std::move(next);
                continue;
            }
        }
        if (status >= 400 && status <= 599) {
            return with_context(texts.request, "сервер ответил кодом HTTP " + std::to_string(status));
        }
        if (auto started = sink.on_response(static_cast<long>(status), declared_length(request.get())); !started) {
            return started;
        }
        for (;;) {
            // Asynchronous reads report their size through the callback only.
            auto read = finish(call, WinHttpReadData(request.get(), call.buffer.data(), kBufferBytes, nullptr));
            if (!read) return fail(read.error());
            if (*read != 0) return with_context(texts.read, describe(*read));
            if (call.bytes == 0) return {};
            if (auto taken = sink.on_body(std::span<const std::byte>(call.buffer.data(), call.bytes)); !taken) {
                return taken;
            }
        }
    }
}

}  // namespace quillmoor::updater
