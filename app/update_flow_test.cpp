/*
 * Drives the update flow from a single thread with no real worker, page or clock. The flow's
 * effects go into a recorder that only writes them down, and the tests then play the other side by
 * calling check_result, download_progress, installing_started or install_finished as a worker's
 * events would. Time enters only as the argument of check_updates, so the throttle is tested
 * without waiting. Assertions read mostly the last recorded push, which holds what the page would
 * be told and whether the dialog opens. The order of calls matters: whether desktop_ready has come
 * before a result decides if that result can open the dialog at once.
 */
#include "app/update_flow.hpp"

#include <gtest/gtest.h>

#include "updater/package_managed.hpp"

namespace quillmoor::app {
namespace {

using std::chrono::seconds;

// Holds its own copy of the status: the flow passes its one status record by reference and goes on
// changing it, so a kept reference would show every push in the latest state.
struct Push {
    UpdateStatus status;
    bool show;
};

// Starting a check or an install here only records the request. The flow therefore stays in
// check_running or installing until the test delivers the outcome itself.
struct RecordingEffects : UpdateEffects {
    std::vector<Push> pushes;
    std::vector<bool> checks;  // interactive flag of each started check
    std::vector<std::string> installs;
    int cancels = 0;

    void push_update_status(const UpdateStatus& status, bool show) override { pushes.push_back({status, show}); }
    void start_check_worker(bool interactive) override { checks.push_back(interactive); }
    void start_install_worker(const updater::VerifiedUpdate& update) override { installs.push_back(update.payload.version); }
    void cancel_install_worker() override { ++cancels; }
};

// The default size becomes the status total once the release is found, which is why 48213000
// returns in the expectations below.
updater::VerifiedUpdate release(std::string version, std::uint64_t size = 48213000) {
    updater::VerifiedUpdate update;
    update.payload.version = std::move(version);
    update.payload.notes = "- Быстрее\n- Тише";
    update.payload.size = size;
    return update;
}

class UpdateFlowTest : public testing::Test {
protected:
    // Must stay declared before the flow, which keeps a reference to it: members are built in this
    // order and destroyed in reverse.
    RecordingEffects effects;
    UpdateFlow flow{effects};
    MonotonicTime t0{seconds(1000)};

