#pragma once

#include <optional>
#include <string>

#include "model/BinarySlices.h"

namespace tandrel {

// The architectures named by an appcast enclosure's "arch" attribute. Absent for an absent or
// empty text; both for any text containing "universal"; otherwise whole words (split at spaces,
// "," and ";") "arm64"/"arm64e"/"aarch64" and "x86_64"/"x64"/"amd64"/"intel", lower-cased. A text
// naming none of them gives both flags false (a value, not absent).
std::optional<BinarySlices> artifactArchitecture(const std::optional<std::string>& text);

}  // namespace tandrel
