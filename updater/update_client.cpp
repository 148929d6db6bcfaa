/*
 * Performs blocking GET requests on one libcurl handle that is kept between requests, and streams
 * the answer into the caller's sink. create sets the options that hold for the client's lifetime.
 * get clears the per-request fields, sets the address and time limits, and runs the transfer,
 * during which libcurl calls back into State. A callback can stop a transfer only through its
 * return value, so it leaves the reason in failed_status or sink_failure, and get reads those
 * before it looks at libcurl's own code.
 */
#include "updater/update_client.hpp"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quillmoor::updater {
namespace {

// Typed long because curl_easy_setopt is variadic and reads numeric options as long; a plain int
// there would be undefined behaviour.
constexpr long kMaxRedirects = 10;
constexpr long kBufferBytes = 65536;

// Concurrent first callers wait in call_once until `ready` is set. The outcome is kept for the
// whole process, so a failed initialisation is not tried again.
bool global_init() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// Adds the extra roots to the store that already holds the system's ones.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    // Points at State::extra_ca_file, which create registers as this callback's data.
    const auto* file = static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // The store belongs to the SSL_CTX and must not be freed here. Any result other than CURLE_OK
    // ends the connection attempt, so an unreadable root file fails the request instead of falling
    // back to the system's roots.
    if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// libcurl's own words for a failed transfer are English and, for some codes, say
// something else than what happened (its header limit reads "Out of memory"). The
// failures a user meets get a text of ours; the rest keep libcurl's detail.
struct TransportText {
    CURLcode code;
    std::string_view text;
};
constexpr TransportText kTransportTexts[] = {
    {CURLE_OUT_OF_MEMORY, "сервер обновлений прислал слишком длинный заголовок ответа"},
    {CURLE_OPERATION_TIMEDOUT, "сервер обновлений не ответил вовремя"},
    {CURLE_COULDNT_RESOLVE_HOST, "не удалось найти сервер обновлений, проверь подключение к интернету"},
    {CURLE_COULDNT_RESOLVE_PROXY, "не удалось найти прокси-сервер"},
    {CURLE_COULDNT_CONNECT, "не удалось подключиться к серверу обновлений"},
    {CURLE_PEER_FAILED_VERIFICATION, "сертификат сервера обновлений не прошёл проверку"},
    {CURLE_SSL_CONNECT_ERROR, "не удалось установить защищённое соединение с сервером обновлений"},
    {CURLE_TOO_MANY_REDIRECTS, "сервер обновлений перенаправил запрос слишком много раз"},
    {CURLE_UNSUPPORTED_PROTOCOL, "сервер обновлений перенаправил запрос на незащищённый адрес"},
    {CURLE_SEND_ERROR, "соединение с сервером обновлений оборвалось"},
    {CURLE_RECV_ERROR, "соединение с сервером обновлений оборвалось"},
    {CURLE_PARTIAL_FILE, "сервер обновлений оборвал передачу"},
    {CURLE_GOT_NOTHING, "сервер обновлений закрыл соединение, ничего не ответив"},
    {CURLE_WEIRD_SERVER_REPLY, "сервер обновлений прислал некорректный ответ"},
    {CURLE_HTTP2, "сервер обновлений нарушил протокол HTTP/2"},
    {CURLE_HTTP2_STREAM, "сервер обновлений нарушил протокол HTTP/2"},
    {CURLE_BAD_CONTENT_ENCODING, "сервер обновлений прислал ответ в неизвестном сжатии"},
};

// The first matching row wins. `detail` is the handle's error buffer, which get empties before
// each transfer, so an empty one means libcurl wrote nothing about this failure and its generic
// text is used.
std::string transport_failure_text(CURLcode code, const char* detail) {
    for (const auto& known : kTransportTexts) {
        if (known.code == code) return std::string(known.text);
    }
    return detail[0] != '\0' ? detail : curl_easy_strerror(code);
}

}  // namespace

