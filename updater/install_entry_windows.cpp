/*
 * Carries the registry side of the entry and the background wait that precedes changing it.
 * start_following_setup_entry runs follow_setup_entry_once_kept on its own thread, which blocks in
 * wait_until_kept and then hands a SetupFileEntry to follow_install_entry. That object must be
 * read before it is written, since read leaves the opened key in key_ and write works on that key.
 */
#include "updater/install_entry_windows.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/version.hpp"
#include "platform/process.hpp"
#include "platform/threads.hpp"
#include "platform/windows/registry.hpp"
#include "updater/install_entry.hpp"
#include "updater/receipt.hpp"

namespace quillmoor::updater {
namespace {

namespace fs = std::filesystem;
using platform::win32::UserRegistryKey;

// The entry's key, opened once: the values are set in the key that was read, so an
// entry the uninstaller removes in between is not made again.
class SetupFileEntry final : public InstallEntryStore {
public:
    Result<std::optional<InstallEntry>> read() override {
        QM_TRY(std::optional<UserRegistryKey> key, UserRegistryKey::open(kSetupEntryKey));
        // A missing key is a success without an entry, which ends follow_install_entry before any
        // write.
        if (!key) return std::optional<InstallEntry>();
        key_ = std::move(key);
        InstallEntry entry;
        QM_TRY(entry.install_location, key_->text(L"InstallLocation"));
        QM_TRY(entry.display_version, key_->text(L"DisplayVersion"));
        QM_TRY(entry.estimated_size_kib, key_->number(L"EstimatedSize"));
        return std::optional<InstallEntry>(std::move(entry));
    }

    Result<void> write(const InstallEntryChange& change) override {
        if (!key_) return fail("Запись в списке программ не прочитана.");
        if (change.display_version) {
            // The version goes first and a failure returns at once, so the size is then not tried;
            // a failure at the size leaves the new version in place.
            if (auto set = key_->set_text(L"DisplayVersion", *change.display_version); !set) return set;
        }
        if (change.estimated_size_kib) {
            if (auto set = key_->set_number(L"EstimatedSize", *change.estimated_size_kib); !set) return set;
        }
        return {};
    }

private:
    std::optional<UserRegistryKey> key_;
};

}  // namespace

void follow_setup_entry_once_kept(const fs::path& job) {
    if (!wait_until_kept(job)) return;
    auto executable = platform::current_executable();
    if (!executable) return;
    SetupFileEntry entry;
    (void)follow_install_entry(entry, *executable, running_version());
}

bool start_following_setup_entry(const fs::path& job) {
    try {
        // The job path is copied into the thread because a detached thread can outlive the
        // caller's reference.
        std::thread([job] {
            platform::name_current_thread("qm-setup-entry");
            follow_setup_entry_once_kept(job);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace quillmoor::updater