    // Pushes once itself, even when there is nothing to show, so a test that counts pushes takes
    // its starting count after this call.
    void ready_page() { flow.desktop_ready(std::nullopt); }
    // Delivers a result without a check having been started; check_result doesn't require one. It
    // also clears check_running, so it ends a check that the test did start.
    void find(const std::string& version, bool interactive = false) {
        flow.check_result(CheckOutcome(std::optional(release(version))), interactive);
    }
};

TEST(UpdateStatusJson, DeliveryScriptCarriesTheRecordInOrder) {
    UpdateStatus status{"downloading", "0.3.0", "a\"b", "Скачано 1 из 2 МБ", 1500000, 2999999};
    EXPECT_EQ(update_push_script(status, true),
              "window.__quillmoorNativeUpdate?.({\"phase\":\"downloading\",\"version\":\"0.3.0\",\"notes\":\"a\\\"b\","
              "\"message\":\"Скачано 1 из 2 МБ\",\"downloaded\":1500000,\"total\":2999999},true);");
    EXPECT_EQ(update_push_script(UpdateStatus{}, false),
              "window.__quillmoorNativeUpdate?.({\"phase\":\"idle\",\"version\":\"\",\"notes\":\"\",\"message\":\"\","
              "\"downloaded\":0,\"total\":0},false);");
}

// Both presses find the background check running, so each pushes "checking" and sets
// check_requested instead of starting a worker. That flag is what makes the failure visible
// although the result itself arrives as non-interactive.
TEST_F(UpdateFlowTest, TwoPressesStartOneCheckAndTheSecondMakesABackgroundResultVisible) {
    ready_page();
    flow.check_updates(false, t0);
    ASSERT_EQ(effects.checks, std::vector<bool>{false});
    auto pushes_before = effects.pushes.size();
    flow.check_updates(true, t0 + seconds(1));
    flow.check_updates(true, t0 + seconds(2));
    EXPECT_EQ(effects.checks.size(), 1u);
    ASSERT_EQ(effects.pushes.size(), pushes_before + 2);
    EXPECT_EQ(effects.pushes.back().status.phase, "checking");
    EXPECT_EQ(effects.pushes.back().status.message, "Связываемся с сервером обновлений…");
    EXPECT_TRUE(effects.pushes.back().show);
    // The background check's failure is now shown, because someone asked.
    flow.check_result(CheckOutcome(fail("Не удалось проверить обновления: нет сети")), false);
    EXPECT_EQ(effects.pushes.back().status.phase, "check_failed");
    EXPECT_EQ(effects.pushes.back().status.message, "Не удалось проверить обновления: нет сети");
    EXPECT_TRUE(effects.pushes.back().show);
}

TEST_F(UpdateFlowTest, BackgroundTriggersAreThrottledToOnePerMinute) {
    flow.check_updates(false, t0);
    // Ends the first check. With check_running still set, the next call would be refused for that
    // reason and the throttle would go untested.
    flow.check_result(CheckOutcome(std::optional<updater::VerifiedUpdate>()), false);
    // The elapsed time is cut to whole seconds: 59999 ms counts as 59, below the limit of 60,
    // while exactly 60 s is no longer below it.
    flow.check_updates(false, t0 + std::chrono::milliseconds(59999));
    EXPECT_EQ(effects.checks.size(), 1u);
    flow.check_updates(false, t0 + seconds(60));
    EXPECT_EQ(effects.checks.size(), 2u);
    flow.check_result(CheckOutcome(std::optional<updater::VerifiedUpdate>()), false);
    // Interactive checks are never throttled.
    flow.check_updates(true, t0 + seconds(61));
    EXPECT_EQ(effects.checks, (std::vector<bool>{false, false, true}));
}

TEST_F(UpdateFlowTest, BackgroundFailureLeavesNoTraceInteractiveFailureShows) {
    ready_page();
    auto pushes = effects.pushes.size();
    flow.check_updates(false, t0);
    flow.check_result(CheckOutcome(fail("нет сети")), false);
    EXPECT_EQ(effects.pushes.size(), pushes);
    EXPECT_EQ(flow.status.phase, "idle");
    EXPECT_FALSE(flow.check_running);

    // One second after the background start, well inside the throttle, which interactive checks
    // skip.
    flow.check_updates(true, t0 + seconds(1));
    flow.check_result(CheckOutcome(fail("нет сети")), true);
    EXPECT_EQ(effects.pushes.back().status.phase, "check_failed");
    EXPECT_EQ(effects.pushes.back().status.message, "нет сети");
    EXPECT_TRUE(effects.pushes.back().show);
}

// A failed check reads as a failed check, a failed install as a failed update; a
// check that fails while an offer stands keeps the offer, and installing it still
// works (and fails as an update).
TEST_F(UpdateFlowTest, ACheckFailureIsToldApartFromAnInstallFailure) {
    ready_page();
    find("0.3.0", true);
    // The phase turns to "checking", but the release in available is left alone, and the failure
    // that follows doesn't clear it either.
    flow.check_updates(true, t0);
    flow.check_result(CheckOutcome(fail("Не удалось проверить обновления: сервер ответил кодом HTTP 503")), true);
    EXPECT_EQ(effects.pushes.back().status.phase, "check_failed");
    ASSERT_TRUE(flow.available);
    flow.install_update();
    ASSERT_EQ(effects.installs, std::vector<std::string>{"0.3.0"});
    EXPECT_FALSE(flow.install_finished(fail("Не удалось скачать обновление: сервер ответил кодом HTTP 404")));
    EXPECT_EQ(effects.pushes.back().status.phase, "error");
}

TEST_F(UpdateFlowTest, AVersionOpensTheDialogOnceAndANewerOneAgain) {
    ready_page();
    find("0.3.0");
    EXPECT_TRUE(effects.pushes.back().show);
    EXPECT_EQ(effects.pushes.back().status.phase, "available");
    EXPECT_EQ(effects.pushes.back().status.message, "Новая версия готова к установке.");
    EXPECT_EQ(effects.pushes.back().status.total, 48213000u);
    // The result is still pushed, so the page's record stays current; only the show flag is
    // withheld, because this version equals last_announced_version.
    find("0.3.0");
    EXPECT_FALSE(effects.pushes.back().show);
    find("0.3.1");
    EXPECT_TRUE(effects.pushes.back().show);
    // Asked for, the same version opens it again.
    find("0.3.1", true);
    EXPECT_TRUE(effects.pushes.back().show);
}

TEST_F(UpdateFlowTest, NothingNewerShowsOnlyWhenAsked) {
    ready_page();
    flow.check_result(CheckOutcome(std::optional<updater::VerifiedUpdate>()), false);
    EXPECT_FALSE(effects.pushes.back().show);
    EXPECT_EQ(effects.pushes.back().status.phase, "current");
    // The number in this text comes from running_version(), so the literal has to match what that
    // returns in the test build.
    EXPECT_EQ(effects.pushes.back().status.message, "У тебя Quillmoor 0.2.12. Новых обновлений пока нет.");
    flow.check_result(CheckOutcome(std::optional<updater::VerifiedUpdate>()), true);
    EXPECT_TRUE(effects.pushes.back().show);
}

// Before the page is ready, each push carries show = false and the wish is kept in show_pending.
// desktop_ready then spends that wish and records 0.3.0 as announced, so the second desktop_ready
// finds neither a wish nor a new version.
TEST_F(UpdateFlowTest, AResultBeforeThePageIsReadyOpensAtDesktopReady) {
    flow.check_updates(true, t0);
    EXPECT_FALSE(effects.pushes.back().show);
    find("0.3.0", true);
    EXPECT_FALSE(effects.pushes.back().show);
    ready_page();
    EXPECT_TRUE(effects.pushes.back().show);
    EXPECT_EQ(effects.pushes.back().status.phase, "available");
    // Navigating away and back does not reopen it for the same version.
    flow.page_left();
    ready_page();
    EXPECT_FALSE(effects.pushes.back().show);
}

// No wish is pending here. The dialog opens because a result that comes before the page is ready
// doesn't mark its version as announced, so at desktop_ready 0.3.0 still counts as new.
TEST_F(UpdateFlowTest, BackgroundFindBeforeReadyIsAnnouncedAtDesktopReady) {
    flow.check_updates(false, t0);
    find("0.3.0");
    EXPECT_FALSE(effects.pushes.back().show);
    ready_page();
    EXPECT_TRUE(effects.pushes.back().show);
}

TEST_F(UpdateFlowTest, StartupNoticeShowsInItsOwnPhaseOnce) {
    flow.desktop_ready(std::string("Файл настроек повреждён: строка 1, столбец 1: текст оборвался Использован "
                                   "стандартный сервер; адрес можно изменить кнопкой «Сервер»."));
    EXPECT_TRUE(effects.pushes.back().show);
    EXPECT_EQ(effects.pushes.back().status.phase, "notice");
    EXPECT_TRUE(flow.notice.page_ready);
}

TEST_F(UpdateFlowTest, InstallNeedsAnAvailableUpdateAndNoRunningCheck) {
    ready_page();
    flow.install_update();
    EXPECT_TRUE(effects.installs.empty());
    find("0.3.0");
    // The offer from the background find still stands, so the refusal below is due to the running
    // check alone.
    flow.check_updates(true, t0);
    flow.install_update();
    EXPECT_TRUE(effects.installs.empty());
    find("0.3.0", true);

    flow.install_update();
    ASSERT_EQ(effects.installs, std::vector<std::string>{"0.3.0"});
    EXPECT_EQ(effects.pushes.back().status.phase, "downloading");
    EXPECT_EQ(effects.pushes.back().status.message, "Скачиваем и проверяем новую версию…");
    EXPECT_EQ(effects.pushes.back().status.total, 48213000u);
    // Busy: checks and a second install are refused.
    flow.check_updates(true, t0 + seconds(100));
    flow.install_update();
    EXPECT_EQ(effects.checks.size(), 1u);
    EXPECT_EQ(effects.installs.size(), 1u);

    // Megabytes are cut by integer division: 1500000 gives 1 and 2999999 gives 2, not 3.
    flow.download_progress(1500000, 2999999);
    EXPECT_EQ(effects.pushes.back().status.message, "Скачано 1 из 2 МБ");
    EXPECT_EQ(effects.pushes.back().status.phase, "downloading");
    flow.installing_started();
    EXPECT_EQ(effects.pushes.back().status.phase, "installing");
    EXPECT_EQ(effects.pushes.back().status.message, "Файл проверен. Подготавливаем перезапуск…");

    // A failed install keeps the update so the button works again.
    EXPECT_FALSE(flow.install_finished(fail("Не удалось подготовить установку.")));
    EXPECT_EQ(effects.pushes.back().status.phase, "error");
    EXPECT_TRUE(effects.pushes.back().show);
    // A failure replaces only the phase and the message; the byte counts stay as the last progress
    // left them.
    EXPECT_EQ(effects.pushes.back().status.downloaded, 1500000u);
    EXPECT_FALSE(flow.installing);
    flow.install_update();
    EXPECT_EQ(effects.installs.size(), 2u);
    // An empty Result means success. The flow returns true at once and leaves installing set,
    // since the loop is to end.
    EXPECT_TRUE(flow.install_finished({}));
}

// «Отменить» stops the download only, and brings back the offer.
TEST_F(UpdateFlowTest, CancelDuringTheDownloadReturnsToTheOffer) {
    ready_page();
    find("0.3.0", true);
    flow.cancel_update();  // nothing to cancel yet
    EXPECT_EQ(effects.cancels, 0);
    flow.install_update();
    flow.download_progress(1500000, 48213000);
    flow.cancel_update();
    EXPECT_EQ(effects.cancels, 1);
    EXPECT_EQ(effects.pushes.back().status.phase, "downloading");
    EXPECT_EQ(effects.pushes.back().status.message, "Отменяем загрузку…");
    flow.cancel_update();  // pressed twice
    // Dropped before it reaches the status; otherwise its text would replace the cancelling
    // message.
    flow.download_progress(3000000, 48213000);  // in flight before the worker stopped
    EXPECT_EQ(effects.cancels, 1);
    EXPECT_EQ(effects.pushes.back().status.message, "Отменяем загрузку…");

    EXPECT_FALSE(flow.install_finished(fail("Загрузка обновления отменена.")));
    // Refers into the recorder's vector, so it may only be read until the next push, which can
    // move the elements.
    const Push& back = effects.pushes.back();
    EXPECT_TRUE(back.show);
    EXPECT_EQ(back.status.phase, "available");
    EXPECT_EQ(back.status.version, "0.3.0");
    EXPECT_EQ(back.status.message, "Новая версия готова к установке.");
    EXPECT_EQ(back.status.downloaded, 0u);
    EXPECT_EQ(back.status.total, 48213000u);
    EXPECT_FALSE(flow.installing);
    // The offer works again, and a later failure is shown as one.
    flow.install_update();
    EXPECT_EQ(effects.installs.size(), 2u);
    EXPECT_FALSE(flow.install_finished(fail("Не удалось скачать обновление: сервер ответил кодом HTTP 404")));
    EXPECT_EQ(effects.pushes.back().status.phase, "error");
}

TEST_F(UpdateFlowTest, ACancelThatComesAfterTheDownloadLetsTheInstallGoOn) {
    ready_page();
    find("0.3.0", true);
    flow.install_update();
    flow.cancel_update();
    // Clears cancelling, so the later failure is reported as an error rather than taken for the
    // requested stop. The second cancel is refused because the phase is no longer "downloading".
    flow.installing_started();  // the worker had already checked the file
    EXPECT_EQ(effects.pushes.back().status.phase, "installing");
    flow.cancel_update();
    EXPECT_EQ(effects.cancels, 1);
    EXPECT_FALSE(flow.install_finished(fail("Помощник обновления завершился до установки.")));
    EXPECT_EQ(effects.pushes.back().status.phase, "error");
    EXPECT_EQ(effects.pushes.back().status.message, "Помощник обновления завершился до установки.");
}

// The early request is answered with show = false and leaves a wish that desktop_ready spends. The
// background call then returns silently, so the last push examined is the one from the second
// interactive request.
TEST_F(UpdateFlowTest, APackageManagedCopyStartsNoCheckAndSaysWhyWhenAsked) {
    flow.package_managed = true;
    // Before the page is ready: the answer waits for it.
    flow.check_updates(true, t0);
    ready_page();
    flow.check_updates(false, t0 + seconds(100));
    flow.check_updates(true, t0 + seconds(200));
    EXPECT_TRUE(effects.checks.empty());
    ASSERT_FALSE(effects.pushes.empty());
    const Push& last = effects.pushes.back();
    EXPECT_TRUE(last.show);
    EXPECT_EQ(last.status.phase, "idle");
    EXPECT_EQ(last.status.message, updater::kPackageManagedMessage);
    EXPECT_TRUE(flow.notice.page_ready);
    // Nothing can be installed either.
    flow.install_update();
    EXPECT_TRUE(effects.installs.empty());
}

}  // namespace
}  // namespace quillmoor::app
