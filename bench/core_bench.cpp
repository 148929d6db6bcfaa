// Figures of the core's hot paths, one "name: value unit" line each. Every figure
// is the median of seven rounds of many calls, so a stray scheduling hiccup does
// not move it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/page_messages.hpp"
#include "desktop/assets.hpp"
#include "desktop/local_host.hpp"
#include "settings/settings.hpp"

namespace {

// Returns nanoseconds per call. The clock is read only around a whole batch, so its cost is spread
// over `calls`, while the loop and whatever the callable does besides the measured work stay in
// the figure. `calls` must be above zero, because it is the divisor.
template <typename Work>
double median_ns_per_call(int calls, Work&& work) {
    std::vector<double> rounds;
    for (int round = 0; round < 7; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) work();
        auto elapsed = std::chrono::steady_clock::now() - start;
        rounds.push_back(std::chrono::duration<double, std::nano>(elapsed).count() / calls);
    }
    // Seven sorted rounds put the median at index 7 / 2 = 3, with three rounds on either side.
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

// Keeps the optimiser from dropping the work.
volatile std::size_t sink_bytes = 0;

// Accepts and counts events without acting on them, so the message figure holds no cost of a real
// receiver.
struct NullSink : quillmoor::app::EventSink {
    int posted = 0;
    bool post(quillmoor::app::ShellEvent) override {
        ++posted;
        return true;
    }
};

}  // namespace

int main() {
    using namespace quillmoor;
    settings::CurrentServerAddress address("https://voice.example.com:8443");

    std::string asset_url = "qmapp://localhost/index.html";
    auto assets = desktop::embedded_assets();
    // There is no break, so the last matching script wins; with no match the URL stays at
    // index.html.
    for (const auto& asset : assets)
        if (asset.path.starts_with("assets/") && asset.path.ends_with(".js")) asset_url = "qmapp://localhost/" + std::string(asset.path);
    double asset = median_ns_per_call(200000, [&] {
        auto response = desktop::handle_local_request({"GET", asset_url}, address);
        // The sum is written out because C++20 deprecates compound assignment to a volatile.
        sink_bytes = sink_bytes + response.body_bytes().size();
    });
    std::printf("local_asset_request: %.3f us (%s, %zu embedded files)\n", asset / 1000, asset_url.c_str(), assets.size());

    double page = median_ns_per_call(20000, [&] {
        auto response = desktop::handle_local_request({"GET", "https://qmapp.localhost/settings"}, address);
        sink_bytes = sink_bytes + response.body_bytes().size();
    });
    std::printf("settings_page_request: %.3f us\n", page / 1000);

    NullSink events;
    double message = median_ns_per_call(200000, [&] {
        app::handle_page_message("https://qmapp.localhost/", R"({"action":"check_updates_background"})", events);
    });
    std::printf("handle_page_message: %.3f us\n", message / 1000);

    double normalize = median_ns_per_call(200000, [&] {
        // The input carries outer spaces, capitals and a path, so it is not already in normal
        // form.
        auto origin = settings::normalize_server_address("  https://Voice.Example.com:8443/rooms  ");
        sink_bytes = sink_bytes + (origin ? origin->size() : 0);
    });
    std::printf("normalize_server_address: %.3f us\n", normalize / 1000);
    // A run in which no event was posted exits with 1, since the message figure would then have
    // timed calls that delivered nothing.
    return events.posted > 0 ? 0 : 1;
}
