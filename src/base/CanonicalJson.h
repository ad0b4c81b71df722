#pragma once

#include <expected>
#include <string>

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
template <JsonEncodableRecord R>
bool appendCanonicalJSON(std::string& out, const R& value) {
    CanonicalJsonSink sink(out);
    JsonWriter writer(sink, DateEncoding::secondsSince1970);
    sink.beginObject();
    value.toJson(writer);
    sink.endObject();
    return sink.ok();
}

template <JsonEncodableRecord R>
std::expected<std::string, JsonError> canonicalJSON(const R& value) {
    std::string text;
    if (appendCanonicalJSON(text, value)) return text;
    // The document's own encoding names the value that has no text.
    return encodeJson(encodeRecord(value, DateEncoding::secondsSince1970));
}

inline std::expected<std::string, JsonError> canonicalJSON(const nlohmann::json& value) { return encodeJson(value); }

// A digest as lower-case hexadecimal text (64 characters for SHA-256).
inline std::string hexDigest(const Sha256Digest& digest) { return toHex(digest); }

}  // namespace tandrel
