// Test tool: serves the local asset host over plain HTTP on loopback, so browser
// tests load the embedded web client with the host's real answers and headers.
//   local_asset_server [--port N] [--server-url ORIGIN]
// Prints "listening http://127.0.0.1:PORT" once ready. Every request is answered
// as the same path on the local origin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/local_host.hpp"

namespace {

using quillmoor::desktop::handle_local_request;
using quillmoor::settings::CurrentServerAddress;

// Statuses outside the three listed get "Error"; HTTP clients go by the number, so the phrase is
// only for people reading the exchange.
const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Error";
    }
}

// Loops because send() may take only part of the bytes; each pass drops what was sent from the
// front of the view. False means the connection failed midway.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, a browser that closes early would raise SIGPIPE and end the whole
        // process, not just this connection.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Answers one request, then closes `fd`, which it owns. `address` is borrowed and must outlive the
// thread running this.
void serve_connection(int fd, const CurrentServerAddress* address) {
    std::string request;
    char buffer[4096];
    // Stops at the blank line that ends the headers. The size is tested before each read, so the
    // request can reach 65535 + 4096 bytes.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    auto line_end = request.find("\r\n");
    auto first_space = request.find(' ');
    auto second_space = first_space == std::string::npos ? std::string::npos : request.find(' ', first_space + 1);
    // Both spaces must lie in the first line. For "GET /a HTTP/1.1" they are at 3 and 6, so the
    // target is the 2 characters from 4, "/a". Anything else is closed without an answer.
    if (line_end != std::string::npos && second_space != std::string::npos && second_space < line_end) {
        std::string method = request.substr(0, first_space);
        std::string target = request.substr(first_space + 1, second_space - first_space - 1);
        std::string url = "qmapp://localhost" + (target.starts_with('/') ? target : "/" + target);
        auto response = handle_local_request({method, url}, *address);
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
        for (const auto& header : response.headers()) {
            head.append(header.name).append(": ").append(header.value).append("\r\n");
        }
        // Framing for HTTP only; the web view's scheme handler needs neither.
        head += "Content-Length: " + std::to_string(response.body_bytes().size()) + "\r\nConnection: close\r\n\r\n";
        // HEAD gets the same headers, Content-Length included, but no body.
        if (send_all(fd, head) && method != "HEAD") send_all(fd, response.body_bytes());
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string server_url = "https://example.test";
    // Arguments are read in pairs, so a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (flag == "--server-url") {
            server_url = argv[i + 1];
        }
    }
    static CurrentServerAddress address(server_url);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = htons(static_cast<std::uint16_t>(port));
    bind_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0 || ::listen(listener, 64) != 0) {
        std::perror("local_asset_server");
        return 1;
    }
    // With port 0 the kernel picks a free port at bind, so the real number has to be read back.
    socklen_t length = sizeof bind_to;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bind_to), &length);
    std::cout << "listening http://127.0.0.1:" << ntohs(bind_to.sin_port) << std::endl;

    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One detached thread per connection, so a slow client doesn't hold up the accept loop.
        std::thread(serve_connection, fd, &address).detach();
    }
}
