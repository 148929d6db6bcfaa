// Updater benchmarks. Prints "name: value unit" lines.
//   updater_bench <scratch folder>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include <sys/resource.h>

#include "../tests/test_signing.hpp"
#include "../tests/update_server.hpp"
#include "loopback_file_server.hpp"
#include "updater/check.hpp"
#include "updater/download.hpp"

namespace fs = std::filesystem;
using namespace quillmoor;
using namespace quillmoor::updater;
using Clock = std::chrono::steady_clock;

namespace {

// This is 268435456 bytes. The value also goes into the signed description as "size", so it must
// stay within kMaxReleaseSize (536870912), and it must be a multiple of 1 MiB because make_file
// writes whole blocks.
constexpr std::uint64_t kBigFile = 256ull << 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ru_maxrss is a high-water mark and on Linux counts KiB. It never falls, so the difference of two
// readings shows only growth beyond the highest point reached before the first one.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One random 1 MiB block is written repeatedly with its first byte changed, which is much cheaper
// than generating every byte. A size that is no multiple of 1 MiB is rounded up to the next block.
void make_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The fixed seed gives the same file content on every run, so the figures of different runs
    // compare.
    std::mt19937_64 generator(42);
    for (auto& c : block) c = static_cast<char>(generator());
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        // The shift turns the offset into the block number: offset 3145728 gives 3. For 256 MiB
        // the numbers run from 0 to 255, so no first byte repeats.
        block[0] = static_cast<char>(written >> 20);  // blocks differ
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: updater_bench <scratch folder>\n");
        return 2;
    }
    const fs::path scratch = argv[1];
    fs::create_directories(scratch);
    const fs::path big = scratch / "release-256m";
    make_file(big, kBigFile);

    // sha256_file on a file in the page cache: best of three.
    std::string digest;
    // Starts far above a real time in seconds, so the first counted run replaces it.
    double best = 1e9;
    for (int run = 0; run < 4; ++run) {
        const auto start = Clock::now();
        auto hashed = sha256_file(big);
        const double elapsed = seconds_since(start);
        if (!hashed) {
            std::fprintf(stderr, "sha256_file: %s\n", hashed.error().c_str());
            return 1;
        }
        digest = *hashed;
        // Run 0 is left out; runs 1 to 3 compete for the best time.
        if (run > 0 && elapsed < best) best = elapsed;  // the first run warms the cache
    }
    // MB here means 10^6 bytes, although the file is measured in MiB: a best time of 0.25 s prints
    // 268435456 / 0.25 / 1e6 = 1073.7 MB/s.
    std::printf("sha256_file_256MiB: %.1f MB/s\n", static_cast<double>(kBigFile) / best / 1e6);

    // verify_update_description on a typical description.
    const testing::TestKeys keys;
    // The members must pass the real checks, since a refused description ends the benchmark with
    // code 1. That is why digest is the true 64-character hash and the origin in "url" equals the
    // one handed to verify_update_description below.
    json::Value payload = json::Value::object();
    payload["version"] = "0.3.0";
    payload["notes"] = "Новая версия\nИсправления звука\nБыстрее подключение к комнате";
    payload["publishedAt"] = "2025-03-01T10:00:00Z";
    payload["url"] = "https://quillmoor.lan/updates/linux/quillmoor-0.3.0";
    payload["sha256"] = digest;
    payload["size"] = kBigFile;
    payload["platform"] = "linux-x86_64";
    const Envelope envelope = keys.envelope(json::write_compact(payload));
    constexpr int kRounds = 2000;
    const auto verify_start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        auto verified = verify_update_description(envelope, keys.public_key, kLinuxUpdatePlatform, "https://quillmoor.lan");
        if (!verified) {
            std::fprintf(stderr, "verify: %s\n", verified.error().c_str());
            return 1;
        }
    }
    // Total time over rounds, in microseconds: 0.2 s for 2000 rounds prints 100.0 us. Each round
    // covers decoding, the signature, JSON parsing and the address check.
    std::printf("verify_update_description: %.1f us\n", seconds_since(verify_start) / kRounds * 1e6);

    // Download of the 256 MiB release from a loopback HTTPS server, hashing included.
    // The Node fixture makes the test CA and the server certificate for 127.0.0.1 and
    // is stopped again; the file itself comes from LoopbackFileServer (C++, OpenSSL),
    // which is fast enough that the figure measures the client.
    const fs::path certificates = scratch / "server";
    // Declared outside the block because the path is still needed for the client settings after
    // the fixture is gone.
    std::string ca_file;
    {
        testing::UpdateServer fixture(certificates);
        ca_file = fixture.ca_file();
    }
    const std::string release_path = "/updates/linux/quillmoor-0.3.0";
    // Must come after the fixture's block, which leaves the certificate and key files in this
    // folder.
    bench::LoopbackFileServer server(certificates / "server.pem", certificates / "server.key", release_path, big);
    ::setenv("LOCALAPPDATA", (scratch / "local").c_str(), 1);
    UpdaterConfig config;
    config.platform = kLinuxUpdatePlatform;
    config.server_origin = server.origin();
    config.running_version = "0.2.12";
    config.verification_key_text = keys.public_key_text();
    config.client.extra_ca_file = ca_file;
    // The port is known only once the server listens, so the address is replaced here. The changed
    // payload then needs a new signature, because the old one covers the earlier bytes.
    payload["url"] = server.origin() + release_path;
    VerifiedUpdate update;
    update.envelope = keys.envelope(json::write_compact(payload));
    // Hashing and verification have already raised the peak, so the growth printed below is what
    // the download adds on top of them.
    const long rss_before = peak_rss_kib();
    const auto download_start = Clock::now();
    auto prepared = download_update(update, nullptr, config);
    const double download_seconds = seconds_since(download_start);
    if (!prepared) {
        std::fprintf(stderr, "download: %s\n", prepared.error().c_str());
        return 1;
    }
    std::printf("download_256MiB: %.1f MB/s\n", static_cast<double>(kBigFile) / download_seconds / 1e6);
    std::printf("download_peak_rss_growth: %ld KiB\n", peak_rss_kib() - rss_before);
    // Drops only the folder LOCALAPPDATA was pointed at; the big file and the certificates stay in
    // the scratch folder.
    fs::remove_all(scratch / "local");
    return 0;
}
