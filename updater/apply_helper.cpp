#include "updater/apply_helper.hpp"

#include <cerrno>
#include <system_error>

#include "common/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/update_files.hpp"
#include "updater/apply_state.hpp"
#include "updater/confirm.hpp"
#include "updater/download.hpp"
#include "updater/handoff.hpp"
#include "updater/receipt.hpp"
#include "updater/semver.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWrongFolder = "Помощник запущен из некорректной папки.";
constexpr std::string_view kTargetChanged = "Установленное приложение изменилось; обновление отменено.";
constexpr std::string_view kReplaceFailed = "Не удалось заменить приложение";

std::string with_suffix(std::string_view base, const UpdaterConfig& config) {
    return std::string(base) + std::string(config.platform.executable_suffix);
}

bool exists_no_follow(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The installed-file test of the platform table: a suffix to match, or (no suffix)
// a regular file that may be run.
bool looks_installed(RelaySystem& system, const fs::path& target, const UpdaterConfig& config) {
    const std::string_view suffix = config.platform.executable_suffix;
    if (suffix.empty()) return system.is_runnable_file(target);
    return target.extension().string() == suffix;
}

Result<void> write_ready(const fs::path& job) {
    auto written = platform::write_file_durably(job / kHelperReadyName, "ready");
    if (!written) return fail(written.error());
    return {};
}

// Steps 1 to 12: every refusal happens here, while the app still runs.
struct Checked {
    fs::path helper, job, target;
    Payload payload;
};

Result<Checked> check_before_ready(const std::string& state_path, const UpdaterConfig& config, RelaySystem& system,
                                   ApplyRun& run) {
    // 1-2. Where the helper runs from.
    QM_TRY(const fs::path helper, system.current_executable());
    if (!helper.has_parent_path() || helper.parent_path() == helper) return fail("Не найдена папка помощника.");
    const fs::path job = helper.parent_path();
    // 3. A job folder directly inside the updates folder, under the helper's name.
    QM_TRY(const fs::path updates, updates_folder());
    if (job.parent_path() != updates || helper.filename() != with_suffix(kHelperBaseName, config)) {
        return fail(std::string(kWrongFolder));
    }
    // 4. The apply state of this job, nothing else.
    QM_TRY(const fs::path state_file, platform::canonical_path(path_from_utf8(state_path)));
    if (state_file != job / kApplyStateName) return fail(std::string(kWrongFolder));
    // 5-6. Bounded, then read strictly.
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(path_from_utf8(state_path), size_error);
    if (size_error) return fail(size_error.message());
    if (size > kMaxApplyStateBytes) return fail("Состояние обновления повреждено.");
    QM_TRY(const std::optional<std::string> text, platform::read_file_if_exists(path_from_utf8(state_path)));
    if (!text) return fail(std::generic_category().message(ENOENT));
    QM_TRY(const ApplyState state, read_apply_state(*text));
    // 7. The description, verified again.
    QM_TRY(const VerificationKey key, load_verification_key(config.verification_key_text));
    QM_TRY(Payload payload, verify_update_description(state.envelope, key, config.platform, config.server_origin));
    // 8. Only forward.
    QM_TRY(const Version offered, parse_version(payload.version));
    QM_TRY(const Version running, parse_version(config.running_version));
    if (!is_newer(offered, running)) return fail("Установка устаревшей версии запрещена.");
    // 9-10. The installed file is still what the app recorded, and so is the helper.
    QM_TRY(const fs::path target, platform::canonical_path(path_from_utf8(state.target)));
    if (target == helper || !looks_installed(system, target, config)) return fail(std::string(kTargetChanged));
    QM_TRY(const std::string target_digest, sha256_file(target));
    if (target_digest != state.target_sha256) return fail(std::string(kTargetChanged));
    QM_TRY(const std::string helper_digest, sha256_file(helper));
    if (helper_digest != state.target_sha256) return fail(std::string(kTargetChanged));
    // 11. The release.
    if (auto verified = verify_release_file(job / with_suffix(kReleaseBaseName, config), payload); !verified) {
        return fail(verified.error());
    }
    // 12. The process that started us runs the installed file; then ready, then its end.
    auto opened = system.open_process(state.parent_pid);
    if (!opened) return with_context("Не удалось дождаться закрытия приложения", opened.error());
    if (opened->gone) {
        if (auto ready = write_ready(job); !ready) return fail(ready.error());
        run.owns_report = true;
        system.step_done("helper-ready");
        run.app_gone = true;
        return Checked{helper, job, target, std::move(payload)};
    }
    const platform::Process& parent = *opened->process;
    auto image = system.process_executable(parent);
    if (!image) return fail("Не удалось проверить процесс обновляемого приложения.");
    QM_TRY(const fs::path parent_file, platform::canonical_path(*image));
    if (parent_file != target) return fail("Процесс обновления не совпадает с установленным приложением.");
    if (auto ready = write_ready(job); !ready) return fail(ready.error());
    run.owns_report = true;
    system.step_done("helper-ready");
    // An app that has not ended in time leaves everything as it was; the failure box
    // tells the user, since the app stopped listening at the ready signal.
    QM_TRY(const bool ended, system.wait_for_exit(parent, kAppExitLimit));
    if (!ended) return fail("Приложение не закрылось. Обновление не установлено.");
    run.app_gone = true;
    return Checked{helper, job, target, std::move(payload)};
}

// The swap without a second name for the old file: it moves to the backup name, then
// the replacement takes the target's; a failed second rename moves the old file back.
Result<void> replace_by_renames(RelaySystem& system, const fs::path& target, const fs::path& replacement,
                                const fs::path& backup, std::string_view step) {
    // A rename would replace a backup that is there; the linked swap refuses it, so does this.
    if (exists_no_follow(backup)) return with_context(kReplaceFailed, std::generic_category().message(EEXIST));
    if (!exists_no_follow(replacement)) return with_context(kReplaceFailed, std::generic_category().message(ENOENT));
    if (auto moved = system.rename_file(target, backup); !moved) return with_context(kReplaceFailed, moved.error());
    system.step_done(std::string(step) + "-backup-renamed");
    auto renamed = system.rename_file(replacement, target);
    if (renamed) {
        system.step_done(std::string(step) + "-swapped");
        return {};
    }
    Failure failure = with_context(kReplaceFailed, renamed.error());
    if (auto restored = system.rename_file(backup, target); !restored) {
        failure.text += "; восстановление: " + with_context(kReplaceFailed, restored.error()).text;
    }
    return failure;
}

// Steps 13 to 17, after the app has ended; the caller restarts the installed file
// when they fail.
Result<ConfirmPaths> stage_and_swap(const Checked& checked, const UpdaterConfig& config, RelaySystem& system) {
    // 13.
    if (!checked.target.has_parent_path() || checked.target.parent_path() == checked.target) {
        return fail("Не найдена папка приложения.");
    }
    const fs::path app = checked.target.parent_path();
    const std::string job_name = checked.job.filename().string();
    if (job_name.empty()) return fail("Не найден номер обновления.");
    const fs::path new_file = app / with_suffix(".quillmoor-" + job_name + "-new", config);
    const fs::path previous_file = app / with_suffix(".quillmoor-" + job_name + "-previous", config);
    // 14. What an interrupted attempt of this job left is never overwritten.
    if (exists_no_follow(new_file) || exists_no_follow(previous_file)) {
        return fail("В папке приложения уже есть файлы этой установки.");
    }
    // 15-16. Staged beside the target, flushed, checked once more.
    const fs::path release = checked.job / with_suffix(kReleaseBaseName, config);
    if (auto copied = copy_to_runnable_file(release, new_file, false, kStagingCopyBlock); !copied) {
        return fail(copied.error());
    }
    system.step_done("helper-new-file");
    if (auto verified = verify_release_file(new_file, checked.payload); !verified) return fail(verified.error());
    // 17. The swap.
    if (auto swapped = replace_with_backup(system, checked.target, new_file, previous_file, "helper"); !swapped) {
        platform::remove_file_quietly(new_file);
        return fail(swapped.error());
    }
    return ConfirmPaths{checked.target, new_file, previous_file, release, checked.job / kReceiptFileName, checked.helper};
}

}  // namespace

