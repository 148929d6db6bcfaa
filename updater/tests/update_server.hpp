// Runs the loopback HTTPS update server fixture (tests/fixtures/update-server) as a
// child process and talks to it over its standard input and output.
#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

#include "common/json.hpp"

namespace quillmoor::updater::testing {

class UpdateServer {
public:
    // Starts the server with its certificates in `dir`; throws std::runtime_error when
    // it cannot start (test code only).
    explicit UpdateServer(const std::filesystem::path& dir);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    const std::string& origin() const { return origin_; }
    const std::string& ca_file() const { return ca_file_; }

    // Sends one command and returns the reply.
    json::Value command(const json::Value& request);
    void route(const std::string& path, const json::Value& answer);
    void reset();

private:
    std::string read_line();

    pid_t pid_ = -1;
    int to_server_ = -1;
    int from_server_ = -1;
    std::string pending_;
    std::string origin_;
    std::string ca_file_;
};

}  // namespace quillmoor::updater::testing
