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

// A file named `firstName`, then `entries` more plain files: a reader that checks names only once
// it has read every record reaches the entry limit first.
std::string xarWithNamedFirst(const std::string& firstName, std::size_t entries);

// `entries` files that all name one zlib stream in the heap, which decodes to `decodedBytes`
// (each entry declares `declaredLength` when given).
std::string xarWithSharedStream(std::size_t entries, std::uint64_t decodedBytes,
                                std::optional<std::uint64_t> declaredLength = std::nullopt);

// One file on a zlib stream of `decodedBytes` zeros, compressed as it is made (never held whole).
std::string xarWithZeroStream(std::uint64_t decodedBytes);

// A package payload (a portable-format cpio archive, uncompressed): "./a" with 4 bytes, then
// "./b", a hard link to it (the same file number, two links) that carries the shared data,
// declares `linkDeclaredBytes` (11 octal digits at most) and holds 4 bytes, then the trailer: cut
// short when it declares more.
std::string cpioWithHardLinkCarryingData(std::uint64_t linkDeclaredBytes);

// `chains` members, each an empty file at the end of its own chain of `depth` one-letter folders.
std::string zipWithDeepFolders(std::size_t chains, std::size_t depth);
// `count` members whose names differ only in the letter case of their top folder (its spelling
// follows the bits of the member's number), each then below `depth` one-letter folders, ending in
// a file of its own name.
std::string zipWithCaseVariantChains(std::size_t count, std::size_t depth);

// `count` files "f0", "f1", ... whose Info-ZIP Unicode Path fields each name the file below its own
// chain of `depth` one-letter folders: an expander that reads the field writes the chains.
std::string zipWithUnicodePathChains(std::size_t count, std::size_t depth);

// A package payload (gzip-compressed cpio) of one file below a chain of `folders` one-letter
// folders: a few hundred bytes for 20,000 folders.
std::string payloadWithDeepName(std::size_t folders);

// A raw deflate stream of `decodedBytes` zeros (a whole number of MiB), about 1 KB for each MiB,
// made without compressing them all: one flushed block of a MiB of zeros, repeated, then an
// empty final block.
std::string deflatedZeros(std::uint64_t decodedBytes);
// The CRC-32 of so many zeros.
std::uint32_t crcOfZeros(std::uint64_t count);

// A ZIP archive with `links` symbolic-link members (stored targets) beside one application file.
std::string zipWithLinks(std::size_t links);

// A ZIP archive with `links` symbolic links beside one application file, each target climbing in
// and out of one folder until it has `components` names ("x/../x/../.../Info.plist"): every name
// of a target costs a careless resolver a lookup of the whole path so far.
std::string zipWithDeepLinks(std::size_t links, std::size_t components);

// A resource seal ("CodeResources") that seals nothing and carries `rules` omit rules, each
// written to backtrack on the names `unsealedName` makes.
std::string sealWithBacktrackingOmitRules(std::size_t rules);
// The name of the i-th unsealed file such a seal meets (relative to the content folder).
std::string unsealedName(std::size_t index);

}  // namespace tandrel::test
