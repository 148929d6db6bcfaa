/*
 * Serves one file over HTTPS on the loopback address from a background thread. The constructor
 * sets up TLS, a listening socket and a wake pipe, then starts run, which polls both descriptors
 * and passes each accepted client to serve. One connection carries one request and is then closed.
 * The destructor writes to the pipe to end the loop, joins the thread and only then releases what
 * it used.
 */
#include "loopback_file_server.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quillmoor::updater::bench {

namespace {

constexpr std::size_t kBlockBytes = 256 * 1024;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

SSL_CTX* ctx_of(void* context) { return static_cast<SSL_CTX*>(context); }

// Takes the oldest error in this thread's OpenSSL queue and clears the rest, so that a later
// failure is not reported with a stale cause.
std::string openssl_error() {
    char text[256] = "unknown OpenSSL error";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Closes a descriptor on scope exit.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

// SSL_free does not close a descriptor attached with SSL_set_fd, which is why the socket has its
// own FdGuard.
struct SslGuard {
    SSL* ssl;
    ~SslGuard() { SSL_free(ssl); }
};

// SSL_write takes an int length, so larger sizes are cut into pieces of at most 1 GiB. A result of
// zero or less ends the transfer, and the caller drops the connection.
bool write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
        const int written = SSL_write(ssl, data, chunk);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// Throws std::runtime_error when the setup fails. The destructor does not run for an object whose
// constructor threw, so each failing step releases by hand what the earlier ones acquired.
// Ignoring SIGPIPE affects the whole process and stays in force after the server is gone.
LoopbackFileServer::LoopbackFileServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                                       std::string url_path, const std::filesystem::path& file)
    : url_path_(std::move(url_path)), file_(file) {
    // A client that goes away mid-body must not kill the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) throw std::runtime_error("SSL_CTX_new: " + openssl_error());
    context_ = context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        const std::string error = openssl_error();
        SSL_CTX_free(context);
        throw std::runtime_error("server certificate: " + error);
    }

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        SSL_CTX_free(context);
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // address, from which origin_ is built.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // pipe2 stands last in the chain, so on any failure here there are no pipe ends to close, just
    // the listener.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        const std::string error = std::strerror(errno);
        ::close(listener_);
        SSL_CTX_free(context);
        throw std::runtime_error("listen on 127.0.0.1: " + error);
    }
    origin_ = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Started last, because run uses the listener, the pipe and the TLS context at once.
    thread_ = std::thread([this] { run(); });
}

// The byte makes the pipe readable, which wakes a poll that has no timeout. A connection being
// served is finished first, so the join can wait on a slow client. Closing before the join would
// pull the descriptors from under the thread.
LoopbackFileServer::~LoopbackFileServer() {
    const char byte = 0;
    [[maybe_unused]] const auto ignored = ::write(wake_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listener_);
    SSL_CTX_free(ctx_of(context_));
}

void LoopbackFileServer::run() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "loopback server: poll: %s\n", std::strerror(errno));
            return;
        }
        // The wake pipe is looked at before the listener, so a pending client does not delay the
        // shutdown.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);  // one connection at a time: the benchmark makes one download
    }
}

// Each early return relies on the guards: ssl_guard is declared after client_guard, so the SSL
// object is freed before its socket is closed.
void LoopbackFileServer::serve(int client) {
    FdGuard client_guard{client};
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    SSL* ssl = SSL_new(ctx_of(context_));
    if (ssl == nullptr) return;
    SslGuard ssl_guard{ssl};
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {
        std::fprintf(stderr, "loopback server: TLS handshake: %s\n", openssl_error().c_str());
        return;
    }

    // The request head, up to the blank line.
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // Tested before each read, so the head can grow past the limit by one chunk: at exactly
        // 16384 bytes another 4096 may still be added.
        if (head.size() > kMaxHeaderBytes) return;
        const int count = SSL_read(ssl, chunk, sizeof chunk);
        if (count <= 0) return;
        head.append(chunk, static_cast<std::size_t>(count));
    }
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto first_space = line.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from
    // position 4, "/a". A line with fewer than two spaces is dropped without a reply.
    const auto second_space = line.find(' ', first_space == std::string::npos ? 0 : first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    const std::string method = line.substr(0, first_space);
    const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
    const bool head_only = method == "HEAD";

    int file = -1;
    struct stat info {};
    // The target must equal url_path_ exactly, so an added query string gives 404, as do other
    // methods and a file that cannot be opened.
    if ((method == "GET" || head_only) && target == url_path_) {
        file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (file >= 0 && ::fstat(file, &info) != 0) {
            ::close(file);
            file = -1;
        }
    }
    FdGuard file_guard{file};
    if (file < 0) {
        static constexpr char kNotFound[] =
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\nnot found\n";
        // The subtracted byte is the literal's terminating NUL, which is not part of the response.
        write_all(ssl, kNotFound, sizeof kNotFound - 1);
        SSL_shutdown(ssl);
        return;
    }

    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::string response_head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                      std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (!write_all(ssl, response_head.data(), response_head.size())) return;
    if (!head_only) {
        std::vector<char> block(kBlockBytes);
        std::uint64_t sent = 0;
        while (sent < size) {
            // Reads at the offset sent, so an interrupted call is simply repeated. A count of 0
            // means the file ended before the announced length.
            const ssize_t count = ::pread(file, block.data(), block.size(), static_cast<off_t>(sent));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                std::fprintf(stderr, "loopback server: read %s failed\n", file_.c_str());
                return;  // the client sees a short body
            }
            if (!write_all(ssl, block.data(), static_cast<std::size_t>(count))) return;
            sent += static_cast<std::uint64_t>(count);
            // Counts body bytes only, after their block was written; response heads are left out.
            bytes_sent_ += static_cast<std::uint64_t>(count);
        }
    }
    SSL_shutdown(ssl);  // close_notify; the client's is not awaited
}

}  // namespace quillmoor::updater::bench
