#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/CanonicalJson.h"
#include "base/Crypto.h"
#include "base/Json.h"

namespace tandrel {

// The encoding of the hash-sealed recovery records (trust decisions, the transaction journal):
// canonical JSON (compact, keys in byte order at every level, absent optionals left out, numbers
// in their shortest exact form) with every "/" written "\/" and dates as seconds since 2001. A
// record decoded from these bytes encodes to the same bytes again, so a reader can recompute the
// seal from what it decoded.
template <JsonEncodableRecord R>
std::expected<std::string, JsonError> sealedRecordJSON(const R& record) {
    auto text = canonicalJSON(record, DateEncoding::secondsSince2001);
    if (!text) return text;
    return escapingSlashes(*text);
}

// The seal: the SHA-256 of the record's own encoding, 64 lower-case hexadecimal digits.
inline std::string sealedRecordSHA256(std::string_view encodedRecord) { return hexDigest(sha256(ByteView(encodedRecord))); }

// Decodes a sealed record file's text (dates as seconds since 2001).
template <JsonDecodableRecord R>
std::expected<R, JsonError> decodeSealedRecord(std::string_view text, std::size_t maxBytes) {
    return decodeRecordText<R>(text, DateEncoding::secondsSince2001, maxBytes);
}

}  // namespace tandrel
