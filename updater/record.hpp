// The updater's strict records: one JSON text holding either an object with exactly
// the named members, all required, or an array of their values in that order. Used by
// the update description, the apply helper's state file and the start receipt.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quillmoor::updater {

// Reads such a record; `store(name, value)` checks one member's value and keeps it,
// returning Result<void>. Failure texts name what is wrong in the record's terms.
template <std::size_t N, typename Store>
Result<void> read_record(std::string_view json_text, const std::array<std::string_view, N>& names, Store&& store) {
    QM_TRY(const json::Value document, json::parse_strict(json_text));
    if (document.is_array()) {
        if (document.size() != N) return fail("ожидается массив из " + std::to_string(N) + " значений");
        for (std::size_t i = 0; i < N; ++i) {
            if (Result<void> stored = store(names[i], document[i]); !stored) return fail(stored.error());
        }
        return {};
    }
    if (!document.is_object()) return fail("ожидается объект");
    for (const auto& [name, value] : document.items()) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            return fail("неизвестное поле \"" + name + "\"");
        }
    }
    for (const std::string_view name : names) {
        const auto found = document.find(std::string(name));
        if (found == document.end()) return fail("нет поля \"" + std::string(name) + "\"");
        if (Result<void> stored = store(name, *found); !stored) return fail(stored.error());
    }
    return {};
}

}  // namespace quillmoor::updater
