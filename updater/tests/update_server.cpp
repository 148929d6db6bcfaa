#include "update_server.hpp"

#include <csignal>
#include <fcntl.h>
#include <stdexcept>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillmoor::updater::testing {

UpdateServer::UpdateServer(const std::filesystem::path& dir) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const std::string dir_text = dir.string();
    const char* argv[] = {QM_NODE_PATH, QM_UPDATE_SERVER_SCRIPT, "--dir", dir_text.c_str(), nullptr};
    const int spawned = ::posix_spawn(&pid_, QM_NODE_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_server_ = in_pipe[1];
    from_server_ = out_pipe[0];
    if (spawned != 0) throw std::runtime_error("cannot start node");
    const auto ready = json::parse_strict(read_line());
    if (!ready) throw std::runtime_error("update server did not start: " + ready.error());
    origin_ = (*ready)["origin"].get<std::string>();
    ca_file_ = (*ready)["ca"].get<std::string>();
}

UpdateServer::~UpdateServer() {
    if (to_server_ >= 0) ::close(to_server_);  // end of input ends the server
    if (from_server_ >= 0) ::close(from_server_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string UpdateServer::read_line() {
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd wait{from_server_, POLLIN, 0};
        if (::poll(&wait, 1, 30'000) <= 0) throw std::runtime_error("update server does not answer");
        char buffer[4096];
        const ssize_t count = ::read(from_server_, buffer, sizeof buffer);
        if (count <= 0) throw std::runtime_error("update server ended");
        pending_.append(buffer, static_cast<std::size_t>(count));
    }
}

json::Value UpdateServer::command(const json::Value& request) {
    const std::string line = json::write_compact(request) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(to_server_, rest.data(), rest.size());
        if (written <= 0) throw std::runtime_error("cannot write to update server");
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    auto reply = json::parse_strict(read_line());
    if (!reply) throw std::runtime_error("bad reply: " + reply.error());
    if (reply->contains("error")) throw std::runtime_error("update server: " + (*reply)["error"].get<std::string>());
    return std::move(reply).value();
}

void UpdateServer::route(const std::string& path, const json::Value& answer) {
    command(json::Value{{"cmd", "route"}, {"path", path}, {"answer", answer}});
}

void UpdateServer::reset() { command(json::Value{{"cmd", "reset"}}); }

}  // namespace quillmoor::updater::testing
