/*
 * Hosts the browser control inside the main window and serves the application's own pages to it.
 * Creation turns the runtime's asynchronous steps into a straight sequence: each step starts a
 * request, then pumps messages until its callback has set a flag, so it must run on the thread
 * that owns the window's message loop. After that everything is driven by events: navigations are
 * held to the local origin, page messages go to the event sink, keys to the key handler, and local
 * requests are answered from the program itself. Permission requests take a longer path: they stay
 * open under a deferral while the core decides, and a dialog started by a timer asks the user
 * where needed. The handlers share the object's members without locks, because they arrive on that
 * one thread.
 */
#include "app/shell/webview2/web_view.hpp"

#include <deque>
#include <optional>
#include <vector>

#include <commctrl.h>
#include <shlwapi.h>

#include "app/capture_permissions.hpp"
#include "app/page_messages.hpp"
#include "app/web_view_start.hpp"
#include "common/url.hpp"
#include "desktop/local_host.hpp"
#include "updater/overlay_script.hpp"

namespace quillmoor::shell {
namespace {

namespace win32 = platform::win32;

// The page message channel, as every local document sees it.
constexpr wchar_t kIpcScript[] =
    L"Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: s => "
    L"window.chrome.webview.postMessage(s) }) });";

// Every request to a host that begins with the scheme label comes to the shell, so
// that none reaches the network; handle_local_request refuses the other hosts.
constexpr wchar_t kLocalFilter[] = L"https://qmapp.*";

// The screen capture's request number beside the runtime's permission kinds.
constexpr int kScreenFeature = 1000;

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The code is made unsigned so that it reads as Windows error codes are usually written: E_FAIL is
// 0x80004005 here, while the signed HRESULT would be -2147467259.
Failure web_view_failure(HRESULT code) {
    const auto number = static_cast<std::uint32_t>(code);
    return fail(app::web_view_failure_text(number, win32::describe_error(number)));
}

// Pumps the main thread's messages until `done` (the runtime's callbacks arrive as
// messages). A WM_QUIT meanwhile is put back for the loop and ends the wait.
Result<void> pump_until(const bool& done) {
    // `done` is a reference that is read again on each turn, since it changes inside
    // DispatchMessageW when the runtime's callback runs. If the callback has already run before
    // the call, the loop is skipped and no message is taken. Messages for other windows of this
    // thread are dispatched here as well, so their handlers can run in the middle of a build.
    MSG message;
    while (!done) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1) return win32::last_error_failure();
        if (got == 0) {
            // GetMessageW has taken WM_QUIT off the queue, so without this the outer loop would
            // never see it. The exit code travels on in wParam.
            PostQuitMessage(static_cast<int>(message.wParam));
            return fail("окно закрылось, пока открывалось веб-представление.");
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return {};
}

// Grows the buffer until the whole path fits. GetModuleFileNameW does not report the needed size:
// on truncation it returns the buffer's size, so only a length strictly below the size means a
// complete path. With 260 characters at first, a path of 300 returns 260, the buffer doubles to
// 520, and the second call returns 300.
std::filesystem::path executable_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            // Cuts off the unused tail of NULs, which would otherwise become part of the path.
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path();
}

// The locale name of the user's UI language ("ru-RU"), for the web view's language.
std::wstring ui_language() {
    // An empty result means that Windows has no name for the locale; the caller then hands the
    // empty string on as the language option.
    wchar_t name[32] = {};
    const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
    if (LCIDToLocaleName(locale, name, 32, LOCALE_ALLOW_NEUTRAL_NAMES) == 0) return {};
    return name;
}

// The environment's options: an object of our own, as the SDK's helper class needs
// WRL parts that mingw-w64 does not have. (Destroyed by its own Release: see com.hpp.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
public:
    static ComPtr<ICoreWebView2EnvironmentOptions> make() {
        ComPtr<ICoreWebView2EnvironmentOptions> pointer;
        // Attach takes over the reference the new object starts with. Assigning the raw pointer
        // would add a second one that nobody releases.
        pointer.Attach(new EnvironmentOptions());
        return pointer;
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return give_string(arguments_, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        // A null pointer is stored as an empty string, because constructing a std::wstring from
        // null is undefined. The other string setters do the same.
        arguments_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give_string(language_, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        language_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return give_string(target_, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        target_ = value ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
        if (value == nullptr) return E_POINTER;
        *value = single_sign_on_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
        single_sign_on_ = value;
        return S_OK;
    }

private:
    // The values are set once here, and the runtime reads them through the getters while it
    // creates the environment. The strings are members, so they stay valid for as long as the
    // runtime holds a reference to the object.
    EnvironmentOptions()
        : ComObject(IID_ICoreWebView2EnvironmentOptions),
          arguments_(win32::to_utf16(app::kWebViewBrowserArguments)),
          language_(ui_language()),
          target_(win32::to_utf16(QM_WEBVIEW2_TARGET_VERSION)) {}
    std::wstring arguments_;
    std::wstring language_;
    std::wstring target_;  // the SDK's own runtime version: the oldest it works with
    BOOL single_sign_on_ = FALSE;
};
#pragma GCC diagnostic pop

// An address that does not parse gets the origin "null", the text browsers use for an opaque
// origin, so a request still has an origin to be compared and keyed by.
std::string origin_of(std::string_view url_text) {
    auto parsed = url::parse(url_text);
    return parsed ? parsed->origin() : std::string("null");
}

// Statuses without a case of their own get the phrase "Not Found", so a new status from the local
// request handler needs a new case here.
const wchar_t* reason_phrase(int status) {
    switch (status) {
        case 200: return L"OK";
        case 403: return L"Forbidden";
        default: return L"Not Found";
    }
}

}  // namespace

// Microphone, camera and screen capture: asked with a prompt of ours, decided by the
// core (app/capture_permissions): the microphone's and the camera's answers are kept
// in the web view data folder, the screen is asked for at every share, and every
// other feature is denied at once. The runtime neither prompts nor remembers.
class CapturePrompts {
public:
    CapturePrompts(HWND owner, std::filesystem::path decisions_file)
        : owner_(owner), decisions_file_(std::move(decisions_file)) {
        // Earlier answers are loaded before any request can arrive, so that the core can settle a
        // repeated request without a new prompt.
        permissions_.restore(app::load_capture_decisions(decisions_file_));
        current_ = this;
    }
    ~CapturePrompts() {
        // A timer without a window is not removed along with any object, so it has to be killed by
        // its id.
        if (timer_ != 0) KillTimer(nullptr, timer_);
        // Cleared only if it still points here: a newer instance may have taken the place already,
        // and its prompts must go on working.
        if (current_ == this) current_ = nullptr;
        // Refuses what is still waiting, so that no deferral is left open in the runtime.
        page_changed();
    }

    // Turns the runtime's event into a request for the core and keeps it open until there is an
    // answer. A kind other than microphone or camera leaves `captures` empty, which is how the
    // core learns that this is a feature it does not prompt for.
    void permission_requested(ICoreWebView2PermissionRequestedEventArgs* args) {
        COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
        LPWSTR uri = nullptr;
        if (FAILED(args->get_PermissionKind(&kind)) || FAILED(args->get_Uri(&uri))) return;
        const std::string url = take_string(uri);
        std::vector<app::Capture> captures;
        if (kind == COREWEBVIEW2_PERMISSION_KIND_MICROPHONE) captures = {app::Capture::Microphone};
        if (kind == COREWEBVIEW2_PERMISSION_KIND_CAMERA) captures = {app::Capture::Camera};
        // Our prompt and our memory, not the runtime's.
        if (auto handled = query<ICoreWebView2PermissionRequestedEventArgs2>(
                args, IID_ICoreWebView2PermissionRequestedEventArgs2)) {
            // These two switches sit on later versions of the event's interface, so each is asked
            // for separately and passed over if the runtime lacks it.
            handled->put_Handled(TRUE);
        }
        if (auto saves = query<ICoreWebView2PermissionRequestedEventArgs3>(
                args, IID_ICoreWebView2PermissionRequestedEventArgs3)) {
            saves->put_SavesInProfile(FALSE);
        }
        Pending pending;
        pending.request = {origin_of(url), static_cast<int>(kind)};
        pending.permission = args;
        // The deferral lets the event outlive this handler, and the decision can then be made
        // after a dialog. Without one the state must be set before returning, so the request is
        // denied on the spot.
        if (FAILED(args->GetDeferral(&pending.deferral))) {
            args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return;
        }
        // The entry must be in the list before the core is asked: the returned effects may already
        // hold its answer, and apply() finds only what is listed. The request is read back from
        // the list because `pending` has been moved from.
        pending_.push_back(std::move(pending));
        apply(permissions_.request(pending_.back().request, captures, desktop::is_local_origin_url(url)));
    }

    // Same path as permission_requested, for an event that is answered by cancelling or not
    // cancelling. The address comes from the frame that asked, not from the top-level page, and
    // stays empty if the frame cannot be read.
    void screen_capture_starting(ICoreWebView2ScreenCaptureStartingEventArgs* args) {
        std::string url;
        ComPtr<ICoreWebView2FrameInfo> frame;
        if (SUCCEEDED(args->get_OriginalSourceFrameInfo(&frame)) && frame) {
            LPWSTR source = nullptr;
            if (SUCCEEDED(frame->get_Source(&source))) url = take_string(source);
        }
        Pending pending;
        // The number lies outside the runtime's permission kinds, so a screen request from an
        // origin never compares equal to a microphone or camera request from the same origin.
        pending.request = {origin_of(url), kScreenFeature};
        pending.screen = args;
        if (FAILED(args->GetDeferral(&pending.deferral))) {
            args->put_Cancel(TRUE);
            return;
        }
        pending_.push_back(std::move(pending));
        apply(permissions_.request(pending_.back().request, {app::Capture::Screen},
                                   desktop::is_local_origin_url(url)));
    }

    // A new document: whatever the old one waited for is refused with it.
    void page_changed() {
        // The core goes first: its effects answer the requests it knows and close their prompts,
        // and apply() removes those entries. The loop then refuses whatever is left over, so the
        // list is empty afterwards whatever the core returned.
        apply(permissions_.withdraw_all());
        for (auto& pending : pending_) answer(pending, false);
        pending_.clear();
    }

    void forget() {
        // Memory and file are cleared together. If only the file went, the next answered prompt
        // would save the remembered decisions again.
        permissions_.forget();
        app::forget_capture_decisions_file(decisions_file_);
    }

private:
    // One request the runtime is waiting on. Either `permission` or `screen` is set, never both,
    // and answer() uses that to choose the call. The references keep the event's arguments alive
    // after its handler has returned.
    struct Pending {
        app::CaptureRequest request;
        ComPtr<ICoreWebView2PermissionRequestedEventArgs> permission;
        ComPtr<ICoreWebView2ScreenCaptureStartingEventArgs> screen;
        ComPtr<ICoreWebView2Deferral> deferral;
    };

    // The decision has to be written before Complete(), because the runtime acts on the state it
    // finds at that moment. The deferral is dropped afterwards, so a second call cannot complete
    // it twice.
    static void answer(Pending& pending, bool granted) {
        if (pending.permission) {
            pending.permission->put_State(granted ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                                  : COREWEBVIEW2_PERMISSION_STATE_DENY);
        }
        if (pending.screen) pending.screen->put_Cancel(granted ? FALSE : TRUE);
        if (pending.deferral) pending.deferral->Complete();
        pending.deferral.Reset();
    }

    // Carries out what the core decided, in a fixed order: answers to the runtime, then prompts to
    // close, then prompts to open. Each answer settles the first waiting entry with an equal
    // request. With two equal requests waiting, two answers are needed, and the older entry is
    // settled first.
    void apply(const app::CaptureEffects& effects) {
        for (const auto& [request, granted] : effects.answers) {
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->request == request) {
                    answer(*it, granted);
                    pending_.erase(it);
                    // The erase has invalidated the iterator, so the inner loop must end here.
                    break;
                }
            }
        }
        for (const int id : effects.close) {
            // A prompt to be closed is either still queued, and simply removed, or on the screen.
            // The dialog gets its WM_CLOSE posted, not sent, so it ends in its own message loop
            // and ask() returns false as for a refusal.
            std::erase_if(queued_, [id](const app::CapturePrompt& prompt) { return prompt.id == id; });
            if (showing_ == id && dialog_ != nullptr) PostMessageW(dialog_, WM_CLOSE, 0, 0);
        }
        for (const auto& prompt : effects.open) queued_.push_back(prompt);
        // Prompts are shown from the message loop, never inside the runtime's callback.
        if (!queued_.empty() && !showing_ && timer_ == 0) timer_ = SetTimer(nullptr, 0, 0, &CapturePrompts::due);
    }

