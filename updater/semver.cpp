#include "updater/semver.hpp"

#include <algorithm>

namespace quillmoor::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
    if (text.empty()) return fail("пустой номер " + std::string(what));
    if (!all_digits(text)) return fail("номер " + std::string(what) + " содержит не только цифры");
    if (text.size() > 1 && text[0] == '0') return fail("номер " + std::string(what) + " начинается с нуля");
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return fail("номер " + std::string(what) + " слишком большой");
        value = value * 10 + digit;
    }
    return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_without_leading_zero,
                                                   std::string_view what) {
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return fail("пустой идентификатор в " + std::string(what));
        if (!std::all_of(part.begin(), part.end(), is_identifier_char)) {
            return fail("недопустимый символ в " + std::string(what));
        }
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') {
            return fail("числовой идентификатор в " + std::string(what) + " начинается с нуля");
        }
        identifiers.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return identifiers;
}

// Numeric identifiers compare by value; the texts hold no sign, so a shorter text
// (after any leading zeros) is the smaller number and equal lengths compare as text.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    const std::string_view sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
    return std::strong_ordering::equal;
}

std::strong_ordering compare_text(std::string_view a, std::string_view b) { return a.compare(b) <=> 0; }

std::strong_ordering compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A version without a pre-release part is above any version with one.
    if (a.empty() && b.empty()) return std::strong_ordering::equal;
    if (a.empty()) return std::strong_ordering::greater;
    if (b.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool na = all_digits(a[i]), nb = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = compare_numeric(a[i], b[i]);
        } else if (na != nb) {
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;  // numeric below alphanumeric
        } else {
            c = compare_text(a[i], b[i]);
        }
        if (c != 0) return c;
    }
    return a.size() <=> b.size();
}

std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Without metadata is below with metadata; the empty list is the shortest one.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool na = all_digits(a[i]), nb = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = compare_numeric(a[i], b[i]);
            if (c == 0) c = a[i].size() <=> b[i].size();  // then by length ("01" above "1")
        } else if (na != nb) {
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = compare_text(a[i], b[i]);
        }
        if (c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    if (text.empty()) return fail("пустая строка версии");
    Version version;
    std::string_view core = text;
    std::string_view pre, build;
    bool has_pre = false, has_build = false;
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    const auto first_dot = core.find('.');
    const auto second_dot = first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
    if (first_dot == std::string_view::npos || second_dot == std::string_view::npos ||
        core.find('.', second_dot + 1) != std::string_view::npos) {
        return fail("ожидается версия вида MAJOR.MINOR.PATCH");
    }
    QM_TRY(version.major, parse_number(core.substr(0, first_dot), "основной версии"));
    QM_TRY(version.minor, parse_number(core.substr(first_dot + 1, second_dot - first_dot - 1), "дополнительной версии"));
    QM_TRY(version.patch, parse_number(core.substr(second_dot + 1), "исправления"));
    if (has_pre) {
        QM_TRY(version.pre_release, parse_identifiers(pre, true, "предварительной версии"));
    }
    if (has_build) {
        QM_TRY(version.build, parse_identifiers(build, false, "метаданных сборки"));
    }
    return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (const auto c = a.major <=> b.major; c != 0) return c;
    if (const auto c = a.minor <=> b.minor; c != 0) return c;
    if (const auto c = a.patch <=> b.patch; c != 0) return c;
    if (const auto c = compare_pre_release(a.pre_release, b.pre_release); c != 0) return c;
    return compare_build(a.build, b.build);
}

bool is_newer(const Version& candidate, const Version& current) { return compare_versions(candidate, current) > 0; }

}  // namespace quillmoor::updater
