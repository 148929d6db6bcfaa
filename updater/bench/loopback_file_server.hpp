// A minimal loopback HTTPS server for the download benchmark: serves one file for
// one path, fast enough that the figure measures the client rather than the server.
// Runs on its own thread; listens on 127.0.0.1 on a free port.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace quillmoor::updater::bench {

class LoopbackFileServer {
public:
    // `cert_file` and `key_file` are the server's PEM certificate (for IP 127.0.0.1)
    // and key; `url_path` is the one path answered with the file, every other path
    // gets 404. Throws std::runtime_error when it cannot start.
    LoopbackFileServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                       std::string url_path, const std::filesystem::path& file);
    ~LoopbackFileServer();
    LoopbackFileServer(const LoopbackFileServer&) = delete;
    LoopbackFileServer& operator=(const LoopbackFileServer&) = delete;

    // "https://127.0.0.1:PORT"
    const std::string& origin() const { return origin_; }
    // Bytes of file body sent so far over all connections.
    std::uint64_t bytes_sent() const { return bytes_sent_.load(); }

private:
    void run();
    void serve(int client);

    void* context_ = nullptr;  // SSL_CTX*
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // a pipe: a byte on it stops the thread
    std::string url_path_;
    std::filesystem::path file_;
    std::string origin_;
    std::atomic<std::uint64_t> bytes_sent_{0};
    std::thread thread_;
};

}  // namespace quillmoor::updater::bench
