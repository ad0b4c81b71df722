/*
 * Turns a stream of writer calls into compact JSON text at the end of the caller's string, and
 * reorders an object's members only when it closes. Three stacks move together: frames_ has an
 * entry per open container, members_ the text range of each member of the objects still open, and
 * keys_ their raw key bytes. A caller announces a value with key() or element(), which place the
 * comma, and then writes the value. A failure only clears ok_ and later calls carry on, so the
 * result counts only if ok() still holds at the end.
 */
#include "base/CanonicalJsonSink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/Text.h"

namespace tandrel {

namespace {

// Bytes that nlohmann-json writes escaped when it is not asked for ASCII output: the quote, the
// backslash and the control characters below 0x20 (DEL and everything above stays as it is).
constexpr std::array<bool, 256> kEscaped = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        default: {
            constexpr char kHex[] = "0123456789abcdef";  // nlohmann-json writes "\u%04x"
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
    }
}

}  // namespace

// Copies stretches without escapes in one piece. For a"b the quote at index 1 flushes a, writes \"
// and moves run to 2; the append after the loop adds b.
void appendJsonStringLiteral(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a byte of a multi-byte UTF-8 character would be a negative table
        // index without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (!kEscaped[c]) continue;
        out.append(text.data() + run, i - run);
        appendEscape(out, c);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void CanonicalJsonSink::beginObject() {
    // Taken before the bracket is written, so start is the bracket's own position and start + 1
    // the first byte of content.
    frames_.push_back({out_.size(), members_.size()});
    out_ += '{';
}

void CanonicalJsonSink::key(std::string_view key) {
    if (frames_.empty()) {
        ok_ = false;
        return;
    }
    Frame& frame = frames_.back();
    if (!frame.empty) {
        // The previous value is complete once the next key arrives. Objects nested in it have
        // already dropped their members, so back() is this object's last one.
        members_.back().end = out_.size();
        out_ += ',';
    }
    frame.empty = false;
    if (!isValidUTF8(key)) ok_ = false;
    // The start lies after the comma, so a member can be moved without its separator. The raw key
    // is kept because escaping changes the order: a quote (0x22) sorts before A (0x41), but its
    // escaped form begins with a backslash (0x5c).
    members_.push_back({keys_.size(), key.size(), out_.size(), 0});
    keys_.append(key);
    appendJsonStringLiteral(out_, key);
    out_ += ':';
}

void CanonicalJsonSink::endObject() {
    if (frames_.empty()) {
        ok_ = false;
        return;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.empty) {
        out_ += '}';
        return;
    }
    const std::size_t first = frame.firstMember;
    const std::size_t count = members_.size() - first;
    members_.back().end = out_.size();

    // The strict comparison also counts a repeated key as out of order, which sends it to the
    // rewrite below.
    bool ordered = true;
    for (std::size_t i = first + 1; ordered && i < members_.size(); ++i)
        ordered = keyOf(members_[i - 1]) < keyOf(members_[i]);
    if (!ordered) {
        // Members in key order; of a key set more than once, the last value counts.
        order_.resize(count);
        for (std::size_t i = 0; i < count; ++i) order_[i] = first + i;
        // Stability keeps equal keys in the order written, so the last of a run is the newest.
        // Members b:1, a:2, b:3 sort to a:2, b:1, b:3; b:1 is skipped because its successor has
        // the same key.
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::size_t a, std::size_t b) { return keyOf(members_[a]) < keyOf(members_[b]); });
        const std::size_t base = frame.start + 1;
        // The ranges point into the text about to be overwritten, so the pieces are copied out
        // first and addressed relative to base. Dropped duplicates shorten out_, which does no
        // harm to an enclosing member, as its end is set later.
        scratch_.assign(out_, base, std::string::npos);
        out_.resize(base);
        bool firstWritten = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + 1 < count && keyOf(members_[order_[i]]) == keyOf(members_[order_[i + 1]])) continue;
            const Member& member = members_[order_[i]];
            if (!firstWritten) out_ += ',';
            firstWritten = false;
            out_.append(scratch_, member.start - base, member.end - member.start);
        }
    }
    out_ += '}';
    // Removes this object's keys and members, so that back() is again the member of the enclosing
    // object that holds it.
    keys_.resize(members_[first].keyStart);
    members_.resize(first);
}

void CanonicalJsonSink::beginArray() {
    frames_.push_back({out_.size(), members_.size()});
    out_ += '[';
}

void CanonicalJsonSink::element() {
    if (frames_.empty()) {
        ok_ = false;
        return;
    }
    Frame& frame = frames_.back();
    if (!frame.empty) out_ += ',';
    frame.empty = false;
}

void CanonicalJsonSink::endArray() {
    if (frames_.empty()) {
        ok_ = false;
        return;
    }
    frames_.pop_back();
    out_ += ']';
}

void CanonicalJsonSink::string(std::string_view text) {
    if (!isValidUTF8(text)) ok_ = false;
    appendJsonStringLiteral(out_, text);
}

void CanonicalJsonSink::boolean(bool value) { out_ += value ? "true" : "false"; }

void CanonicalJsonSink::integer(std::int64_t value) {
    // Room enough for the longest value, -9223372036854775808 with 20 characters, so the
    // conversion cannot fail.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
}

void CanonicalJsonSink::unsignedInteger(std::uint64_t value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
}

void CanonicalJsonSink::number(double value) {
    if (!std::isfinite(value)) {
        ok_ = false;
        return;
    }
    // The shortest text that reads back as the same double, formatted as nlohmann-json's dump.
    char buffer[64];
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
}

void CanonicalJsonSink::null() { out_ += "null"; }

void CanonicalJsonSink::json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: null(); return;
        case nlohmann::json::value_t::boolean: boolean(value.get<bool>()); return;
        case nlohmann::json::value_t::number_integer: integer(value.get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: unsignedInteger(value.get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: number(value.get<double>()); return;
        case nlohmann::json::value_t::string: string(value.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::array:
            beginArray();
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                // The loop variable hides the method of the same name, hence the explicit this.
                this->element();
                json(element);
            }
            endArray();
            return;
        case nlohmann::json::value_t::object:
            // Already in key order, each key once.
            beginObject();
            for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                key(name);
                json(member);
            }
            endObject();
            return;
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: ok_ = false; return;
    }
    ok_ = false;
}

}  // namespace tandrel
