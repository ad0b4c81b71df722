#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/FileStamp.h"
#include "base/JsonError.h"
#include "base/PropertyList.h"
#include "model/InstalledAppFingerprint.h"

namespace tandrel {

// The bundle folder and its Contents/Info.plist, stamped together.
struct BundleFileStamps {
    FileStamp bundle;
    FileStamp infoPlist;

    bool operator==(const BundleFileStamps&) const = default;

    // None when either cannot be stat'ed.
    static std::optional<BundleFileStamps> of(const std::filesystem::path& bundle);

    // Whether every time in the stamps lies at least kSettleSeconds before `instant`. A file
    // written again within the same tick of the file system's clock can keep all its stamps
    // (same size, same times); once its times are this far behind the clock, any later write
    // gives it newer ones. Two seconds cover the coarsest clocks in use (two-second FAT times).
    bool settledBefore(double instantSince1970) const;
    static constexpr double kSettleSeconds = 2.0;
};

// What a read of a bundle's Info.plist gave, with the stamps the bundle had just before that
// read: as long as the bundle still carries exactly these stamps, its Info.plist still holds the
// same bytes, and a fingerprint capture would read back the same identifier, version and build,
// and the same Sparkle public key. It lets the warm start validate a cached row without reading
// the bundle again.
struct BundleReadMemo {
    BundleFileStamps stamps;
    std::string bundleIdentifier;  // as written (a capture trims it)
    std::string version;           // as readInfoPlistVersions gives them
    std::optional<std::string> build;
    std::optional<std::string> sparklePublicKey;  // trimmed; none when absent or not text
    // The main executable's stamp, taken before its architectures were read: as long as the file
    // the Info.plist names still carries it, it holds the same bytes and the same architectures.
    // None when there was no executable to stamp or its stamp had not settled.
    std::optional<FileStamp> executable;

    bool operator==(const BundleReadMemo&) const = default;

    // The memo of an Info.plist that was read after `stampsBeforeRead` were taken at
    // `stampedAt` (seconds since 1970), with the main executable's stamp taken before its read.
    // None when the stamps have not settled by then, or when a fingerprint capture of that
    // Info.plist would find nothing (not a non-empty dictionary, no non-blank text
    // CFBundleIdentifier); an executable stamp that has not settled is left out.
    static std::optional<BundleReadMemo> make(const BundleFileStamps& stampsBeforeRead, double stampedAt,
                                              const PropertyList& infoPlist,
                                              const std::optional<FileStamp>& executableBeforeRead = std::nullopt);

    // Whether the bundle and its Info.plist still carry the memo's stamps.
    bool stampsUnchanged(const std::filesystem::path& bundle) const;

    // Whether the main executable, which carries `executableNow` (none: it could not be stat'ed),
    // is the one whose architectures were read with this memo.
    bool executableUnchanged(const std::optional<FileStamp>& executableNow) const {
        return executable && executableNow && *executable == *executableNow;
    }

    // The fingerprint a capture of the bundle at `bundle` would give now (without a code
    // directory hash or executable date), when the bundle still carries the memo's stamps;
    // otherwise none, and the bundle must be read.
    std::optional<InstalledAppFingerprint> fingerprintIfUnchanged(const std::filesystem::path& bundle) const;
    // The same for a bundle whose own stamp and resolved path were just taken (a status of the
    // bundle that found no link, and its resolved folder): only its Info.plist is stat'ed here.
    std::optional<InstalledAppFingerprint> fingerprintIfUnchanged(const std::filesystem::path& bundle,
                                                                  const FileStamp& bundleNow,
                                                                  std::string canonicalPath) const;

    // Keys "stamps" (the bundle's then the Info.plist's device, inode, size, modification seconds
    // and nanoseconds, change seconds and nanoseconds: fourteen integers), "bundleIdentifier",
    // "version", "build", "sparklePublicKey" and "executableStamp" (the executable's seven
    // integers in the same order), absent ones left out.
    void toJson(JsonWriter& writer) const;
    static std::expected<BundleReadMemo, JsonError> fromJson(const JsonReader& reader);
};

// A memo carried along with an installation. It says nothing about which installation it is:
// two installations are equal whatever memo they carry.
struct BundleReadMemoSlot {
    std::optional<BundleReadMemo> memo;

    bool operator==(const BundleReadMemoSlot&) const { return true; }
};

}  // namespace tandrel
