#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>

#include "base/Json.h"

namespace tandrel {

// Hands out the next bytes of a text into `buffer` (at most `capacity`): how many, 0 at its end,
// or none when the text cannot be read.
using JsonTextReader = std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)>;

// parseJsonEntryByEntry over a text read piece by piece, so that the text is never held whole.
// `textBytes` is its length as known beforehand (the memory budget counts it); text that goes past
// maxBytes while it is read is refused as too large, and a failed read as unreadable.
std::expected<nlohmann::json, JsonError> parseJsonEntryByEntry(const JsonTextReader& read, std::size_t textBytes,
                                                              const JsonEntrySplit& split,
                                                              std::size_t maxBytes = kDefaultJsonMaxBytes,
                                                              std::size_t maxDepth = kDefaultJsonMaxDepth);

}  // namespace tandrel