Result<void> run_apply_helper(const std::string& apply_state_path, const UpdaterConfig& config, RelaySystem& system,
                              ApplyRun& run) {
    QM_TRY(const Checked checked, check_before_ready(apply_state_path, config, system, run));
    auto staged = stage_and_swap(checked, config, system);
    if (!staged) {
        // The app is gone: the installed file, still the previous one, runs again.
        (void)system.start(checked.target, {}, std::nullopt);
        return fail(staged.error());
    }
    // 18. The new version must confirm its start (it restarts the previous one itself).
    return confirm_new_version(system, *staged, checked.payload);
}

Result<void> run_apply_helper(const std::string& apply_state_path, ApplyRun& run) {
    return run_apply_helper(apply_state_path, default_updater_config(), system_relay(), run);
}

Result<void> replace_with_backup(RelaySystem& system, const fs::path& target, const fs::path& replacement,
                                 const fs::path& backup, std::string_view step, OnLinkFailure on_link_failure) {
    // 1. The old file gets its backup name while the target keeps its own...
    auto linked = system.link_file(target, backup);
    if (!linked) {
        if (on_link_failure == OnLinkFailure::refuse) return with_context(kReplaceFailed, linked.error());
        return replace_by_renames(system, target, replacement, backup, step);
    }
    if (!*linked) return replace_by_renames(system, target, replacement, backup, step);
    system.step_done(std::string(step) + "-backup-linked");
    // ...then one rename puts the replacement in place.
    auto renamed = system.rename_file(replacement, target);
    if (renamed) {
        system.step_done(std::string(step) + "-swapped");
        return {};
    }
    // 2. The failure; the extra name is dropped so that nothing changed.
    Failure failure = with_context(kReplaceFailed, renamed.error());
    // 3. A target that went missing half way gets its file back.
    if (!exists_no_follow(target) && exists_no_follow(backup)) {
        if (auto restored = system.rename_file(backup, target); !restored) {
            failure.text += "; восстановление: " + with_context(kReplaceFailed, restored.error()).text;
        }
    } else {
        platform::remove_file_quietly(backup);
    }
    return failure;
}

}  // namespace quillmoor::updater
