/*
 * Hands the command line, without the program name, to run_release_tool with stdout and stderr as
 * its output, and exits with what it returns.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tools/release/release_tool.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const quillmoor::release::Output output{
        [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
        [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); },
    };
    return quillmoor::release::run_release_tool(args, output);
}
