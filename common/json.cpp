#include "common/json.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace quillmoor::json {
namespace {

// Counts how far the reader has consumed the text, so a failure that the SAX
// handler detects itself (a repeated member) can still name a line and column.
struct Cursor {
    const char* begin;
    const char* current;
};

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, Cursor* cursor) : at_(at), cursor_(cursor) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (cursor_ != nullptr) cursor_->current = at_;
        return *this;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    Cursor* cursor_;
};

// Deeper nesting is refused: nothing we read nests more than a few levels, and a
// value nested without bound would exhaust the stack of every recursive walk over it
// (copying, comparing, writing).
constexpr std::size_t kMaxDepth = 512;

std::string describe_position(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "строка " + std::to_string(line) + ", столбец " + std::to_string(column);
}

// Builds the value like nlohmann's own DOM parser, refusing a member name that the
// current object already holds.
class StrictBuilder : public nlohmann::json_sax<Value> {
public:
    StrictBuilder(Value& root, const Cursor& cursor) : root_(root), cursor_(cursor) {}

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool v) override { return put(Value(v)); }
    bool number_integer(number_integer_t v) override { return put(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
    bool string(string_t& v) override { return put(Value(std::move(v))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (stack_.size() >= kMaxDepth) return refuse(consumed() - 1, "слишком глубокая вложенность");
        Value* at = place(Value::object());
        if (at == nullptr) return false;
        stack_.push_back(at);
        return true;
    }
    bool key(string_t& name) override {
        Value& object = *stack_.back();
        if (object.contains(name)) {
            duplicate_ = name;
            return false;
        }
        pending_key_ = std::move(name);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack_.size() >= kMaxDepth) return refuse(consumed() - 1, "слишком глубокая вложенность");
        Value* at = place(Value::array());
        if (at == nullptr) return false;
        stack_.push_back(at);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) override {
        error_position_ = position;
        error_token_size_ = token.size();
        error_text_ = ex.what();
        return false;
    }

    const std::string& duplicate() const { return duplicate_; }
    // A refusal of our own: its offset and reason.
    bool refused() const { return !refusal_.empty(); }
    std::size_t refusal_offset() const { return refusal_offset_; }
    const std::string& refusal() const { return refusal_; }
    std::size_t error_position() const { return error_position_; }
    std::size_t error_token_size() const { return error_token_size_; }
    const std::string& error_text() const { return error_text_; }

private:
    std::size_t consumed() const { return static_cast<std::size_t>(cursor_.current - cursor_.begin); }

    bool refuse(std::size_t offset, std::string reason) {
        refusal_offset_ = offset;
        refusal_ = std::move(reason);
        return false;
    }

    bool put(Value&& v) { return place(std::move(v)) != nullptr; }

    Value* place(Value&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto [it, inserted] = parent.emplace(std::move(pending_key_), std::move(v));
        (void)inserted;
        return &it.value();
    }

    Value& root_;
    const Cursor& cursor_;
    std::size_t refusal_offset_ = 0;
    std::string refusal_;
    std::vector<Value*> stack_;
    std::string pending_key_;
    std::string duplicate_;
    std::size_t error_position_ = 0;
    std::size_t error_token_size_ = 0;
    std::string error_text_;
};

// nlohmann's messages are English and carry their own position; we state the
// position ourselves and name the fault in the user's language.
std::string reader_reason(const std::string& message, std::string_view text, std::size_t offset) {
    std::string reason;
    if (message.find("unexpected end of input") != std::string::npos) return "текст оборвался";
    if (message.find("expected end of input") != std::string::npos) return "лишний текст после значения";
    if (message.find("ill-formed UTF-8") != std::string::npos) return "некорректный UTF-8";
    // A literal (true, false, null) breaks off after its first letters; a character
    // that starts no value at all ('/' of a comment, a quote ') is refused by itself.
    const bool inside_literal =
        offset > 0 && offset <= text.size() && std::isalpha(static_cast<unsigned char>(text[offset - 1])) != 0;
    if (message.find("invalid string") != std::string::npos) {
        reason = "недопустимая строка";
    } else if (message.find("invalid number") != std::string::npos) {
        reason = "недопустимое число";
    } else if (message.find("invalid literal") != std::string::npos && inside_literal) {
        reason = "недопустимое значение";
    } else {
        reason = "неожиданный символ";
    }
    if (offset < text.size() && text[offset] > 0x20 && text[offset] < 0x7f) {
        reason += " «";
        reason += text[offset];
        reason += "»";
    }
    return reason;
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
    // The reader would skip a byte-order mark; a JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) return fail(describe_position(text, 0) + ": метка порядка байтов перед значением");
    Value root;
    Cursor cursor{text.data(), text.data()};
    StrictBuilder builder(root, cursor);
    CountingIterator first(text.data(), &cursor);
    CountingIterator last(text.data() + text.size(), nullptr);
    // The reader takes a NUL byte outside a string for the end of the text; JSON has
    // no place for one there, so the first NUL is refused wherever the reader stops.
    const std::size_t nul = text.find('\0');
    const auto refuse_nul = [&] { return fail(describe_position(text, nul) + ": недопустимый символ U+0000"); };
    bool ok = false;
    try {
        // Strict: one value and nothing after it; comments are not JSON.
        ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        return fail(describe_position(text, 0) + ": " + reader_reason(ex.what(), {}, 0));
    }
    if (ok) {
        if (nul != std::string_view::npos) return refuse_nul();
        return root;
    }
    if (!builder.duplicate().empty()) {
        auto offset = static_cast<std::size_t>(cursor.current - cursor.begin);
        return fail(describe_position(text, offset) + ": член \"" + builder.duplicate() + "\" повторяется");
    }
    if (builder.refused()) return fail(describe_position(text, builder.refusal_offset()) + ": " + builder.refusal());
    // nlohmann reports the position one past the offending byte (1-based count of
    // characters read); the character itself is the one to name.
    std::size_t offset = builder.error_position() > 0 ? builder.error_position() - 1 : 0;
    if (nul != std::string_view::npos && offset >= nul) return refuse_nul();
    if (builder.error_text().find("number overflow") != std::string::npos) {
        // 1e400: beyond a double. The position is the number's first character.
        const std::size_t start = builder.error_position() - std::min(builder.error_token_size(), builder.error_position());
        return fail(describe_position(text, start) + ": число вне допустимого диапазона");
    }
    return fail(describe_position(text, offset) + ": " + reader_reason(builder.error_text(), text, offset));
}

std::string write_compact(const Value& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quote(std::string_view text) {
    return Value(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillmoor::json
