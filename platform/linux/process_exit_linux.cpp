#include <csignal>
#include <cstdlib>

#include "platform/process.hpp"

namespace quillmoor::platform {

void kill_current_process() noexcept {
    ::raise(SIGKILL);
    // SIGKILL cannot be caught or blocked; this line is never reached.
    std::abort();
}

void pause_current_process() noexcept {
    ::raise(SIGSTOP);
}

}  // namespace quillmoor::platform
