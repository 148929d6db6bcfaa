/*
 * Checks the position table through native_key_code alone. One test pins chosen codes and rejected
 * names, the other walks a hand-written list of positions and proves that each is known and has a
 * code of its own. A position added to the table is not covered until it is also added to that
 * list.
 */
#include "platform/keys.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quillmoor::platform {
namespace {

// The pairs that share a make code matter most here: Enter and NumpadEnter, ArrowUp and Numpad8,
// Pause and NumLock differ only by 0xE000.
TEST(WindowsKeyPositions, AreScanCodesWithTheE0PrefixForExtendedKeys) {
    struct Case {
        const char* position;
        std::uint32_t code;
    } cases[] = {
        {"KeyV", 0x2F}, {"F8", 0x42}, {"F13", 0x64}, {"F24", 0x76}, {"ControlLeft", 0x1D},
        {"ControlRight", 0xE01D}, {"Enter", 0x1C}, {"NumpadEnter", 0xE01C}, {"Pause", 0x45},
        {"NumLock", 0xE045}, {"ArrowUp", 0xE048}, {"Numpad8", 0x48}, {"MetaLeft", 0xE05B},
    };
    for (const auto& c : cases) EXPECT_EQ(native_key_code(c.position), c.code) << c.position;
    for (const char* unknown : {"f8", "", "Fn", "KeyV "}) EXPECT_FALSE(native_key_code(unknown)) << unknown;
}

TEST(WindowsKeyPositions, NoTwoPositionsShareACode) {
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::set<std::uint32_t> seen;
    int known = 0;
    // A failed ASSERT_TRUE returns from the lambda only, so the remaining positions are still
    // checked and the missing one is left out of the count.
    auto add = [&](const std::string& position) {
        auto code = native_key_code(position);
        ASSERT_TRUE(code) << position;
        ++known;
        // The set refuses a code it already holds, which is how a repeat shows up.
        EXPECT_TRUE(seen.insert(*code).second) << position << " repeats " << std::hex << *code;
    };
    for (const char* c = letters; *c != '\0'; ++c) add(std::string("Key") + *c);
    for (int i = 0; i <= 9; ++i) add("Digit" + std::to_string(i));
    for (int i = 0; i <= 9; ++i) add("Numpad" + std::to_string(i));
    for (int i = 1; i <= 24; ++i) add("F" + std::to_string(i));
    for (const char* name : {"Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon",
                             "Quote", "Comma", "Period", "Slash", "IntlBackslash", "Space", "Tab", "CapsLock",
                             "Escape", "Backspace", "Enter", "PrintScreen", "ScrollLock", "Pause", "Insert", "Delete",
                             "Home", "End", "PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
                             "NumLock", "NumpadDecimal", "NumpadEnter", "NumpadAdd", "NumpadSubtract",
                             "NumpadMultiply", "NumpadDivide", "ShiftLeft", "ShiftRight", "ControlLeft",
                             "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight", "ContextMenu"}) {
        add(name);
    }
    // 26 letters, 10 digits, 10 keypad digits, 24 function keys and the 47 names above make 117.
    EXPECT_EQ(known, 117);
}

}  // namespace
}  // namespace quillmoor::platform
