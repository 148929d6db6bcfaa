#include "app/roles.hpp"

#include "common/utf8_path.hpp"
#include "common/version.hpp"
#include "platform/files.hpp"

#include <filesystem>

namespace quillmoor::app {
namespace {

constexpr std::string_view kBadApplyStart = "Некорректный запуск помощника обновления.";
constexpr std::string_view kBadHealthCheck = "Некорректная проверка приложения.";

}  // namespace

std::string window_title() {
    return std::string(kProductName) + " " + std::string(running_version());
}

Result<void> run_app(const std::vector<std::string>& args, const ProcessHooks& hooks) {
    const std::string_view first = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
    // 1. Version query; further arguments are ignored.
    if (args.size() > 1 && first == "--version") {
        hooks.write_stdout(std::string(running_version()) + "\n");
        return {};
    }
    // 2. Apply helper: exactly the program, the flag and the apply-state path.
    if (args.size() > 1 && first == "--apply-update") {
        if (args.size() != 3) return fail(std::string(kBadApplyStart));
        if (!hooks.apply_update) return fail("Установка обновлений не входит в эту сборку Quillmoor.");
        auto applied = hooks.apply_update(args[2]);
        if (!applied) {
            // The failure text beside the apply state, where the app (or a person) reads it.
            const std::filesystem::path state_path = path_from_utf8(args[2]);
            if (state_path.has_parent_path()) {
                (void)platform::write_file_durably(state_path.parent_path() / "update-error.txt", applied.error());
            }
        }
        return applied;
    }
    // 3. Health check of a freshly installed copy: touches nothing.
    if (args.size() > 1 && first == "--update-healthcheck") {
        if (args.size() != 2) return fail(std::string(kBadHealthCheck));
        hooks.write_stdout(window_title() + "\n");
        return {};
    }
    // 4. Update query, synchronous, one JSON line.
    if (args.size() > 1 && first == "--check-updates") {
        if (!hooks.check_updates) return fail("Проверка обновлений не входит в эту сборку Quillmoor.");
        QM_TRY(auto line, hooks.check_updates());
        hooks.write_stdout(line + "\n");
        return {};
    }
    // 5. Anything else starts the window.
    if (!hooks.windowed_start) return fail("Окно Quillmoor не входит в эту сборку.");
    return hooks.windowed_start();
}

int run_process(const std::vector<std::string>& args, const ProcessHooks& hooks) {
    auto result = run_app(args, hooks);
    if (result) return 0;
    hooks.write_stderr("Quillmoor: " + result.error() + "\n");
    if (hooks.show_failure_box) hooks.show_failure_box("Не удалось запустить Quillmoor: " + result.error());
    return 1;
}

}  // namespace quillmoor::app
