// A test-build program for the download tests under Wine: checks the loopback update
// server (the test build's QUILLMOOR_TEST_UPDATE_ORIGIN and QUILLMOOR_TEST_UPDATE_CA),
// downloads the release it offers with the pace limits given, presses «Отменить» once
// as many bytes as asked have arrived, and prints one JSON line: the outcome, the
// bytes reported and what stayed in the updates folder.
//   windows_download_probe <local folder> <floor window ms> <overall ms> <cancel after bytes, -1: never>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "platform/windows/win32.hpp"
#include "updater/check.hpp"
#include "updater/config.hpp"
#include "updater/download.hpp"

namespace {

namespace fs = std::filesystem;
namespace win32 = quillmoor::platform::win32;
using namespace quillmoor;

}  // namespace

int main() {
    const auto args = win32::command_line_arguments();
    if (args.size() != 5) {
        std::fputs("usage: windows_download_probe <local folder> <floor window ms> <overall ms> <cancel after>\n", stderr);
        return 2;
    }
    // Wine hands every program the prefix's own LOCALAPPDATA: each run gets its own here.
    SetEnvironmentVariableW(L"LOCALAPPDATA", win32::to_utf16(args[1]).c_str());
    auto config = updater::default_updater_config();
    config.download_pace.floor_window = std::chrono::milliseconds(std::stoll(args[2]));
    config.download_pace.overall_base = std::chrono::milliseconds(std::stoll(args[3]));
    config.download_pace.overall_bytes_per_second = 1'000'000'000;
    const long long cancel_after = std::stoll(args[4]);

    json::Value line = json::Value::object();
    std::uint64_t reported = 0;
    updater::CancelFlag cancel{cancel_after == 0};
    auto checked = updater::check_for_update(config);
    if (!checked || !checked->has_value()) {
        line["outcome"] = checked ? std::string("no update") : checked.error();
    } else {
        auto prepared = updater::download_update(
            **checked,
            [&](std::uint64_t done, std::uint64_t) {
                reported = done;
                if (cancel_after > 0 && done >= static_cast<std::uint64_t>(cancel_after)) cancel = true;
            },
            config, &cancel);
        line["outcome"] = prepared ? std::string("ok") : prepared.error();
    }
    line["reported"] = reported;
    // What the updates folder holds now: job folders and the files in them.
    std::uint64_t jobs = 0;
    std::uint64_t files = 0;
    const fs::path updates = fs::path(win32::to_utf16(args[1])) / L"Quillmoor" / L"updates";
    std::error_code error;
    for (const auto& job : fs::directory_iterator(updates, error)) {
        ++jobs;
        for (const auto& file : fs::recursive_directory_iterator(job.path(), error)) files += file.is_regular_file() ? 1 : 0;
    }
    line["jobs"] = jobs;
    line["files"] = files;
    std::printf("%s\n", json::write_compact(line).c_str());
    return 0;
}
