#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tandrel {

// Writes canonical JSON text straight into a string, without building a document first: the
// same bytes as encodeJson gives for the document the same calls would have built (compact,
// object keys in byte order at every level with the last value of a repeated key kept, "/"
// unescaped, control characters escaped as nlohmann-json does, numbers in its shortest form).
// Members of an object may come in any order; the object is put in key order when it closes.
//
// A value that has no canonical text (a non-finite number, text or a key that is not valid
// UTF-8, binary data) marks the sink failed; what it wrote is then meaningless.
class CanonicalJsonSink {
public:
    // Appends to `out`, which must outlive the sink.
    explicit CanonicalJsonSink(std::string& out) : out_(out) {}

    void beginObject();
    // The next value is the member `key` of the innermost open object.
    void key(std::string_view key);
    void endObject();

    void beginArray();
    // The next value is an element of the innermost open array.
    void element();
    void endArray();

    void string(std::string_view text);
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void number(double value);
    void null();
    // A whole nlohmann-json value, written as encodeJson writes it.
    void json(const nlohmann::json& value);

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

private:
    struct Member {
        std::size_t keyStart;  // the key's raw bytes in keys_
        std::size_t keySize;
        std::size_t start;  // the member's text ("key":value) in out_
        std::size_t end;
    };
    struct Frame {
        std::size_t start;        // the opening bracket in out_
        std::size_t firstMember;  // into members_ (objects only)
        bool empty = true;
    };

    std::string_view keyOf(const Member& member) const { return {keys_.data() + member.keyStart, member.keySize}; }

    std::string& out_;
    std::vector<Frame> frames_;
    std::vector<Member> members_;
    std::string keys_;
    std::string scratch_;
    std::vector<std::size_t> order_;
    bool ok_ = true;
};

// Appends text as a JSON string literal, escaped as nlohmann-json escapes it (no validation).
void appendJsonStringLiteral(std::string& out, std::string_view text);

}  // namespace tandrel
