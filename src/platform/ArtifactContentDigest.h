#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tandrel {

struct ArtifactContentDigestError {
    enum class Kind {
        invalidDecision,  // nothing at the path, or a tree entry that is not a file, folder or link
        fileSystem,       // listing, reading a link or reading a file failed
    };
    Kind kind;
    std::string message;

    std::string description() const { return message; }
};

// The one content digest of an artifact on disk, 64 lower-case hexadecimal characters: the value
// a trust decision or a download approval binds and every installer recomputes before it acts.
//
// The path is made absolute, "." and ".." are removed, then symbolic links in it are resolved,
// so an artifact given through a link is digested as what the link points to.
// - A file: SHA-256 of the field ("file", its own name) followed by its bytes.
// - A folder: every regular file and symbolic link below it is collected with its path relative
//   to the folder ("Contents/Info.plist"), sorted by that path after canonical composition in
//   code-point order (ties by bytes), and fed in turn: a file as the field ("file", path) and its
//   bytes; a link as the fields ("link", path) and ("destination", the link's stored text). Links
//   are never followed. Folders, the root's own name, permissions, owners, timestamps and
//   extended attributes are not part of the digest; an empty tree gives the SHA-256 of nothing.
// A field is "<bytes of tag>:<tag><bytes of value>:<value>", with no separator between fields.
// Reads the file system only; safe to call from several threads at once.
std::expected<std::string, ArtifactContentDigestError> artifactContentSHA256(const std::filesystem::path& path);

}  // namespace tandrel
