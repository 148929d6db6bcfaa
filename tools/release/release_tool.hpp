// The publisher's tool: make a signing key, sign a release's update description,
// check a description (and its release) as the program does, and lay both out in a
// folder that any static HTTPS server can serve.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::release {

struct Output {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};

// `args` without the program name. Exit code: 0 done, 1 refused or failed, 2 misuse.
int run_release_tool(const std::vector<std::string>& args, const Output& output);

}  // namespace quillmoor::release
