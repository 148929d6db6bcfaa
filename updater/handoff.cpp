#include "updater/handoff.hpp"

#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/utf8_path.hpp"
#include "platform/files.hpp"
#include "platform/update_files.hpp"
#include "updater/apply_state.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHelperCopyBlock = 65536;

std::string with_suffix(std::string_view base, const UpdaterConfig& config) {
    return std::string(base) + std::string(config.platform.executable_suffix);
}

// The write test: a new empty file in the app folder, closed and removed at once.
Result<void> prove_folder_writable(const fs::path& app_folder, std::uint32_t pid) {
    const fs::path probe = app_folder / (".quillmoor-write-test-" + std::to_string(pid));
    auto file = platform::create_new_file(probe);
    if (!file || !file->close()) {
        if (file) platform::remove_file_quietly(probe);
        return fail("Нет прав на обновление в этой папке. Установи Quillmoor в папку своего пользователя.");
    }
    std::error_code error;
    fs::remove(probe, error);
    if (error) return fail(error.message());
    return {};
}

Result<void> write_new_file_durably(const fs::path& path, std::string_view bytes) {
    auto file = platform::create_new_file(path);
    if (!file) return with_context("Не удалось сохранить состояние обновления", file.error());
    auto written = file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (written) written = file->sync();
    if (written) written = file->close();
    if (!written) return with_context("Не удалось завершить запись состояния обновления", written.error());
    return {};
}

}  // namespace

Result<void> hand_off_to_apply_helper(const PreparedUpdate& prepared, const UpdaterConfig& config,
                                      RelaySystem& system) {
    // 1. The description once more; only the payload just verified counts.
    QM_TRY(const VerificationKey key, load_verification_key(config.verification_key_text));
    QM_TRY(const Payload payload,
           verify_update_description(prepared.update.envelope, key, config.platform, config.server_origin));
    // 2. The release as it lies on the disk now.
    const fs::path release = prepared.job_folder / with_suffix(kReleaseBaseName, config);
    if (auto verified = verify_release_file(release, payload); !verified) return verified;
    // 3. A job folder directly inside the updates folder.
    QM_TRY(const fs::path job, platform::canonical_path(prepared.job_folder));
    QM_TRY(const fs::path updates, updates_folder());
    if (job.parent_path() != updates) return fail("Некорректная папка подготовленного обновления.");
    // 4-5. The installed executable and its folder.
    auto executable = system.current_executable();
    if (!executable) return with_context("Не удалось найти установленное приложение", executable.error());
    const fs::path target = *executable;
    if (!target.has_parent_path() || target.parent_path() == target) return fail("Не удалось найти папку приложения.");
    const fs::path app_folder = target.parent_path();
    // 6. The write test.
    const std::uint32_t pid = system.current_process_id();
    if (auto writable = prove_folder_writable(app_folder, pid); !writable) return writable;
    // 7-8. The helper copy, checked against the original.
    const fs::path helper = job / with_suffix(kHelperBaseName, config);
    if (auto copied = copy_to_runnable_file(target, helper, true, kHelperCopyBlock); !copied) {
        return with_context("Не удалось подготовить установщик обновления", copied.error());
    }
    QM_TRY(const std::string original_digest, sha256_file(target));
    QM_TRY(const std::string helper_digest, sha256_file(helper));
    if (original_digest != helper_digest) return fail("Проверка помощника обновления не пройдена.");
    // 9. The digest the helper will hold the installed file to.
    QM_TRY(const std::string target_digest, sha256_file(target));
    // 10. The apply state, created new and flushed.
    ApplyState state{pid, utf8_of(target), target_digest, prepared.update.envelope};
    QM_TRY(const std::string state_text, write_apply_state(state));
    const fs::path state_path = job / kApplyStateName;
    if (auto written = write_new_file_durably(state_path, state_text); !written) return written;
    // 11. The helper.
    auto started = system.start(helper, {"--apply-update", utf8_of(state_path)}, std::nullopt);
    if (!started) return with_context("Не удалось запустить установку обновления", started.error());
    const platform::Process process = std::move(started).value();
    const auto start_time = system.now();
    system.step_done("app-helper-started");
    // 12. The handshake. Ready is looked for first: a helper that said ready and then
    // ended counts as ready, and so does one whose answer this process, stalled past
    // the limit, only sees now (the helper did answer and waits for this exit).
    for (;;) {
        std::error_code error;
        if (fs::exists(job / kHelperReadyName, error)) {
            system.step_done("app-helper-ready-seen");
            return {};
        }
        if (system.now() - start_time >= kHandshakeLimit) {
            system.terminate_and_wait(process);
            return fail("Помощник обновления не ответил. Приложение продолжит работу.");
        }
        QM_TRY(const bool ended, system.wait_for_exit(process, std::chrono::milliseconds(0)));
        if (ended) {
            auto text = platform::read_file_if_exists(job / kUpdateErrorName);
            if (text && text->has_value()) return fail(std::move(**text));
            return fail("Помощник обновления завершился до установки.");
        }
        system.sleep(kHandshakePoll);
    }
}

Result<void> hand_off_to_apply_helper(const PreparedUpdate& prepared) {
    return hand_off_to_apply_helper(prepared, default_updater_config(), system_relay());
}

Result<void> copy_to_runnable_file(const fs::path& from, const fs::path& to, bool replace, std::size_t block) {
    auto source = platform::open_for_reading(from);
    if (!source) return fail(source.error());
    QM_TRY(const platform::NativeHandle descriptor, platform::create_runnable_file(to, replace));
    platform::UpdateFile target(descriptor);
    std::vector<std::byte> buffer(block);
    for (;;) {
        QM_TRY(const std::size_t count, source->read_some(buffer));
        if (count == 0) break;
        if (auto written = target.write_all(std::span(buffer.data(), count)); !written) return written;
    }
    if (auto synced = target.sync(); !synced) return synced;
    return target.close();
}

}  // namespace quillmoor::updater
