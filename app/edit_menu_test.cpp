// The context menu: edit commands in text fields, nothing elsewhere.
#include "app/edit_menu.hpp"

#include <gtest/gtest.h>

namespace quillmoor::app {
namespace {

// The second check allows copying and selecting yet expects no menu, since editable alone decides
// whether there is one. The third leaves can_cut at its default of false and expects Cut still in
// first place, only disabled.
TEST(EditMenu, TextFieldsGetTheEditCommandsAndNothingElseGetsAMenu) {
    EXPECT_TRUE(edit_menu({}).empty());
    EXPECT_TRUE(edit_menu({.editable = false, .can_copy = true, .can_select_all = true}).empty());
    EXPECT_EQ(edit_menu({.editable = true, .can_copy = true, .can_paste = true, .can_select_all = true}),
              (std::vector<EditMenuItem>{{EditCommand::Cut, "Вырезать", false},
                                         {EditCommand::Copy, "Копировать", true},
                                         {EditCommand::Paste, "Вставить", true},
                                         {EditCommand::SelectAll, "Выделить всё", true}}));
}

}  // namespace
}  // namespace quillmoor::app
