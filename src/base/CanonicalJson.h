#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/Crypto.h"
#include "base/Json.h"

namespace tandrel {

// The canonical JSON bytes that fingerprints, digests and authentication tags are computed over:
// compact, object keys in byte order at every level, "/" unescaped, instants as numbers of seconds
// since 1970, numbers in the shortest text that reads back as the same double, absent optionals
// left out. The bytes are a pure function of the value: decoding them and encoding the result
// again gives the same bytes, so a reader can recompute a digest from what it decoded (spacing,
// key order and other spellings of the same numbers in a stored file do not matter). Fails, naming
// the place, on a non-finite number or text that is not valid UTF-8.
//
// appendCanonicalJSON writes those bytes straight after what `out` holds, without building a
// document; false when the value has no canonical text (what was appended is then meaningless).
//
// Instants are seconds since 1970 unless a record's format names another encoding.
template <JsonEncodableRecord R>
bool appendCanonicalJSON(std::string& out, const R& value, DateEncoding dates = DateEncoding::secondsSince1970) {
    CanonicalJsonSink sink(out);
    JsonWriter writer(sink, dates);
    sink.beginObject();
    value.toJson(writer);
    sink.endObject();
    return sink.ok();
}

template <JsonEncodableRecord R>
std::expected<std::string, JsonError> canonicalJSON(const R& value,
                                                    DateEncoding dates = DateEncoding::secondsSince1970) {
    std::string text;
    if (appendCanonicalJSON(text, value, dates)) return text;
    // The document's own encoding names the value that has no text.
    return encodeJson(encodeRecord(value, dates));
}

inline std::expected<std::string, JsonError> canonicalJSON(const nlohmann::json& value) { return encodeJson(value); }

// JSON text with every "/" written as "\/", the escaping the hash-sealed recovery records (trust
// decisions, the transaction journal) are written with. Outside a string JSON text holds no "/", and
// canonical text never escapes one, so the result reads back as the same value.
inline std::string escapingSlashes(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (const char c : json) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

// A digest as lower-case hexadecimal text (64 characters for SHA-256).
inline std::string hexDigest(const Sha256Digest& digest) { return toHex(digest); }

}  // namespace tandrel
