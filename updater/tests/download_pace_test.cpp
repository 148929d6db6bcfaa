// When a release download is given up as too slow, ticked once a second as the
// download's transfer does.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "updater/download_pace.hpp"

namespace quillmoor::updater {
namespace {

using namespace std::chrono_literals;
using Clock = DownloadPace::Clock;

struct Given {
    std::chrono::seconds at;
    std::string message;
};

// Runs the download second by second; `bytes_in_second(n)` is what arrives in second n.
std::optional<Given> run(std::uint64_t size, const std::function<std::uint64_t(long)>& bytes_in_second,
                         std::chrono::seconds horizon) {
    const Clock::time_point start{};
    DownloadPace pace(PaceLimits{}, size, start);
    std::uint64_t received = 0;
    for (long second = 1; second <= horizon.count(); ++second) {
        received += bytes_in_second(second);
        if (received >= size) return std::nullopt;
        if (auto going = pace.check(start + std::chrono::seconds(second), received); !going) {
            return Given{std::chrono::seconds(second), going.error()};
        }
    }
    return std::nullopt;
}

constexpr std::uint64_t kRelease = 25'000'000;
const std::string kTooSlow = "сервер обновлений передаёт данные слишком медленно: меньше 1 КБ/с в среднем за 30 секунд.";

struct PaceCase {
    std::string name;
    std::function<std::uint64_t(long)> bytes_in_second;
    std::optional<std::chrono::seconds> given_up_at;
    std::string message;
};

class Pace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(Pace, GivesUpOnlyOnARealStall) {
    const auto& c = GetParam();
    const auto outcome = run(kRelease, c.bytes_in_second, 4h);
    if (!c.given_up_at) {
        EXPECT_EQ(outcome, std::nullopt) << outcome->at.count() << " s: " << outcome->message;
        return;
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->at, *c.given_up_at);
    EXPECT_EQ(outcome->message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, Pace,
    ::testing::Values(
        // Two bytes a second would take months; it ends after the first window.
        PaceCase{"Trickle", [](long) { return 2u; }, 30s, kTooSlow},
        // Exactly the floor is enough for the floor; the whole download then needs
        // 6.8 hours, so the overall limit ends it.
        PaceCase{"AtTheFloor", [](long) { return 1024u; }, 3352s,
                 "сервер обновлений слишком медленный, обновление не скачалось за 56 мин."},
        // Fast at first, then silent: each window is judged on its own.
        PaceCase{"FastThenSilent", [](long s) { return s <= 10 ? 1'000'000u : 0u; }, 60s, kTooSlow},
        // Bursts every 20 s with silence between them average well above the floor.
        PaceCase{"Bursty", [](long s) { return s % 20 == 0 ? 1'000'000u : 0u; }, std::nullopt, ""},
        // A slow but real line (16 KiB/s, 26 minutes for 25 MB) finishes.
        PaceCase{"SlowLine", [](long) { return 16384u; }, std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST(Pace, OverallLimitGrowsWithTheSize) {
    const Clock::time_point start{};
    EXPECT_EQ(DownloadPace(PaceLimits{}, 0, start).overall_limit(), 300s);
    EXPECT_EQ(DownloadPace(PaceLimits{}, 8192 * 600, start).overall_limit(), 900s);
    // A size no server could declare truthfully does not overflow the limit.
    EXPECT_GT(DownloadPace(PaceLimits{}, UINT64_MAX, start).overall_limit(), 24h);
}

}  // namespace
}  // namespace quillmoor::updater
