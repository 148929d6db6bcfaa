/*
 * Builds the text-field menu in a fixed order, where a command that is not possible now stays
 * listed but disabled.
 */
#include "app/edit_menu.hpp"

namespace quillmoor::app {

std::vector<EditMenuItem> edit_menu(const EditContext& context) {
    if (!context.editable) return {};
    return {
        {EditCommand::Cut, "Вырезать", context.can_cut},
        {EditCommand::Copy, "Копировать", context.can_copy},
        {EditCommand::Paste, "Вставить", context.can_paste},
        {EditCommand::SelectAll, "Выделить всё", context.can_select_all},
    };
}

}  // namespace quillmoor::app
