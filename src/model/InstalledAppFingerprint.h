#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonError.h"

namespace tandrel {

class CodeDirectoryHashReading;

// The identity of one installed bundle as it lies on disk: where it is, what it claims to be and
// which code it holds. Two equal fingerprints mean the same bundle is still in place.
struct InstalledAppFingerprint {
    std::string canonicalPath;  // standardised, symbolic links resolved
    std::string bundleIdentifier;
    std::string version;
    std::optional<std::string> build;
    // Seconds since 1970, kept exactly as read (the digest depends on its bits). Present only for
    // a bundle whose code-directory hash cannot be read.
    std::optional<double> executableModificationDate;
    std::optional<std::string> codeDirectoryHash;  // lower-case hexadecimal

    bool operator==(const InstalledAppFingerprint&) const = default;

    // The normalising constructor of new fingerprints: the path is standardised and its symbolic
    // links resolved against the file system now; identifier, version and build are trimmed (a
    // blank build stays present and empty); the hash is trimmed and lower-cased.
    static InstalledAppFingerprint make(std::string_view path, std::string_view bundleIdentifier,
                                        std::string_view version, const std::optional<std::string>& build,
                                        std::optional<double> executableModificationDate,
                                        const std::optional<std::string>& codeDirectoryHash);

    // The same for a path already standardised and resolved (as canonicalBundlePath gives it).
    static InstalledAppFingerprint ofCanonicalPath(std::string canonicalPath, std::string_view bundleIdentifier,
                                                   std::string_view version, const std::optional<std::string>& build);

    // Reads the bundle's Info.plist and its code-directory hash through `reader` (for a bundle
    // without one, its main executable's modification date). None when the Info.plist cannot be
    // read or parsed, is not a non-empty dictionary, or has no non-blank text CFBundleIdentifier.
    // Never reports an error. Without a reader, the process-wide default reader is used.
    static std::optional<InstalledAppFingerprint> capture(const std::filesystem::path& bundle,
                                                          const CodeDirectoryHashReading& reader);
    static std::optional<InstalledAppFingerprint> capture(const std::filesystem::path& bundle);

    // The modification date of "Contents/MacOS/<name>" (the name exactly as given), or none. A
    // name that is empty, "." or "..", or holds "/" or NUL names no executable inside the bundle
    // and gives none.
    static std::optional<double> readExecutableModificationDate(std::string_view executableName,
                                                                const std::filesystem::path& bundle);

    // lengthPrefixedSHA256Hex of path, identifier, version, build, the date's bits (seconds since
    // 2001 as an IEEE-754 double, printed as an unsigned decimal) and the hash; absent ones empty.
    std::string canonicalDigest() const;

    // Keys are the field names; absent optionals are left out; the date follows the writer's
    // encoding. Reading touches no file: texts are trimmed and the path standardised as text, but
    // its links are taken as stored (they were resolved when the fingerprint was made). A stored
    // fingerprint so reads back as it was written: its digest, bound into candidate and record
    // fingerprints, does not change with the links of the moment, and a folder swapped for a link
    // since cannot make it match a bundle in another place.
    void toJson(JsonWriter& writer) const;
    static std::expected<InstalledAppFingerprint, JsonError> fromJson(const JsonReader& reader);
};

// A path as fingerprints hold it: standardised, symbolic links of its existing part resolved, no
// trailing "/".
std::string canonicalBundlePath(std::string_view path);

// SHA-256 over the texts, each preceded by its UTF-8 byte count as a 64-bit big-endian integer;
// 64 lower-case hexadecimal digits.
std::string lengthPrefixedSHA256Hex(const std::vector<std::string>& texts);

// The text of a date inside a digest: the decimal of the unsigned 64-bit integer with the bits of
// the date's seconds since 2001 (an instant of seconds since 1970 goes in).
std::string digestDateText(double secondsSince1970);

}  // namespace tandrel
