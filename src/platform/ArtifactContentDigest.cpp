/*
 * Computes one SHA-256 over an artifact, whether a single file or a whole folder. A path is first
 * resolved to its real location; a file is then hashed directly, while a folder is walked
 * recursively into a flat list, sorted, and fed entry by entry into one hasher. The walk's order
 * depends on the file system, so nothing is hashed until the list is complete and sorted. Folder
 * digests go through CheckMemo, file digests do not.
 */
#include "platform/ArtifactContentDigest.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/CheckMemo.h"
#include "base/Crypto.h"
#include "base/Text.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

struct ArtifactTreeEntry {
    fs::path path;
    std::string relativePath;
    std::string sortKey;  // the relative path in canonical composition
    bool isSymbolicLink = false;
};

ArtifactContentDigestError invalidDecision() {
    return {ArtifactContentDigestError::Kind::invalidDecision,
            "Tandrel could not create a valid trust decision for this artifact. Its download mark was not changed."};
}

ArtifactContentDigestError fileSystemError(const fs::path& path, const char* action, const std::error_code& error) {
    return {ArtifactContentDigestError::Kind::fileSystem,
            "\u201C" + path.string() + "\u201D could not be " + action + ": " + error.message() + "."};
}

// The lengths keep neighbouring fields apart: ("file", "a.txt") feeds "4:file5:a.txt", so no other
// split of tag and value gives the same bytes.
void appendDigestField(Sha256Hasher& hasher, std::string_view tag, std::string_view value) {
    hasher.update(std::to_string(tag.size()) + ":" + std::string(tag) + std::to_string(value.size()) + ":" +
                  std::string(value));
}

std::expected<void, ArtifactContentDigestError> appendDigestFile(Sha256Hasher& hasher, const fs::path& path,
                                                                 std::string_view relativePath,
                                                                 bool refuseSymbolicLink) {
    // The name goes in before the file is opened, so after a failure the hasher holds half an
    // entry and must be dropped, as both callers do.
    appendDigestField(hasher, "file", relativePath);
    auto fed = hasher.updateFromFile(path, refuseSymbolicLink);
    if (fed) return {};
    // A pipe, socket or device would block or never end: it is no artifact.
    if (fed.error().kind == CryptoError::Kind::notRegularFile) return std::unexpected(invalidDecision());
    return std::unexpected(ArtifactContentDigestError{ArtifactContentDigestError::Kind::fileSystem, fed.error().message});
}

// Appends to entries in whatever order the file system lists them. A folder adds no entry of its
// own, only a longer prefix for what lies below it, so an empty folder leaves no trace.
std::expected<void, ArtifactContentDigestError> collectArtifactTreeEntries(const fs::path& directory,
                                                                           const std::string& prefix,
                                                                           std::vector<ArtifactTreeEntry>& entries) {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) return std::unexpected(fileSystemError(directory, "listed", error));
    // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
    // test of error after it tells a broken listing from a finished one.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const fs::path child = it->path();
        const std::string relativePath = prefix + child.filename().string();
        // symlink_status looks at the link itself; status would follow it, and the walk could then
        // leave the tree or run in circles.
        const fs::file_status status = it->symlink_status(error);
        if (error) return std::unexpected(fileSystemError(child, "examined", error));
        if (fs::is_symlink(status)) {
            entries.push_back({child, relativePath, toNFC(relativePath), true});
        } else if (fs::is_directory(status)) {
            auto collected = collectArtifactTreeEntries(child, relativePath + "/", entries);
            if (!collected) return collected;
        } else if (fs::is_regular_file(status)) {
            entries.push_back({child, relativePath, toNFC(relativePath), false});
        } else {
            return std::unexpected(invalidDecision());
        }
    }
    if (error) return std::unexpected(fileSystemError(directory, "listed", error));
    return {};
}

std::expected<std::string, ArtifactContentDigestError> treeDigest(const fs::path& resolved) {
    Sha256Hasher hasher;
    std::error_code error;
    std::vector<ArtifactTreeEntry> entries;
    auto collected = collectArtifactTreeEntries(resolved, "", entries);
    if (!collected) return std::unexpected(collected.error());
    // Canonically equivalent names that differ in their bytes fall back to byte order, so that
    // the digest of such a tree is fixed too.
    std::ranges::sort(entries, [](const ArtifactTreeEntry& a, const ArtifactTreeEntry& b) {
        // The sort key is the composed form, so "é" stored as one code point or as "e" with a
        // combining accent takes the same place in the order; the hashed path keeps its stored
        // bytes.
        if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
        return a.relativePath < b.relativePath;
    });
    for (const ArtifactTreeEntry& entry : entries) {
        if (entry.isSymbolicLink) {
            const fs::path destination = fs::read_symlink(entry.path, error);
            if (error) return std::unexpected(fileSystemError(entry.path, "read", error));
            appendDigestField(hasher, "link", entry.relativePath);
            appendDigestField(hasher, "destination", destination.string());
        } else {
            // The entry was listed as a regular file; a link swapped in since is not followed.
            auto fed = appendDigestFile(hasher, entry.path, entry.relativePath, true);
            if (!fed) return std::unexpected(fed.error());
        }
    }
    return toHex(hasher.finish());
}

}  // namespace

std::expected<std::string, ArtifactContentDigestError> artifactContentSHA256(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return std::unexpected(fileSystemError(path, "located", error));
    // The text is normalised before links are resolved, so in "a/link/../b" the ".." removes
    // "link" by name and gives "a/b", wherever the link points.
    const fs::path resolved = fs::canonical(absolute.lexically_normal(), error);
    if (error) {
        // Nothing there, a file used as a folder, and a loop of links all mean there is no
        // artifact to decide on; other errors are reported as file-system failures.
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
            error == std::errc::too_many_symbolic_link_levels) {
            return std::unexpected(invalidDecision());
        }
        return std::unexpected(fileSystemError(path, "located", error));
    }
    const fs::file_status status = fs::status(resolved, error);
    if (error) return std::unexpected(fileSystemError(resolved, "examined", error));

    Sha256Hasher hasher;
    if (!fs::is_directory(status)) {
        // The name fed in is that of the resolved file, so renaming a file changes its digest
        // while reaching it through a differently named link does not.
        auto fed = appendDigestFile(hasher, resolved, resolved.filename().string(), false);
        if (!fed) return std::unexpected(fed.error());
        return toHex(hasher.finish());
    }

    // Within an update run a tree is read once while its files stay as they were.
    std::optional<ArtifactContentDigestError> failure;
    // The callback can only answer a digest or none, so the reason for a failure is carried out
    // through the captured failure variable.
    const auto digest = CheckMemo::forTree("content-sha256", resolved, [&]() -> std::optional<std::string> {
        auto computed = treeDigest(resolved);
        if (computed) return std::move(*computed);
        failure = computed.error();
        return std::nullopt;
    });
    if (digest) return *digest;
    return std::unexpected(failure.value_or(invalidDecision()));
}

}  // namespace tandrel
