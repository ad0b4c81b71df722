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
    // The stamps as one array of numbers: names for each of its fourteen fields would make a memo
    // as large as the installation it goes with.
    nlohmann::json numbers = nlohmann::json::array();
    for (const FileStamp* stamp : {&stamps.bundle, &stamps.infoPlist}) {
        for (std::uint64_t value : {stamp->device, stamp->inode, stamp->size}) numbers.push_back(value);
        for (std::int64_t value : {stamp->modifiedSeconds, stamp->modifiedNanoseconds, stamp->changedSeconds,
                                   stamp->changedNanoseconds})
            numbers.push_back(value);
    }
    writer.set("stamps", numbers)
        .set("bundleIdentifier", bundleIdentifier)
        .set("version", version)
        .set("build", build)
        .set("sparklePublicKey", sparklePublicKey);
}

std::expected<BundleReadMemo, JsonError> BundleReadMemo::fromJson(const JsonReader& reader) {
    const nlohmann::json& object = reader.json();
    const auto numbers = object.find("stamps");
    if (numbers == object.end() || !numbers->is_array() || numbers->size() != 14)
        return std::unexpected(json_detail::typeMismatch("an array of 14 integers",
                                                         numbers == object.end() ? nlohmann::json() : *numbers,
                                                         "stamps"));
    FileStamp read[2];
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t k = 0; k < 7; ++k) {
            const nlohmann::json& value = (*numbers)[i * 7 + k];
            // Device, inode and size first (never negative), then the four times.
            if (k < 3 ? !value.is_number_unsigned() : !value.is_number_integer())
                return std::unexpected(json_detail::typeMismatch("an integer", value, "stamps"));
        }
        const auto at = [&](std::size_t k) -> const nlohmann::json& { return (*numbers)[i * 7 + k]; };
        read[i] = FileStamp{at(0).get<std::uint64_t>(), at(1).get<std::uint64_t>(), at(2).get<std::uint64_t>(),
                            at(3).get<std::int64_t>(),  at(4).get<std::int64_t>(),  at(5).get<std::int64_t>(),
                            at(6).get<std::int64_t>()};
    }
    const FileStamp& bundle = read[0];
    const FileStamp& plist = read[1];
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
