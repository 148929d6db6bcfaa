/*
 * Runs run_process on argument lists with fake hooks and checks the exit code, the text sent to
 * each output and the failure box. Recorder makes hooks that write back into its own fields, so it
 * must outlive them. A parameter table covers the choice of role and its argument checks; the
 * separate tests swap a hook, leave the role hooks unset or look at the path handed on.
 */
#include "app/roles.hpp"

#include <gtest/gtest.h>

namespace quillmoor::app {
namespace {

// Records what the process entry did with each hook.
struct Recorder {
    std::string out;
    std::string err;
    std::string box;
    int windowed = 0;
    std::string apply_path;

    // With with_roles false the three role hooks stay unset, but the output hooks are still there
    // to catch the failure report.
    ProcessHooks hooks(bool with_roles = true) {
        ProcessHooks h;
        h.write_stdout = [this](std::string_view text) { out += text; };
        h.write_stderr = [this](std::string_view text) { err += text; };
        h.show_failure_box = [this](std::string_view text) { box = text; };
        if (with_roles) {
            h.windowed_start = [this]() -> Result<void> {
                ++windowed;
                return {};
            };
            h.check_updates = []() -> Result<std::string> { return fail("Нет сети."); };
            // The path is stored before the failure is returned, so a test can read it although
            // the run ends with 1.
            h.apply_update = [this](const std::string& path) -> Result<void> {
                apply_path = path;
                return fail("Установленное приложение изменилось; обновление отменено.");
            };
        }
        return h;
    }
};

struct RoleCase {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string failure;  // the failure text; empty on success
    int windowed;
};

class RoleDispatch : public testing::TestWithParam<RoleCase> {};

TEST_P(RoleDispatch, PicksTheRoleByTheFirstArgument) {
    Recorder recorder;
    const auto& c = GetParam();
    EXPECT_EQ(run_process(c.args, recorder.hooks()), c.exit_code);
    EXPECT_EQ(recorder.out, c.out);
    EXPECT_EQ(recorder.windowed, c.windowed);
    if (c.failure.empty()) {
        EXPECT_EQ(recorder.err, "");
        EXPECT_EQ(recorder.box, "");
    } else {
        // One failure is reported twice with different prefixes, and only the stderr form ends in
        // a newline: "Нет сети." becomes "Quillmoor: Нет сети.\n" there.
        EXPECT_EQ(recorder.err, "Quillmoor: " + c.failure + "\n");
        EXPECT_EQ(recorder.box, "Не удалось запустить Quillmoor: " + c.failure);
    }
}

// The first element is the program name, so the role is read from the second: {"q", "x",
// "--version"} opens the window. Matching is case-sensitive. Extra arguments are ignored after
// --version and --check-updates, refused after --update-healthcheck, and --apply-update takes
// exactly one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoleDispatch,
    testing::Values(
        RoleCase{{"q", "--version"}, 0, "0.2.12\n", "", 0},
        RoleCase{{"q", "--version", "--apply-update", "x"}, 0, "0.2.12\n", "", 0},
        RoleCase{{"q", "x", "--version"}, 0, "", "", 1},
        RoleCase{{"q", "--Version"}, 0, "", "", 1},
        RoleCase{{"q"}, 0, "", "", 1},
        RoleCase{{"q", "--update-healthcheck"}, 0, "Quillmoor 0.2.12\n", "", 0},
        RoleCase{{"q", "--update-healthcheck", "extra"}, 1, "", "Некорректная проверка приложения.", 0},
        RoleCase{{"q", "--apply-update"}, 1, "", "Некорректный запуск помощника обновления.", 0},
        RoleCase{{"q", "--apply-update", "a", "b"}, 1, "", "Некорректный запуск помощника обновления.", 0},
        RoleCase{{"q", "--apply-update", "/tmp/job/apply.json"}, 1, "",
                 "Установленное приложение изменилось; обновление отменено.", 0},
        RoleCase{{"q", "--check-updates", "ignored"}, 1, "", "Нет сети.", 0}));

TEST(RoleDispatch, CheckUpdatesPrintsOneLine) {
    Recorder recorder;
    auto hooks = recorder.hooks();
    // The hook's text has no newline; the expected output shows that run_process adds it.
    hooks.check_updates = []() -> Result<std::string> { return std::string("{\"available\":null,\"version\":\"0.2.12\"}"); };
    EXPECT_EQ(run_process({"q", "--check-updates"}, hooks), 0);
    EXPECT_EQ(recorder.out, "{\"available\":null,\"version\":\"0.2.12\"}\n");
}

TEST(RoleDispatch, RolesMissingFromTheBuildFailClearly) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"q"}, {"q", "--check-updates"}, {"q", "--apply-update", "/tmp/state.json"}}) {
        // A fresh Recorder for each role, because err accumulates across runs.
        Recorder recorder;
        EXPECT_EQ(run_process(args, recorder.hooks(false)), 1);
        EXPECT_TRUE(recorder.err.starts_with("Quillmoor: ")) << recorder.err;
        EXPECT_TRUE(recorder.box.starts_with("Не удалось запустить Quillmoor: ")) << recorder.box;
    }
}

TEST(RoleDispatch, PassesTheApplyStatePath) {
    Recorder recorder;
    (void)run_process({"q", "--apply-update", "/tmp/job 1/apply.json"}, recorder.hooks());
    // The space in the path checks that it arrives as one unsplit argument.
    EXPECT_EQ(recorder.apply_path, "/tmp/job 1/apply.json");
}

}  // namespace
}  // namespace quillmoor::app
