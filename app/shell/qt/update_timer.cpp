/*
 * Posts an update check 5 seconds after the start and every 900 seconds until a post fails.
 */
#include "app/shell/qt/update_timer.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace quillmoor::shell {

bool start_update_timer(EventProxy proxy) {
    using namespace std::chrono_literals;
    try {
        // The thread owns its copy of the proxy, so it can outlive the caller.
        std::thread([proxy]() mutable {
            pthread_setname_np(pthread_self(), "qm-update-timer");
            std::this_thread::sleep_for(5s);
            while (proxy.post(app::CheckUpdates{false})) std::this_thread::sleep_for(900s);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace quillmoor::shell
