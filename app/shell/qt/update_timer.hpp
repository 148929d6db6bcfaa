// The update timer thread: a background check 5 seconds after start, then every
// 900 seconds, until posting fails because the loop has ended.
#pragma once

#include "app/shell/qt/event_proxy.hpp"

namespace quillmoor::shell {

// Starts the detached thread. Returns false when it could not be started.
bool start_update_timer(EventProxy proxy);

}  // namespace quillmoor::shell
