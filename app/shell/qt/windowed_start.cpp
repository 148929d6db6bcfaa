#include "app/shell/qt/windowed_start.hpp"

#include "app/update_workers.hpp"
#include "app/web_view_start.hpp"

#include <cstdio>
#include <cstdlib>

#include <xcb/xcb.h>

#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>

#include "app/roles.hpp"
#include "common/version.hpp"
#include "app/shell/qt/local_scheme.hpp"
#include "audio_guard/audio_guard.hpp"
#include "desktop/local_host.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/files.hpp"

namespace quillmoor::shell {
namespace {

constexpr int kInitialWidth = 1180;
constexpr int kInitialHeight = 760;
constexpr int kMinimumWidth = 760;
constexpr int kMinimumHeight = 520;

// Qt ends the process when it cannot open its platform, so the X display is tried
// first and an unreachable one becomes a start-up failure like any other.
Result<void> display_reachable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb")) return {};
    if (platform.isEmpty() && qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && !qEnvironmentVariableIsSet("DISPLAY")) {
        return {};
    }
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) return fail("Не найден дисплей: переменная DISPLAY не задана.");
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool broken = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (broken) return fail("Не удалось подключиться к дисплею " + display.toStdString() + ".");
    return {};
}

// A normal run prints nothing unless something is wrong: the engine's set-up dump,
// the page's console, and the engine's own log (D-Bus, STUN look-ups) stay out of
// the terminal. QUILLMOOR_VERBOSE (any value) brings them back for debugging; rules
// in QT_LOGGING_RULES still win over these.
bool verbose() {
    return qEnvironmentVariableIsSet("QUILLMOOR_VERBOSE");
}

void quiet_logging() {
    if (verbose()) return;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\n"
                                                    "js.info=false\n"
                                                    "js.warning=false\n"
                                                    "js.debug=false\n"));
}

// Arguments for the web engine only; the program's own command line never reaches
// it (so no engine switch can be smuggled in through it).
std::vector<std::string>& engine_arguments(const char* program) {
    static std::vector<std::string> arguments = [program] {
        std::vector<std::string> list{program, "--webEngineArgs", "--autoplay-policy=no-user-gesture-required",
                                      "--disable-pinch"};
        // The engine's own log: fatal messages only, unless asked for.
        if (!verbose()) list.push_back("--log-level=3");
        const QStringList languages = QLocale::system().uiLanguages();
        if (!languages.isEmpty() && languages.first() != QLatin1String("C")) {
            list.push_back("--lang=" + languages.first().toStdString());
        }
        return list;
    }();
    return arguments;
}

}  // namespace

Shell::Shell(int argc, char** argv) : argc_(argc), argv_(argv) {}

Shell::~Shell() {
    if (loop_) loop_->finish();
    global_keys_.reset();
    state_.reset();
    browser_.reset();
    window_.reset();
    loop_.reset();
    application_.reset();
}

void Shell::make_application(bool with_engine_arguments) {
    if (application_) return;
    static std::vector<char*> pointers;
    static int count = 0;
    pointers.clear();
    if (with_engine_arguments) {
        for (auto& argument : engine_arguments(argc_ > 0 ? argv_[0] : "quillmoor")) pointers.push_back(argument.data());
    } else {
        pointers.push_back(argc_ > 0 ? argv_[0] : const_cast<char*>("quillmoor"));
    }
    pointers.push_back(nullptr);
    count = static_cast<int>(pointers.size()) - 1;
    QCoreApplication::setOrganizationName(QStringLiteral("Quillmoor"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmoor"));
    const std::string_view version = running_version();
    QCoreApplication::setApplicationVersion(QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size())));
    QGuiApplication::setDesktopFileName(QStringLiteral("quillmoor"));
    application_ = std::make_unique<QApplication>(count, pointers.data());
}

Result<void> Shell::windowed_start() {
    // 1. Server address and startup notice (never fails). The receipt variable was
    // read at the top of main, while that was the only thread.
    auto loaded = settings::load_server_address();
    address_ = std::make_unique<settings::CurrentServerAddress>(loaded.origin);

    // 2. The audio guard. The environment is cleaned first, while no thread can read it,
    // so that no inherited ducking role reaches the engine's sound.
    platform::keep_ducking_roles_out_of_environment();
    (void)audio_guard::start_audio_guard(audio_guard::guard_status_path());

    // 3. The event loop on this (main) thread.
    if (auto reachable = display_reachable(); !reachable) return reachable;
    register_local_scheme();
    quiet_logging();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    make_application(true);
    loop_ = std::make_unique<ShellLoop>();
    proxy_ = std::make_shared<EventProxy>(loop_->proxy());

    // 4. The main window: logical sizes, hidden in test runs.
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(QString::fromStdString(app::window_title()));
    window_->resize(kInitialWidth, kInitialHeight);
    window_->setMinimumSize(kMinimumWidth, kMinimumHeight);
    if (!qEnvironmentVariableIsSet("QUILLMOOR_TEST_HIDDEN")) {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }

    // 5. The web view data folder.
    auto made = app::make_web_view_data_folder("WebEngine");
    if (!made) return fail(made.error());
    const auto data_folder = *made;

    // 6. The web view, on the start page.
    auto browser = Browser::create(window_.get(), data_folder, *proxy_, *address_);
    if (!browser) return fail(browser.error());
    browser_ = std::move(browser.value());
    workers_ = std::make_unique<app::ThreadUpdateWorkers>(proxy_);
    state_ = std::make_unique<app::ShellState>(*proxy_, *browser_, *address_, std::move(loaded.startup_notice),
                                               *workers_);
    global_keys_ = std::make_unique<XcbGlobalKeys>(*proxy_);
    state_->global_key_source = global_keys_.get();
    state_->global_keys = app::GlobalKeyPolicy(app::load_chosen_keys());
    state_->forget_capture_decisions = [browser = browser_.get()] { browser->permissions()->forget(); };
    loop_->attach(state_.get(), window_.get());
    browser_->navigate(desktop::kStartUrl);

    // 7. The update timer; a timer that cannot start only costs background checks.
    (void)app::start_update_timer(proxy_);

    // 8. The loop, until the window closes or an install was handed off.
    QApplication::exec();
    loop_->finish();
    end_process();
}

void Shell::end_process() {
    // Detached workers may still be inside libcurl or OpenSSL; the engine teardown,
    // static destructors and exit handlers would pull their state away under them.
    // The Qt side is torn down (the engine writes out what the page stored), then
    // the process ends here with exit code 0, without running the exit handlers.
    state_.reset();
    browser_.reset();
    window_.reset();
    loop_.reset();
    application_.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}

void Shell::show_failure_box(std::string_view text) {
    if (!display_reachable()) return;
    make_application(false);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Quillmoor"),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QMessageBox::Ok);
    box.exec();
}

}  // namespace quillmoor::shell