// libcurl holds raw pointers to this object and to its members, so its address must not change
// while the handle lives. That is why it sits on the heap: moving an UpdateClient moves only the
// pointer to it.
struct UpdateClient::State {
    ClientSettings settings;
    std::string user_agent;
    std::string extra_ca_file;
    CURL* handle = nullptr;
    // libcurl does not copy this list, so it has to outlive the handle's use of it.
    curl_slist* headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Per request.
    ResponseSink* sink = nullptr;
    // Set as soon as a final response is handled, even one that is refused; it keeps on_response
    // to one call per request and tells get which context sentence fits a later failure.
    bool response_seen = false;
    bool location_seen = false;
    std::optional<std::string> sink_failure;
    std::optional<long> failed_status;

    // The handle goes first because it still refers to the header list. Either may be null when
    // create gave up halfway.
    ~State() {
        if (handle != nullptr) curl_easy_cleanup(handle);
        if (headers != nullptr) curl_slist_free_all(headers);
    }

    // Gets one header line per call, without a terminating null. Returning anything but `bytes`
    // makes libcurl abort the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        const size_t bytes = size * count;
        const std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            self->location_seen = false;  // a new response begins
            return bytes;
        }
        // "location:" is 9 characters; the size check keeps the comparison inside the line. Case
        // is ignored because header names may come in any case.
        if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
            self->location_seen = true;
            return bytes;
        }
        if (line != "\r\n" && line != "\n") return bytes;
        // End of one response's header. Skip interim (1xx) and proxy (no code)
        // responses, and redirects: libcurl follows them or fails on too many.
        long status = 0;
        curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return bytes;
        // A 302 with Location is passed over, while a 304 without one is a final answer and goes
        // to the sink.
        if (status >= 300 && status < 400 && self->location_seen) return bytes;
        return self->start_response(status) ? bytes : 0;
    }

    bool start_response(long status) {
        if (response_seen) return sink_failure == std::nullopt;
        response_seen = true;
        // For a 404 this stores 404 and returns false, on_header then returns 0 and libcurl stops
        // with a write error; get reports the stored status instead. The sink never sees such a
        // response or its body.
        if (status >= 400 && status <= 599) {
            failed_status = status;
            return false;
        }
        // libcurl gives -1 for an unknown length, which becomes nullopt; a declared length of 0
        // stays 0.
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> declared;
        if (length >= 0) declared = static_cast<std::uint64_t>(length);
        auto started = sink->on_response(status, declared);
        if (!started) {
            sink_failure = started.error();
            return false;
        }
        return true;
    }

    // libcurl's progress callback: it also runs while no data arrives.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<State*>(user);
        // After a sink failure the sink is not asked again, so the first reason is kept. Here 0
        // means go on and nonzero stops, unlike the header and body callbacks.
        if (self->sink == nullptr || self->sink_failure) return 0;
        auto going = self->sink->on_tick();
        if (going) return 0;
        self->sink_failure = going.error();
        return 1;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        const size_t bytes = size * count;
        if (!self->response_seen) {
            long status = 0;
            curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &status);
            // The body of a redirect that libcurl will not follow (one too many) is
            // not the answer; libcurl reports the redirect limit once it is read.
            if (status >= 300 && status < 400 && self->location_seen) return bytes;
            if (!self->start_response(status)) return 0;
        }
        // The span points into libcurl's buffer and is valid only during this call.
        auto taken = self->sink->on_body(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), bytes));
        if (!taken) {
            self->sink_failure = taken.error();
            return 0;
        }
        return bytes;
    }
};

UpdateClient::UpdateClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, since unique_ptr must be able to delete it. A
// moved-from client has a null state_, which get dereferences unchecked.
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;
UpdateClient::~UpdateClient() = default;

