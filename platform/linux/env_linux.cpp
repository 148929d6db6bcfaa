/*
 * Sets or removes one environment variable and reports a failure as the system's error text.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.hpp"

namespace quillmoor::platform {

Result<void> set_env(const char* name, const std::optional<std::string>& value) {
    // An empty value still sets the variable; only nullopt removes it.
    const int done = value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    if (done != 0) return fail(std::strerror(errno));
    return {};
}

}  // namespace quillmoor::platform
