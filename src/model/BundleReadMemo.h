#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/JsonError.h"
#include "base/PropertyList.h"
#include "model/InstalledAppFingerprint.h"

namespace tandrel {

// The identity of one file as stat (links followed) reports it: device, inode, size, and the
// modification and status-change times to the nanosecond. Any write, rename over, or
// replacement of the file changes at least one of them.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    bool operator==(const FileStamp&) const = default;

    // None when the file cannot be stat'ed.
    static std::optional<FileStamp> of(const std::filesystem::path& file);

};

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

    bool operator==(const BundleReadMemo&) const = default;

    // The memo of an Info.plist that was read after `stampsBeforeRead` were taken at
    // `stampedAt` (seconds since 1970). None when the stamps have not settled by then, or when
    // a fingerprint capture of that Info.plist would find nothing (not a non-empty dictionary,
    // no non-blank text CFBundleIdentifier).
    static std::optional<BundleReadMemo> make(const BundleFileStamps& stampsBeforeRead, double stampedAt,
                                              const PropertyList& infoPlist);

    // The fingerprint a capture of the bundle at `bundle` would give now (without a code
    // directory hash or executable date), when the bundle still carries the memo's stamps;
    // otherwise none, and the bundle must be read.
    std::optional<InstalledAppFingerprint> fingerprintIfUnchanged(const std::filesystem::path& bundle) const;

    // Keys "stamps" (the bundle's then the Info.plist's device, inode, size, modification seconds
    // and nanoseconds, change seconds and nanoseconds: fourteen integers), "bundleIdentifier",
    // "version", "build" and "sparklePublicKey" (absent ones left out).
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