    // The timer belongs to no window and its callback gets no pointer of ours, so the instance is
    // found through `current_`. Windows timers repeat, hence the kill at the start. The id is
    // compared so that a leftover tick from an earlier instance is ignored.
    static void CALLBACK due(HWND, UINT, UINT_PTR timer, DWORD) {
        KillTimer(nullptr, timer);
        if (current_ == nullptr || current_->timer_ != timer) return;
        current_->timer_ = 0;
        current_->show_queued();
    }

    // Shows the prompts one after another. ask() runs a modal loop, so timers and runtime events
    // keep arriving during it and can lead back here. `showing_` is set before the dialog opens,
    // and a nested call therefore returns at once instead of stacking a second dialog.
    void show_queued() {
        while (!queued_.empty() && !showing_) {
            // A copy, because the queue can change while the dialog is open.
            const app::CapturePrompt prompt = queued_.front();
            queued_.pop_front();
            showing_ = prompt.id;
            const bool granted = ask(prompt);
            // Reset before apply(), which compares `showing_` with the prompts to close and would
            // otherwise post to a dialog that has already ended.
            showing_.reset();
            dialog_ = nullptr;
            apply(permissions_.answered(prompt.id, granted));
            // Saved after every answer, so a decision survives even if the program ends abruptly
            // later.
            app::keep_capture_decisions(decisions_file_, permissions_.lasting());
        }
    }

