#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::test {

// Unsigned flat packages (XAR) built to cost a careless reader memory or time, small on disk.
// Each has a well-formed header, a zlib table of contents and its SHA-256 checksum in the heap.

// One folder whose name is `nameBytes` long, with `children` files below it: every joined path
// repeats the long name.
std::string xarWithLongParent(std::size_t nameBytes, std::size_t children);

// `entries` files that all name one zlib stream in the heap, which decodes to `decodedBytes`
// (each entry declares `declaredLength` when given).
std::string xarWithSharedStream(std::size_t entries, std::uint64_t decodedBytes,
                                std::optional<std::uint64_t> declaredLength = std::nullopt);

// A ZIP archive with `links` symbolic-link members (stored targets) beside one application file.
std::string zipWithLinks(std::size_t links);

// A resource seal ("CodeResources") that seals nothing and carries `rules` omit rules, each
// written to backtrack on the names `unsealedName` makes.
std::string sealWithBacktrackingOmitRules(std::size_t rules);
// The name of the i-th unsealed file such a seal meets (relative to the content folder).
std::string unsealedName(std::size_t index);

}  // namespace tandrel::test
