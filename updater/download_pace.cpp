/*
 * Judges a download's pace from the times and byte counts passed in, without reading a clock
 * itself. The constructor fixes the overall limit once from the declared size and starts both the
 * total time and the first window at the same moment. Each later check tests the overall limit
 * first, then the current window once it has run its length, and a passed window becomes the base
 * for the next.
 */
#include "updater/download_pace.hpp"

#include <algorithm>
#include <string>

namespace quillmoor::updater {
namespace {

using std::chrono::milliseconds;

std::chrono::milliseconds limit_for(const PaceLimits& limits, std::uint64_t size) {
    // A configured rate of zero would otherwise divide by zero below.
    const std::uint64_t rate = std::max<std::uint64_t>(limits.overall_bytes_per_second, 1);
    // Saturates instead of overflowing for absurd sizes; the floor still ends those.
    const std::uint64_t cap = static_cast<std::uint64_t>(milliseconds::max().count() / 2);
    std::uint64_t whole_ms = 0;
    if (__builtin_mul_overflow(size / rate, std::uint64_t{1000}, &whole_ms)) whole_ms = cap;
    // Whole seconds and remainder are scaled separately to keep milliseconds: 25,000,000 bytes at
    // 8192 give 3,051,000 + 757 ms.
    const std::uint64_t for_size = std::min(whole_ms + size % rate * 1000 / rate, cap);
    return limits.overall_base + milliseconds(static_cast<milliseconds::rep>(for_size));
}

// "30 секунд", "1 минуту"...: the window is a whole number of seconds in practice.
std::string seconds_text(milliseconds duration) {
    const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    const long long last = seconds % 10, last_two = seconds % 100;
    const char* word = "секунд";
    // 21 takes this form, but 11 keeps the default.
    if (last == 1 && last_two != 11) word = "секунду";
    else if (last >= 2 && last <= 4 && (last_two < 12 || last_two > 14)) word = "секунды";
    return std::to_string(seconds) + " " + word;
}

std::string minutes_text(milliseconds duration) {
    // Rounds up, so 61,000 ms reads as 2 minutes.
    const auto minutes = std::max<long long>(1, (duration.count() + 59'999) / 60'000);
    return std::to_string(minutes) + " мин";
}

}  // namespace

DownloadPace::DownloadPace(const PaceLimits& limits, std::uint64_t size, Clock::time_point start)
    : limits_(limits), overall_limit_(limit_for(limits, size)), start_(start), window_start_(start) {}

Result<void> DownloadPace::check(Clock::time_point now, std::uint64_t received) {
    if (now - start_ >= overall_limit_) {
        return fail("сервер обновлений слишком медленный, обновление не скачалось за " + minutes_text(overall_limit_) + ".");
    }
    // Whole windows one after another: each must bring the floor's rate on average.
    if (now - window_start_ < limits_.floor_window) return {};
    const auto window_ms = static_cast<std::uint64_t>(limits_.floor_window.count());
    // With the defaults, 1024 * 30,000 / 1000 = 30,720 bytes per window.
    const std::uint64_t needed = limits_.floor_bytes_per_second * window_ms / 1000;
    // The subtraction is unsigned, so the received count must never go down between calls.
    if (received - window_received_ < needed) {
        const std::uint64_t kib = std::max<std::uint64_t>(1, limits_.floor_bytes_per_second / 1024);
        return fail("сервер обновлений передаёт данные слишком медленно: меньше " + std::to_string(kib) + " КБ/с в среднем за " +
                    seconds_text(limits_.floor_window) + ".");
    }
    window_start_ = now;
    window_received_ = received;
    return {};
}

}  // namespace quillmoor::updater
