// The HTTPS client of the updater, on libcurl: public roots of the system (plus an
// extra root file in test builds), user agent "Quillmoor/<version>", Accept "*/*",
// at most 10 redirects in a row, HTTPS only (redirects included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/config.hpp"

namespace quillmoor::updater {

// Receives one response: first its status and declared length, once the final
// response's header is complete, then its body in pieces. A failure stops the
// transfer and is returned by UpdateClient::get unchanged.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    [[nodiscard]] virtual Result<void> on_response(long status, std::optional<std::uint64_t> content_length) = 0;
    [[nodiscard]] virtual Result<void> on_body(std::span<const std::byte> bytes) = 0;
    // Called about once a second while the request runs (connecting and waiting for
    // the answer included), whether or not bytes arrive; a failure stops the transfer.
    [[nodiscard]] virtual Result<void> on_tick() { return {}; }
};

// The context sentences a request's failures are reported under.
struct RequestTexts {
    std::string_view request;  // no response, or a final status 400-599
    std::string_view read;     // the body stopped arriving
};

enum class RequestTimeout {
    description,  // the whole exchange is bounded by ClientSettings::description_timeout
    request,      // connecting and each wait for data by ClientSettings::request_timeout
};

class UpdateClient {
public:
    // Failure: "<context>: <why>" with `context` the caller's preparation sentence.
    [[nodiscard]] static Result<UpdateClient> create(const ClientSettings& settings, std::string_view running_version,
                                                     std::string_view context);

    UpdateClient(UpdateClient&&) noexcept;
    UpdateClient& operator=(UpdateClient&&) noexcept;
    ~UpdateClient();

    // GET `address`; blocks until the body ends or the transfer fails.
    [[nodiscard]] Result<void> get(const std::string& address, RequestTimeout timeout, ResponseSink& sink,
                                   const RequestTexts& texts);

private:
    struct State;
    explicit UpdateClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quillmoor::updater
