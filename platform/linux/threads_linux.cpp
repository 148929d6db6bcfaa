/*
 * Labels the calling thread through pthread, cutting the name first because Linux refuses longer
 * ones.
 */
#include "platform/threads.hpp"

#include <pthread.h>

#include <string>

namespace quillmoor::platform {

void name_current_thread(std::string_view name) {
    std::string shortened(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace quillmoor::platform
