// The web view's context menu: the edit commands, in Russian, inside text fields,
// and nothing anywhere else (the engine's own menu speaks English and offers
// Back, Reload and Save page, which would end a call).
#pragma once

#include <string>
#include <vector>

namespace quillmoor::app {

enum class EditCommand { Cut, Copy, Paste, SelectAll };

struct EditMenuItem {
    EditCommand command;
    std::string label;
    bool enabled = false;
    friend bool operator==(const EditMenuItem&, const EditMenuItem&) = default;
};

// What the engine says is possible where the menu was asked for.
struct EditContext {
    bool editable = false;
    bool can_cut = false;
    bool can_copy = false;
    bool can_paste = false;
    bool can_select_all = false;
};

// The menu's items, in order; empty: no menu.
std::vector<EditMenuItem> edit_menu(const EditContext& context);

}  // namespace quillmoor::app
