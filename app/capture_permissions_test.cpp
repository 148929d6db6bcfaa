// The capture permission decisions: one prompt per origin and device, answers
// remembered for the run (the screen's never), withdrawn requests, and origins that may never capture.
#include "app/capture_permissions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_env.hpp"

namespace quillmoor::app {
namespace {

// The class does not inspect this text; whether an origin is local comes in as the last argument
// of request().
constexpr char kLocal[] = "qmapp://localhost";
// The feature numbers only tell the requests apart here. What is asked for comes from the device
// list passed beside them.
const CaptureRequest kMicrophone{kLocal, 1};
const CaptureRequest kCamera{kLocal, 2};
const CaptureRequest kBoth{kLocal, 3};

using Answers = std::vector<std::pair<CaptureRequest, bool>>;

// Follows one device from the first prompt to a remembered grant, with a second request joining
// halfway.
TEST(CapturePermissions, AsksOnceAndRemembersTheAnswerForTheRun) {
    CapturePermissions permissions;
    auto asked = permissions.request(kMicrophone, {Capture::Microphone}, true);
    // An ASSERT, because open[0] is read next and must exist.
    ASSERT_EQ(asked.open.size(), 1u);
    EXPECT_EQ(asked.open[0].captures, std::vector<Capture>{Capture::Microphone});
    EXPECT_TRUE(asked.answers.empty());

    // A second request while the prompt is open waits for the same prompt.
    auto again = permissions.request(kMicrophone, {Capture::Microphone}, true);
    EXPECT_TRUE(again.open.empty());
    EXPECT_TRUE(again.answers.empty());

    auto answered = permissions.answered(asked.open[0].id, true);
    // The two requests are equal but were queued separately, so the single click yields two
    // answers.
    EXPECT_EQ(answered.answers, (Answers{{kMicrophone, true}, {kMicrophone, true}}));

    auto later = permissions.request(kMicrophone, {Capture::Microphone}, true);
    EXPECT_TRUE(later.open.empty());
    // The stored grant lets settle() answer within request() itself, so no prompt is involved.
    EXPECT_EQ(later.answers, (Answers{{kMicrophone, true}}));
    // Another origin is asked on its own.
    EXPECT_EQ(permissions.request({"qmapp://other", 1}, {Capture::Microphone}, true).open.size(), 1u);
}

// Covers a request for two devices when nothing is decided, when one is refused and when one is
// granted.
TEST(CapturePermissions, MicrophoneAndCameraTogetherNeedBoth) {
    CapturePermissions permissions;
    // Both at once: one prompt naming both; refusing refuses the request.
    auto asked = permissions.request(kBoth, {Capture::Microphone, Capture::Camera}, true);
    ASSERT_EQ(asked.open.size(), 1u);
    EXPECT_EQ(asked.open[0].captures, (std::vector<Capture>{Capture::Microphone, Capture::Camera}));
    // One click decides every device of the prompt, yet the request gets a single answer.
    EXPECT_EQ(permissions.answered(asked.open[0].id, false).answers, (Answers{{kBoth, false}}));

    // The camera refused before: a request for both is refused at once, without
    // asking for the microphone; the microphone alone is still asked for.
    CapturePermissions other;
    const auto camera = other.request(kCamera, {Capture::Camera}, true);
    // Stores a refusal for the camera only, which is what the next two requests are measured
    // against.
    other.answered(camera.open[0].id, false);
    const auto both = other.request(kBoth, {Capture::Microphone, Capture::Camera}, true);
    EXPECT_TRUE(both.open.empty());
    // The stored camera refusal ends the request before it is queued, so the undecided microphone
    // opens no prompt.
    EXPECT_EQ(both.answers, (Answers{{kBoth, false}}));
    const auto microphone = other.request(kMicrophone, {Capture::Microphone}, true);
    ASSERT_EQ(microphone.open.size(), 1u);
    EXPECT_EQ(other.answered(microphone.open[0].id, true).answers, (Answers{{kMicrophone, true}}));

    // The microphone granted before: a request for both asks for the camera only.
    const auto granted_first = other.request({"qmapp://b", 1}, {Capture::Microphone}, true);
    // A separate origin is used because the camera is already refused to kLocal in this object,
    // which would refuse the pair at once.
    other.answered(granted_first.open[0].id, true);
    const auto rest = other.request({"qmapp://b", 3}, {Capture::Microphone, Capture::Camera}, true);
    ASSERT_EQ(rest.open.size(), 1u);
    // The microphone is already in decided_, so it is left out of the new prompt.
    EXPECT_EQ(rest.open[0].captures, std::vector<Capture>{Capture::Camera});
}

// Withdrawal takes back the question without storing an answer, and a prompt lives as long as some
// request needs it.
TEST(CapturePermissions, AWithdrawnRequestClosesItsPromptWithoutADecision) {
    CapturePermissions permissions;
    const auto asked = permissions.request(kMicrophone, {Capture::Microphone}, true);
    const auto withdrawn = permissions.withdraw(kMicrophone);
    EXPECT_EQ(withdrawn.close, std::vector<int>{asked.open[0].id});
    // The request has left waiting_, so there is nothing to answer; only the prompt's id is
    // reported.
    EXPECT_TRUE(withdrawn.answers.empty());
    // A late click on the closed prompt changes nothing; the next request asks again.
    EXPECT_TRUE(permissions.answered(asked.open[0].id, true).answers.empty());
    // This request is left pending on purpose: its prompt is the one that withdraw_all() closes
    // below.
    EXPECT_EQ(permissions.request(kMicrophone, {Capture::Microphone}, true).open.size(), 1u);

    // The page leaving withdraws everything it waited for.
    const auto left = permissions.withdraw_all();
    EXPECT_EQ(left.close.size(), 1u);
    // A prompt still needed by another request stays open.
    CapturePermissions shared;
    const auto both = shared.request(kBoth, {Capture::Microphone, Capture::Camera}, true);
    // Opens nothing of its own, as the open prompt already covers the microphone for this origin.
    shared.request(kMicrophone, {Capture::Microphone}, true);
    EXPECT_TRUE(shared.withdraw(kBoth).close.empty());
    // kBoth is gone, so the click on its former prompt answers only the microphone request that
    // shared it.
    EXPECT_EQ(shared.answered(both.open[0].id, true).answers, (Answers{{kMicrophone, true}}));
}

// The refusal in the middle matters: had it been remembered, the third round would be refused
// without a prompt.
TEST(CapturePermissions, TheScreenIsAskedForAtEveryShare) {
    CapturePermissions permissions;
    const CaptureRequest screen{kLocal, 7};
    for (const bool granted : {true, false, true}) {
        SCOPED_TRACE(granted);
        const auto asked = permissions.request(screen, {Capture::Screen}, true);
        ASSERT_EQ(asked.open.size(), 1u);
        EXPECT_TRUE(asked.answers.empty());
        // A second share asked for while the prompt is open waits for the same answer.
        EXPECT_TRUE(permissions.request(screen, {Capture::Screen}, true).open.empty());
        // Both shares queued in this round are answered before the screen's decision is erased, so
        // the next round starts undecided.
        EXPECT_EQ(permissions.answered(asked.open[0].id, granted).answers, (Answers{{screen, granted}, {screen, granted}}));
    }
    // The microphone's answer is still kept beside it.
    const auto microphone = permissions.request(kMicrophone, {Capture::Microphone}, true);
    permissions.answered(microphone.open[0].id, true);
    EXPECT_EQ(permissions.request(kMicrophone, {Capture::Microphone}, true).answers, (Answers{{kMicrophone, true}}));
}

// Takes the decisions through their text form into a second object, as a restart would.
TEST(CapturePermissions, MicrophoneAndCameraAnswersAreKeptForLaterRunsUntilForgotten) {
    CapturePermissions first;
    const auto both = first.request(kBoth, {Capture::Microphone, Capture::Camera}, true);
    first.answered(both.open[0].id, true);
    const auto screen = first.request({kLocal, 7}, {Capture::Screen}, true);
    first.answered(screen.open[0].id, true);
    const std::string kept = capture_decisions_text(first.lasting());
    // Compares the exact text, so field order, compact form and the microphone coming first are
    // all fixed here. The screen was granted too but must not appear.
    EXPECT_EQ(kept, R"({"decisions":[{"origin":"qmapp://localhost","capture":"microphone","granted":true},)"
                    R"({"origin":"qmapp://localhost","capture":"camera","granted":true}]})");

    // The next run asks for neither, and still asks for the screen.
    CapturePermissions next;
    next.restore(capture_decisions_from_text(kept));
    // Answered within the call from the restored decisions alone, with no prompt in between.
    EXPECT_EQ(next.request(kBoth, {Capture::Microphone, Capture::Camera}, true).answers, (Answers{{kBoth, true}}));
    EXPECT_EQ(next.request({kLocal, 7}, {Capture::Screen}, true).open.size(), 1u);

    // Forgotten: asked again.
    next.forget();
    // Nothing is left to keep either, so saving after this would write an empty list.
    EXPECT_TRUE(next.lasting().empty());
    EXPECT_EQ(next.request(kMicrophone, {Capture::Microphone}, true).open.size(), 1u);
}

TEST(CapturePermissions, KeptDecisionsAreReadStrictly) {
    // In the second case an unsupported device, a missing field, a string for a boolean and a bare
    // number are each dropped, and the fifth entry survives. The later cases have a wrong outer
    // shape or do not parse, and give nothing.
    const std::pair<const char*, std::vector<CaptureDecision>> cases[] = {
        {R"({"decisions":[{"origin":"qmapp://localhost","capture":"camera","granted":false}]})",
         {{"qmapp://localhost", Capture::Camera, false}}},
        {R"({"decisions":[{"origin":"o","capture":"screen","granted":true},{"origin":"o","capture":"camera"},)"
         R"({"origin":"o","capture":"microphone","granted":"yes"},7,{"origin":"o","capture":"microphone","granted":true}]})",
         {{"o", Capture::Microphone, true}}},
        {R"({"decisions":{}})", {}},
        {R"([])", {}},
        {"{", {}},
        {"", {}},
    };
    for (const auto& [text, decisions] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(capture_decisions_from_text(text), decisions);
    }
}

// The whole sentence is compared, so the case endings of the device names and the joining word are
// checked with it.
TEST(CapturePermissions, PromptsNameTheProgramAndEveryDevice) {
    EXPECT_EQ(capture_prompt_text({Capture::Microphone}), "Разрешить Quillmoor доступ к микрофону?");
    EXPECT_EQ(capture_prompt_text({Capture::Camera}), "Разрешить Quillmoor доступ к камере?");
    EXPECT_EQ(capture_prompt_text({Capture::Microphone, Capture::Camera}),
              "Разрешить Quillmoor доступ к микрофону и камере?");
    EXPECT_EQ(capture_prompt_text({Capture::Screen}), "Разрешить Quillmoor доступ к экрану?");
}

// Each refusal must come back in the effects of request() itself, with no prompt to wait for.
TEST(CapturePermissions, RefusedWithoutAPrompt) {
    struct Case {
        const char* name;
        std::vector<Capture> captures;
        bool local;
    };
    const Case cases[] = {
        {"a capture from another origin", {Capture::Microphone}, false},
        {"the screen from another origin", {Capture::Screen}, false},
        {"a feature that is not a capture", {}, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new object for each case, so that no state carries over from the one before.
        CapturePermissions permissions;
        // The third case passes local as true even with this origin, so its refusal comes from the
        // empty device list alone.
        const CaptureRequest request{"https://example.com", 1};
        const auto effects = permissions.request(request, test.captures, test.local);
        EXPECT_TRUE(effects.open.empty());
        EXPECT_EQ(effects.answers, (Answers{{request, false}}));
    }
}

// Walks one file through missing, written, damaged and removed.
TEST(CapturePermissions, TheDecisionsFileRoundTripsAndADamagedOneIsNone) {
    testing_support::TempFolder dir;
    const auto file = dir.path() / "capture-decisions.json";
    // Nothing has been written yet, so this is the missing file.
    EXPECT_TRUE(load_capture_decisions(file).empty());
    const std::vector<CaptureDecision> kept = {{"https://qmapp.localhost", Capture::Microphone, true},
                                               {"https://qmapp.localhost", Capture::Camera, false}};
    keep_capture_decisions(file, kept);
    // Loading keeps the order of the file, so the lists can be compared whole, the refusal
    // included.
    EXPECT_EQ(load_capture_decisions(file), kept);
    // The temporary file must have been moved into place, not left beside the real one.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "capture-decisions.json.tmp"));
    { std::ofstream(file, std::ios::trunc) << "{\"decisions\":"; }
    // The block above has closed its stream, so the cut-off text is on disk by now; it does not
    // parse and counts as no decisions.
    EXPECT_TRUE(load_capture_decisions(file).empty());
    forget_capture_decisions_file(file);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace quillmoor::app