    // «Разрешить» or «Запретить»; closing the prompt refuses.
    bool ask(const app::CapturePrompt& prompt) {
        // The ids stay clear of the standard ones such as IDCANCEL, which is 2, so a cancelled
        // dialog cannot be taken for an answer.
        constexpr int kAllow = 100;
        constexpr int kDeny = 101;
        // The configuration holds only a pointer to this text, so the string must live until the
        // dialog has closed.
        const std::wstring text = win32::to_utf16(app::capture_prompt_text(prompt.captures));
        const TASKDIALOG_BUTTON buttons[] = {{kAllow, L"Разрешить"}, {kDeny, L"Запретить"}};
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof(config);
        config.hwndParent = owner_;
        // Without the cancellation flag Esc, Alt+F4 and the posted WM_CLOSE would have no effect,
        // as the dialog has no Cancel button. A cancelled dialog reports IDCANCEL, which is not
        // `kAllow` and so counts as a refusal.
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        config.pszWindowTitle = L"Quillmoor";
        config.pszMainInstruction = text.c_str();
        config.cButtons = 2;
        config.pButtons = buttons;
        // Enter pressed by accident refuses. The plain question below does the same by making its
        // second button, No, the default.
        config.nDefaultButton = kDeny;
        // The dialog's window handle is known only once it exists, so it is picked up from the
        // creation notice. apply() needs it to close the prompt from outside.
        config.pfCallback = [](HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR) -> HRESULT {
            if (notification == TDN_CREATED && current_ != nullptr) current_->dialog_ = dialog;
            return S_OK;
        };
        int pressed = 0;
        if (SUCCEEDED(TaskDialogIndirect(&config, &pressed, nullptr, nullptr))) return pressed == kAllow;
        // No task dialog (an old common controls library): a plain question.
        return MessageBoxW(owner_, text.c_str(), L"Quillmoor", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
    }

    // The instance that the static callbacks act on; the one constructed last.
    static inline CapturePrompts* current_ = nullptr;

    HWND owner_;
    std::filesystem::path decisions_file_;
    app::CapturePermissions permissions_;
    std::vector<Pending> pending_;
    std::deque<app::CapturePrompt> queued_;
    // The id of the prompt being asked. It is set before `dialog_`, which stays null until the
    // dialog has reported its creation.
    std::optional<int> showing_;
    HWND dialog_ = nullptr;
    UINT_PTR timer_ = 0;
};

WebView::WebView() = default;

// The prompts go first, so that open requests are refused while the controller is still there to
// receive the answers. The controller is closed explicitly before the references to it and its web
// view are released, and the environment they came from goes last.
WebView::~WebView() {
    prompts_.reset();
    if (controller_) controller_->Close();
    web_view_.Reset();
    controller_.Reset();
    environment_.Reset();
}

Result<std::unique_ptr<WebView>> WebView::create(HWND window, const std::filesystem::path& data_folder,
                                                 app::EventSink& sink, const settings::CurrentServerAddress& address) {
    // The constructor is not available to make_unique, hence the plain new. If the build fails
    // halfway, the destructor cleans up, and it checks for a controller that was never made.
    std::unique_ptr<WebView> view(new WebView());
    if (auto built = view->build(window, data_folder, sink, address); !built) return fail(built.error());
    return view;
}

Result<void> WebView::build(HWND window, const std::filesystem::path& data_folder, app::EventSink& sink,
                            const settings::CurrentServerAddress& address) {
    // Only the addresses are kept, and the event handlers use them later, so both objects must
    // outlive the view.
    sink_ = &sink;
    address_ = &address;

    // The loader beside the executable, by its full path (never from the search path).
    const auto loader_path = executable_folder() / L"WebView2Loader.dll";
    loader_ = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader_ == nullptr) {
        return with_context("не удалось загрузить WebView2Loader.dll рядом с программой",
                            win32::describe_error(GetLastError()));
    }
    // The cast goes through void* because a direct cast between unlike function pointer types
    // draws a GCC warning. The function is looked up at run time, so the program itself does not
    // import it.
    const auto create_environment = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create_environment == nullptr) {
        return with_context("WebView2Loader.dll не подходит", win32::describe_error(GetLastError()));
    }

    // 1. The environment: data folder, browser arguments, language.
    bool done = false;
    // Holds a failure until the callback writes the real result.
    HRESULT outcome = E_FAIL;
    const auto options = EnvironmentOptions::make();
    auto environment_created =
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>::make(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [&](HRESULT result, ICoreWebView2Environment* environment) {
                outcome = result;
                // The pointer passed in is only lent for the call; storing it in the member takes
                // a reference of our own.
                environment_ = environment;
                done = true;
                return S_OK;
            });
    const HRESULT started =
        create_environment(nullptr, data_folder.c_str(), options.Get(), environment_created.Get());
    // A start that fails brings no callback, so it has to be caught before pump_until(), which
    // would otherwise wait for a flag nobody sets. Each asynchronous step below checks both the
    // start and the outcome for this reason.
    if (FAILED(started)) return web_view_failure(started);
    if (auto pumped = pump_until(done); !pumped) return pumped;
    if (FAILED(outcome) || !environment_) return web_view_failure(outcome);

    // 2. The controller in the main window: visible, whole client area, with the focus.
    done = false;
    outcome = E_FAIL;
    auto controller_created =
        Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [&](HRESULT result, ICoreWebView2Controller* controller) {
                outcome = result;
                controller_ = controller;
                done = true;
                return S_OK;
            });
    if (const HRESULT hr = environment_->CreateCoreWebView2Controller(window, controller_created.Get()); FAILED(hr)) {
        return web_view_failure(hr);
    }
    if (auto pumped = pump_until(done); !pumped) return pumped;
    if (FAILED(outcome) || !controller_) return web_view_failure(outcome);
    if (const HRESULT hr = controller_->get_CoreWebView2(&web_view_); FAILED(hr)) return web_view_failure(hr);
    // The size is read now, not before the wait, because the window may have been resized while
    // messages were pumped. Later changes come through resize().
    RECT client{};
    GetClientRect(window, &client);
    controller_->put_Bounds(client);
    controller_->put_IsVisible(TRUE);
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

    // 3. Settings.
    ComPtr<ICoreWebView2Settings> settings;
    if (const HRESULT hr = web_view_->get_Settings(&settings); FAILED(hr)) return web_view_failure(hr);
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(TRUE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    // Settings added in later runtimes live on numbered interfaces. If the installed runtime lacks
    // one, the query gives nothing and that setting keeps its default.
    if (auto s4 = query<ICoreWebView2Settings4>(settings.Get(), IID_ICoreWebView2Settings4)) {
        s4->put_IsGeneralAutofillEnabled(TRUE);
    }
    if (auto s5 = query<ICoreWebView2Settings5>(settings.Get(), IID_ICoreWebView2Settings5)) {
        s5->put_IsPinchZoomEnabled(FALSE);
    }
    if (auto s6 = query<ICoreWebView2Settings6>(settings.Get(), IID_ICoreWebView2Settings6)) {
        s6->put_IsSwipeNavigationEnabled(FALSE);
    }
    if (auto s9 = query<ICoreWebView2Settings9>(settings.Get(), IID_ICoreWebView2Settings9)) {
        // Lets the page mark parts of itself as a title bar with the CSS property app-region.
        s9->put_IsNonClientRegionSupportEnabled(TRUE);
    }

    // 4. The document scripts, before any script of every new document.
    const std::wstring overlay = win32::to_utf16(updater::overlay_script());
    for (const std::wstring& script : {std::wstring(kIpcScript), overlay}) {
        // An empty overlay script is not registered at all.
        if (script.empty()) continue;
        done = false;
        outcome = E_FAIL;
        auto added = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                              LPCWSTR>::make(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                             [&](HRESULT result, LPCWSTR) {
                                                 outcome = result;
                                                 done = true;
                                                 return S_OK;
                                             });
        if (const HRESULT hr = web_view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.Get());
            FAILED(hr)) {
            return web_view_failure(hr);
        }
        // Registration completes asynchronously, and a script counts for new documents only after
        // that. Waiting here makes sure that the first navigation already has both scripts.
        if (auto pumped = pump_until(done); !pumped) return pumped;
        if (FAILED(outcome)) return web_view_failure(outcome);
    }

    // 5. Handlers.
    prompts_ = std::make_unique<CapturePrompts>(window, data_folder / "capture-decisions.json");
    // Each registration overwrites the same token and none is kept, so the handlers stay in place
    // for the life of the web view.
    EventRegistrationToken token{};
    web_view_->add_NavigationStarting(
        Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                 ICoreWebView2NavigationStartingEventArgs*>::make(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                LPWSTR uri = nullptr;
                UINT64 id = 0;
                BOOL redirected = FALSE;
                args->get_NavigationId(&id);
                args->get_IsRedirected(&redirected);
                const std::string url = SUCCEEDED(args->get_Uri(&uri)) ? take_string(uri) : std::string();
                // Top-level documents stay on the local origin; a refused navigation
                // is cancelled silently and the current page stays.
                if (!desktop::is_local_origin_url(url)) {
                    args->put_Cancel(TRUE);
                    sender_.navigation_dropped(id);
                    return S_OK;
                }
                // The navigation id links this call to the later commit or end of the same
                // navigation. Until the commit, the old document is still alive and can send
                // messages, so the new address is only announced here.
                sender_.navigation_starting(id, url);
                // A redirect raises this event again for the same navigation. The address above
                // must follow it, but open prompts are withdrawn and the load reported just once.
                if (!redirected) {
                    prompts_->page_changed();
                    (void)sink_->post(app::PageLoadStarted{});
                }
                return S_OK;
            })
            .Get(),
        &token);
    web_view_->add_ContentLoading(
        Callback<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>::make(
            IID_ICoreWebView2ContentLoadingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
                UINT64 id = 0;
                BOOL error_page = FALSE;
                args->get_NavigationId(&id);
                args->get_IsErrorPage(&error_page);
                // Here the new document takes the old one's place, before its scripts run, so
                // messages from now on come from it. Error pages are flagged because their content
                // is the runtime's and not that of the address asked for.
                sender_.document_committed(id, error_page != FALSE);
                return S_OK;
            })
            .Get(),
        &token);
    web_view_->add_NavigationCompleted(
        Callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                 ICoreWebView2NavigationCompletedEventArgs*>::make(
            IID_ICoreWebView2NavigationCompletedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                UINT64 id = 0;
                args->get_NavigationId(&id);
                sender_.navigation_dropped(id);  // committed or not, it is over
                return S_OK;
            })
            .Get(),
        &token);
    web_view_->add_NewWindowRequested(
        Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2NewWindowRequestedEventArgs*>::make(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                // Handled without a new web view: nothing opens anywhere.
                args->put_Handled(TRUE);
                return S_OK;
            })
            .Get(),
        &token);
    web_view_->add_PermissionRequested(
        Callback<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2PermissionRequestedEventArgs*>::make(
            IID_ICoreWebView2PermissionRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                prompts_->permission_requested(args);
                return S_OK;
            })
            .Get(),
        &token);
    if (auto with_screen = query<ICoreWebView2_27>(web_view_.Get(), IID_ICoreWebView2_27)) {
        with_screen->add_ScreenCaptureStarting(
            Callback<ICoreWebView2ScreenCaptureStartingEventHandler, ICoreWebView2*,
                     ICoreWebView2ScreenCaptureStartingEventArgs*>::make(
                IID_ICoreWebView2ScreenCaptureStartingEventHandler,
                [this](ICoreWebView2*, ICoreWebView2ScreenCaptureStartingEventArgs* args) {
                    prompts_->screen_capture_starting(args);
                    return S_OK;
                })
                .Get(),
            &token);
    }
    web_view_->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                 ICoreWebView2WebMessageReceivedEventArgs*>::make(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                // Only strings are page messages; the sender is the document the host
                // navigated to, whatever address the page shows now.
                LPWSTR text = nullptr;
                if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
                app::handle_page_message(sender_.url(), take_string(text), *sink_);
                return S_OK;
            })
            .Get(),
        &token);
    controller_->add_AcceleratorKeyPressed(
        Callback<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                 ICoreWebView2AcceleratorKeyPressedEventArgs*>::make(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
                COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
                if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_PhysicalKeyStatus(&status))) {
                    return S_OK;
                }
                // The system kind covers keys pressed together with Alt, and F10; leaving it out
                // would lose every Alt combination.
                if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
                    return S_OK;  // releases are ignored
                }
                // The high bit of the key state means held down; the low bit is the toggle state,
                // as for Caps Lock, and is masked off.
                const auto down = [](int key) { return (GetKeyState(key) & 0x8000) != 0; };
                const app::Modifiers modifiers{
                    .shift = down(VK_SHIFT),
                    .control = down(VK_CONTROL),
                    .alt = down(VK_MENU),
                    .super = down(VK_LWIN) || down(VK_RWIN),
                    // Windows reports AltGr as the right Alt with Ctrl.
                    .altgr = down(VK_RMENU),
                };
                // Extended keys share scan codes with others and differ only by the 0xE0 prefix.
                // Left Ctrl is 0x1D and stays 0x1D, while right Ctrl is also 0x1D but extended and
                // becomes 0xE01D.
                const std::uint32_t code = status.ScanCode | (status.IsExtendedKey ? 0xE000u : 0u);
                // The page cannot be asked whether a text field has the focus here, so
                // no key pressed in the window counts as chosen for outside watching.
                const app::KeyPressed pressed{app::physical_key_of(code), status.WasKeyDown != FALSE, code, true};
                // Marking the key as handled keeps it from the page, so this happens only if the
                // handler has used it. With no handler set, keys go to the page as usual.
                if (key_handler_ && key_handler_(pressed, modifiers)) args->put_Handled(TRUE);
                return S_OK;
            })
            .Get(),
        &token);

    // 6. The local origin, answered from the executable.
    web_view_->add_WebResourceRequested(
        Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2WebResourceRequestedEventArgs*>::make(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                ComPtr<ICoreWebView2WebResourceRequest> request;
                if (FAILED(args->get_Request(&request))) return S_OK;
                LPWSTR uri = nullptr;
                LPWSTR method = nullptr;
                const std::string url = SUCCEEDED(request->get_Uri(&uri)) ? take_string(uri) : std::string();
                const std::string verb = SUCCEEDED(request->get_Method(&method)) ? take_string(method) : std::string();
                const desktop::Response response = desktop::handle_local_request({verb, url}, *address_);
                // The fixed headers are real response headers here.
                std::string headers;
                // The runtime takes all headers as one string, with a line break between them and
                // none at the end: two headers give "A: 1\r\nB: 2".
                for (const auto& header : response.headers()) {
                    if (!headers.empty()) headers += "\r\n";
                    headers.append(header.name).append(": ").append(header.value);
                }
                const std::string_view body = response.body_bytes();
                ComPtr<IStream> content;
                if (!body.empty()) {
                    // The stream gets its own copy of the bytes, so the response may go out of
                    // scope with this handler. An empty body leaves the stream null, which stands
                    // for a response without content.
                    content.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                                     static_cast<UINT>(body.size())));
                }
                ComPtr<ICoreWebView2WebResourceResponse> answer;
                const std::wstring wide_headers = win32::to_utf16(headers);
                if (SUCCEEDED(environment_->CreateWebResourceResponse(content.Get(), response.status,
                                                                      reason_phrase(response.status),
                                                                      wide_headers.c_str(), &answer))) {
                    args->put_Response(answer.Get());
                }
                return S_OK;
            })
            .Get(),
        &token);
    // The handler above is called only for requests that match a registered filter. The newer call
    // also takes the kind of source, so requests made by workers are covered as well as those of
    // documents; the older call is the fallback for runtimes without it.
    if (auto with_kinds = query<ICoreWebView2_22>(web_view_.Get(), IID_ICoreWebView2_22)) {
        if (const HRESULT hr = with_kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(
                kLocalFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
            FAILED(hr)) {
            return web_view_failure(hr);
        }
    } else if (const HRESULT hr =
                   web_view_->AddWebResourceRequestedFilter(kLocalFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
               FAILED(hr)) {
        return web_view_failure(hr);
    }
    return {};
}

// Goes through the NavigationStarting handler like any other navigation, so an address outside the
// local origin is cancelled there. Before the view is built the call does nothing.
void WebView::navigate(std::string_view url) {
    if (web_view_) web_view_->Navigate(win32::to_utf16(url).c_str());
}

void WebView::reload() {
    if (web_view_) web_view_->Reload();
}

// The script runs in the top-level document shown at that moment. Neither its result nor an error
// comes back to the caller.
void WebView::run_script(std::string_view script) {
    if (!web_view_) return;
    // The result is not awaited.
    web_view_->ExecuteScript(win32::to_utf16(script).c_str(),
                             Callback<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>::make(
                                 IID_ICoreWebView2ExecuteScriptCompletedHandler, nullptr)
                                 .Get());
}

// Replaces the earlier handler; an empty function turns key handling off, because the key event
// tests it before the call.
void WebView::set_key_handler(std::function<bool(const app::KeyPressed&, const app::Modifiers&)> handler) {
    key_handler_ = std::move(handler);
}

// Expects the client rectangle in physical pixels, the same measure the build used for the first
// bounds.
void WebView::resize(const RECT& client) {
    if (controller_) controller_->put_Bounds(client);
}

// The web view cannot see its parent move by itself; without this notice, things it places by
// screen position, such as drop-down lists, could open in the old spot.
void WebView::parent_moved() {
    if (controller_) controller_->NotifyParentWindowPositionChanged();
}

// Windows gives the focus to the main window when it is activated; this passes it on into the
// page, so that keys reach it.
void WebView::focus() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebView::forget_capture_decisions() {
    if (prompts_) prompts_->forget();
}

// Ends the view ahead of its destruction, in the same order as the destructor: open requests are
// refused first, then the controller is closed. The interface pointers are kept until the object
// itself goes.
void WebView::close() {
    prompts_.reset();
    if (controller_) controller_->Close();
}

}  // namespace quillmoor::shell
