#include "model/BundleReadMemo.h"

#include <sys/stat.h>

#include "base/Dates.h"
#include "base/Expected.h"
#include "base/Json.h"
#include "base/Text.h"
#include "model/InfoPlistVersions.h"

namespace tandrel {

namespace {

double instantOf(std::int64_t seconds, std::int64_t nanoseconds) {
    return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace

std::optional<FileStamp> FileStamp::of(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
                     status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

void FileStamp::toJson(JsonWriter& writer) const {
    writer.set("device", device)
        .set("inode", inode)
        .set("size", size)
        .set("modifiedSeconds", modifiedSeconds)
        .set("modifiedNanoseconds", modifiedNanoseconds)
        .set("changedSeconds", changedSeconds)
        .set("changedNanoseconds", changedNanoseconds);
}

std::expected<FileStamp, JsonError> FileStamp::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(deviceValue, reader.required<std::uint64_t>("device"));
    TANDREL_TRY_ASSIGN(inodeValue, reader.required<std::uint64_t>("inode"));
    TANDREL_TRY_ASSIGN(sizeValue, reader.required<std::uint64_t>("size"));
    TANDREL_TRY_ASSIGN(modifiedSecondsValue, reader.required<std::int64_t>("modifiedSeconds"));
    TANDREL_TRY_ASSIGN(modifiedNanosecondsValue, reader.required<std::int64_t>("modifiedNanoseconds"));
    TANDREL_TRY_ASSIGN(changedSecondsValue, reader.required<std::int64_t>("changedSeconds"));
    TANDREL_TRY_ASSIGN(changedNanosecondsValue, reader.required<std::int64_t>("changedNanoseconds"));
    return FileStamp{deviceValue, inodeValue, sizeValue, modifiedSecondsValue, modifiedNanosecondsValue, changedSecondsValue,
                     changedNanosecondsValue};
}

std::optional<BundleFileStamps> BundleFileStamps::of(const std::filesystem::path& bundle) {
    auto folder = FileStamp::of(bundle);
    if (!folder) return std::nullopt;
    auto plist = FileStamp::of(bundle / "Contents" / "Info.plist");
    if (!plist) return std::nullopt;
    return BundleFileStamps{*folder, *plist};
}

bool BundleFileStamps::settledBefore(double instantSince1970) const {
    const double limit = instantSince1970 - kSettleSeconds;
    for (const FileStamp* stamp : {&bundle, &infoPlist}) {
        if (!(instantOf(stamp->modifiedSeconds, stamp->modifiedNanoseconds) < limit)) return false;
        if (!(instantOf(stamp->changedSeconds, stamp->changedNanoseconds) < limit)) return false;
    }
    return true;
}

std::optional<BundleReadMemo> BundleReadMemo::make(const BundleFileStamps& stampsBeforeRead, double stampedAt,
                                                   const PropertyList& infoPlist) {
    if (!stampsBeforeRead.settledBefore(stampedAt)) return std::nullopt;
    // The same conditions under which a capture of this Info.plist finds a fingerprint.
    const PropertyList::Dictionary* info = infoPlist.asDictionary();
    if (info == nullptr || info->empty()) return std::nullopt;
    const std::string* identifier = infoPlist.stringAt("CFBundleIdentifier");
    if (identifier == nullptr || trimWhitespace(*identifier).empty()) return std::nullopt;

    BundleReadMemo memo;
    memo.stamps = stampsBeforeRead;
    memo.bundleIdentifier = *identifier;
    const InfoPlistVersions versions = readInfoPlistVersions(*info);
    memo.version = versions.version;
    memo.build = versions.build;
    // As the installed Sparkle public key is read: a text value, trimmed.
    if (const PropertyList* key = infoPlist.find("SUPublicEDKey"))
        if (const std::string* text = key->asString()) memo.sparklePublicKey = trimWhitespace(*text);
    return memo;
}

std::optional<InstalledAppFingerprint> BundleReadMemo::fingerprintIfUnchanged(const std::filesystem::path& bundle) const {
    const std::optional<BundleFileStamps> now = BundleFileStamps::of(bundle);
    if (!now || *now != stamps) return std::nullopt;
    return InstalledAppFingerprint::make(bundle.string(), trimWhitespace(bundleIdentifier), version, build,
                                         std::nullopt, std::nullopt);
}

void BundleReadMemo::toJson(JsonWriter& writer) const {
    writer.set("bundle", stamps.bundle)
        .set("infoPlist", stamps.infoPlist)
        .set("bundleIdentifier", bundleIdentifier)
        .set("version", version)
        .set("build", build)
        .set("sparklePublicKey", sparklePublicKey);
}

std::expected<BundleReadMemo, JsonError> BundleReadMemo::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(bundle, reader.required<FileStamp>("bundle"));
    TANDREL_TRY_ASSIGN(plist, reader.required<FileStamp>("infoPlist"));
    TANDREL_TRY_ASSIGN(identifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_ASSIGN(version, reader.required<std::string>("version"));
    TANDREL_TRY_ASSIGN(build, reader.optional<std::string>("build"));
    TANDREL_TRY_ASSIGN(key, reader.optional<std::string>("sparklePublicKey"));
    BundleReadMemo memo;
    memo.stamps = BundleFileStamps{bundle, plist};
    memo.bundleIdentifier = std::move(identifier);
    memo.version = std::move(version);
    memo.build = std::move(build);
    memo.sparklePublicKey = std::move(key);
    return memo;
}

}  // namespace tandrel
