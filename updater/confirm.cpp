/*
 * Starts the freshly installed version and decides by its startup receipt whether it stays. The
 * receipt is polled until it matches, the process ends or the time limit passes. On success the
 * leftovers of the update are deleted; otherwise the process is stopped, the previous file is put
 * back and started, and the original reason is returned. The previous file is the source of the
 * rollback, so nothing may delete it before confirmation.
 */
#include "updater/confirm.hpp"

#include <array>
#include <optional>

#include "common/utf8_path.hpp"
#include "common/json.hpp"
#include "updater/record.hpp"
#include "platform/files.hpp"
#include "platform/update_files.hpp"
#include "updater/apply_helper.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;

// The order matters for a receipt written as an array: its values are taken in this order.
constexpr std::array<std::string_view, 3> kNames = {"version", "processId", "executable"};

Result<void> store(StartupReceipt& receipt, std::string_view name, const json::Value& value) {
    if (name == "processId") {
        // The type is tested before the value is fetched, so -1, 1.5 and "12" are refused, as is
        // 4294967296, which would not fit the 32-bit field.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
            return fail("поле \"processId\" должно быть целым числом от 0 до 4294967295");
        }
        receipt.process_id = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return {};
    }
    if (!value.is_string()) return fail("поле \"" + std::string(name) + "\" должно быть строкой");
    (name == "version" ? receipt.version : receipt.executable) = value.get<std::string>();
    return {};
}

// A receipt that is absent, unreadable, malformed or about another start gives false, which the
// caller treats as "not yet". Matching the process id keeps a receipt left by an earlier process
// from confirming this one.
bool confirms(const fs::path& receipt_path, const platform::Process& started, const fs::path& target,
              const Payload& payload) {
    auto text = platform::read_file_if_exists(receipt_path);
    if (!text || !text->has_value()) return false;
    auto receipt = read_startup_receipt(**text);
    // path equality compares component by component.
    return receipt && receipt->version == payload.version && receipt->process_id == started.id() &&
           path_from_utf8(receipt->executable) == target;
}

// Waits for the receipt; the failure is the message the rollback carries.
Result<void> wait_for_receipt(RelaySystem& system, const ConfirmPaths& paths, const platform::Process& started,
                              RelaySystem::Clock::time_point start_time, const Payload& payload) {
    for (;;) {
        // The cast drops fractions: 39.9 s counts as 39 and waiting goes on, while 40.0 s ends it.
        if (std::chrono::duration_cast<std::chrono::seconds>(system.now() - start_time) >= kReceiptLimit) {
            return fail("Новая версия не подтвердила запуск; возвращаем предыдущую.");
        }
        // A receipt caught half-written does not parse and is read again next time.
        if (confirms(paths.receipt, started, paths.target, payload)) return {};
        // A zero timeout asks without waiting. The receipt is looked at first, so a process that
        // confirmed and then ended during the last pause still counts as confirmed. A failure of
        // this call also ends in the rollback.
        QM_TRY(const bool ended, system.wait_for_exit(started, std::chrono::milliseconds(0)));
        if (ended) return fail("Новая версия завершилась при запуске; возвращаем предыдущую.");
        system.sleep(kReceiptPoll);
    }
}

}  // namespace

Result<StartupReceipt> read_startup_receipt(std::string_view json_text) {
    StartupReceipt receipt;
    auto read = read_record(json_text, kNames, [&](std::string_view name, const json::Value& value) {
        return store(receipt, name, value);
    });
    // The receipt may be half filled at this point, so it is handed out only after the whole
    // record was accepted.
    if (!read) return fail(read.error());
    return receipt;
}

Result<void> confirm_new_version(RelaySystem& system, const ConfirmPaths& paths, const Payload& payload) {
    // 1. The new version, told where to confirm.
    std::optional<platform::Process> started;
    Result<void> outcome;
    auto process = system.start(paths.target, {}, paths.receipt);
    if (!process) {
        outcome = with_context("Не удалось запустить новую версию", process.error());
    } else {
        started = std::move(process).value();
        // The receipt limit counts from here, after the start call has returned.
        const auto start_time = system.now();
        system.step_done("helper-new-started");
        // 2. Its receipt, its end, or the time limit.
        outcome = wait_for_receipt(system, paths, *started, start_time, payload);
    }
    // 3. Confirmed: the previous copy and the release go; the new version keeps running.
    if (outcome) {
        system.step_done("helper-confirmed");
        platform::remove_file_quietly(paths.previous_file);
        system.step_done("helper-previous-removed");
        platform::remove_file_quietly(paths.release);
        system.step_done("helper-release-removed");
        // An empty path means there is no helper copy to remove.
        if (!paths.helper.empty()) platform::remove_file_quietly(paths.helper);
        return {};
    }
    // 4. Not confirmed: stop it, put the previous file back, start that.
    Failure failure{outcome.error()};
    // The new version has to be gone before its file is replaced, so that it is not still running
    // from the target.
    if (started) system.terminate_and_wait(*started);
    if (auto restored = replace_with_backup(system, paths.target, paths.previous_file, paths.new_file, "rollback",
                                            OnLinkFailure::rename);
        !restored) {
        // A failed restore is appended, so the message keeps the reason for the rollback first.
        failure.text += "; восстановление: " + restored.error();
    }
    platform::remove_file_quietly(paths.new_file);
    system.step_done("rollback-new-removed");
    (void)system.start(paths.target, {}, std::nullopt);
    // A rollback that worked is still reported as a failure, because the update itself did not
    // take effect.
    return failure;
}

}  // namespace quillmoor::updater
