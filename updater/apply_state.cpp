/*
 * Turns an ApplyState into JSON text and back, for the hand-off between the app and its helper.
 * Writing builds one object and dumps it compactly. Reading passes the text and the member names
 * to read_record, whose callback sends each value to store, which checks its type and fills the
 * matching field. Failures on either side come back as a failed Result.
 */
#include "updater/apply_state.hpp"

#include <array>
#include <exception>

#include "common/json.hpp"
#include "updater/record.hpp"

namespace quillmoor::updater {
namespace {

constexpr std::array<std::string_view, 4> kNames = {"parentPid", "target", "targetSha256", "envelope"};

// Refuses a value of the wrong JSON type instead of converting it, so -1, 1.0 or "12" is no
// parentPid. The range is checked before the narrowing cast, which would turn 4294967296 into 0.
Result<void> store(ApplyState& state, std::string_view name, const json::Value& value) {
    if (name == "parentPid") {
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
            return fail("поле \"parentPid\" должно быть целым числом от 0 до 4294967295");
        }
        state.parent_pid = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        return {};
    }
    if (name == "envelope") {
        // The envelope's own strict reader decides what an envelope is.
        if (!value.is_object() && !value.is_array()) return fail("поле \"envelope\" должно быть объектом");
        auto envelope = read_envelope(json::write_compact(value));
        if (!envelope) return fail(envelope.error());
        state.envelope = std::move(envelope).value();
        return {};
    }
    // Both remaining names end here, and any name but "target" lands in target_sha256, so a new
    // member needs its own branch above. The digest's form is not checked; the helper compares it
    // with a computed one.
    if (!value.is_string()) return fail("поле \"" + std::string(name) + "\" должно быть строкой");
    (name == "target" ? state.target : state.target_sha256) = value.get<std::string>();
    return {};
}

}  // namespace

Result<std::string> write_apply_state(const ApplyState& state) {
    json::Value value = json::Value::object();
    value["parentPid"] = state.parent_pid;
    value["target"] = state.target;
    value["targetSha256"] = state.target_sha256;
    value["envelope"] = envelope_to_json(state.envelope);
    try {
        // Strict: a path that is not valid UTF-8 fails instead of being altered.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

Result<ApplyState> read_apply_state(std::string_view json_text) {
    ApplyState state;
    auto read = read_record(json_text, kNames, [&](std::string_view name, const json::Value& value) {
        return store(state, name, value);
    });
    if (!read) return fail(read.error());
    return state;
}

}  // namespace quillmoor::updater