Result<UpdateClient> UpdateClient::create(const ClientSettings& settings, std::string_view running_version,
                                          std::string_view context) {
    if (!global_init()) return with_context(context, "libcurl не инициализирован");
    auto state = std::make_unique<State>();
    state->settings = settings;
    state->user_agent = "Quillmoor/" + std::string(running_version);
    state->extra_ca_file = settings.extra_ca_file;
    state->handle = curl_easy_init();
    if (state->handle == nullptr) return with_context(context, "libcurl не создал соединение");
    state->headers = curl_slist_append(nullptr, "Accept: */*");
    if (state->headers == nullptr) return with_context(context, curl_easy_strerror(CURLE_OUT_OF_MEMORY));

    CURL* h = state->handle;
    CURLcode code = CURLE_OK;
    // Once one option fails the rest are skipped, so `code` still holds the first failure when it
    // is checked below. Values are forwarded with their exact type, hence the L suffixes.
    const auto set = [&](auto option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, state->error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_USERAGENT, state->user_agent.c_str());
    set(CURLOPT_HTTPHEADER, state->headers);
    set(CURLOPT_BUFFERSIZE, kBufferBytes);
    set(CURLOPT_HEADERFUNCTION, &State::on_header);
    set(CURLOPT_HEADERDATA, state.get());
    set(CURLOPT_WRITEFUNCTION, &State::on_body);
    set(CURLOPT_WRITEDATA, state.get());
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &State::on_progress);
    set(CURLOPT_XFERINFODATA, state.get());
    if (!state->extra_ca_file.empty()) {
        set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
        set(CURLOPT_SSL_CTX_DATA, &state->extra_ca_file);
    }
    if (code != CURLE_OK) return with_context(context, curl_easy_strerror(code));
    return UpdateClient(std::move(state));
}

Result<void> UpdateClient::get(const std::string& address, RequestTimeout timeout, ResponseSink& sink,
                               const RequestTexts& texts) {
    State& s = *state_;
    // Borrowed for this call only. The fields below are reset because the previous request on this
    // handle left its results in them.
    s.sink = &sink;
    s.response_seen = false;
    s.location_seen = false;
    s.sink_failure.reset();
    s.failed_status.reset();
    s.error_buffer[0] = '\0';

    CURL* h = s.handle;
    const auto limit_ms = static_cast<long>(
        (timeout == RequestTimeout::description ? s.settings.description_timeout : s.settings.request_timeout).count());
    CURLcode code = curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
    // Options stay on the handle between requests, so each branch also switches off the limit the
    // other one sets.
    if (timeout == RequestTimeout::description) {
        if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
        if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 0L);
    } else {
        // A large release on a slow line may take long; what ends it is a wait for
        // data that lasts the whole timeout (below 1 byte/s over that time).
        if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
        if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // This option counts whole seconds, so the limit is rounded up: 1500 ms gives 2499 / 1000
        // = 2. The minimum of 1 matters because 0 would turn the check off.
        if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (limit_ms + 999) / 1000));
    }
    if (code != CURLE_OK) return with_context(texts.request, curl_easy_strerror(code));

    code = curl_easy_perform(h);
    s.sink = nullptr;
    // Checked before `code`: when a callback stopped the transfer, libcurl reports only a generic
    // write or abort error.
    if (s.failed_status) {
        return with_context(texts.request, "сервер ответил кодом HTTP " + std::to_string(*s.failed_status));
    }
    if (s.sink_failure) return fail(*s.sink_failure);
    if (code != CURLE_OK) {
        return with_context(s.response_seen ? texts.read : texts.request, transport_failure_text(code, s.error_buffer));
    }
    // The transfer succeeded but neither callback started a response, as with a bodiless 3xx whose
    // Location libcurl did not follow. The sink pointer was cleared above, so it is put back while
    // start_response runs.
    if (!s.response_seen) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        s.sink = &sink;
        const bool started = s.start_response(status);
        s.sink = nullptr;
        if (s.failed_status) {
            return with_context(texts.request, "сервер ответил кодом HTTP " + std::to_string(*s.failed_status));
        }
        if (!started && s.sink_failure) return fail(*s.sink_failure);
    }
    return {};
}

}  // namespace quillmoor::updater
