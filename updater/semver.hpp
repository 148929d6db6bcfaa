// Semantic Versioning 2.0.0 (https://semver.org/spec/v2.0.0.html): parsing and the
// full precedence order, with build metadata as the final tie-breaker so that the
// order is total.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quillmoor::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after '-'
    std::vector<std::string> build;        // dot-separated identifiers after '+'
};

// Parses MAJOR.MINOR.PATCH[-pre.release][+build.metadata]; no prefix, no spaces.
// Failure texts describe what is wrong, in Russian.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

std::strong_ordering compare_versions(const Version& a, const Version& b);

// True when `candidate` orders strictly above `current`.
bool is_newer(const Version& candidate, const Version& current);

}  // namespace quillmoor::updater
