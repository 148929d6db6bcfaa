// How slow a release download may be before it is given up: a floor on the rate,
// averaged over a window, and a limit on the whole download that grows with the
// release's declared size. Only arithmetic on times and byte counts; the download
// feeds it.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.hpp"

namespace quillmoor::updater {

struct PaceLimits {
    // A line that cannot bring 1 KiB a second for half a minute is not going to bring
    // tens of megabytes; any real connection, even a poor mobile one, does far more.
    std::uint64_t floor_bytes_per_second = 1024;
    std::chrono::milliseconds floor_window{30'000};
    // The whole download: a fixed allowance plus the size at 8 KiB/s (64 kbit/s, less
    // than a voice call of this program needs), so a 25 MB release has about 56 minutes.
    std::chrono::milliseconds overall_base{300'000};
    std::uint64_t overall_bytes_per_second = 8192;
};

class DownloadPace {
public:
    using Clock = std::chrono::steady_clock;

    DownloadPace(const PaceLimits& limits, std::uint64_t size, Clock::time_point start);

    // Called with the bytes received so far, whenever the download looks at the clock.
    // Failure: why the download is given up, ready to follow "Загрузка обновления
    // прервалась: ".
    [[nodiscard]] Result<void> check(Clock::time_point now, std::uint64_t received);

    // The longest the whole download may take for this size.
    std::chrono::milliseconds overall_limit() const { return overall_limit_; }

private:
    PaceLimits limits_;
    std::chrono::milliseconds overall_limit_;
    Clock::time_point start_;
    Clock::time_point window_start_;
    std::uint64_t window_received_ = 0;  // received when the window began
};

}  // namespace quillmoor::updater
