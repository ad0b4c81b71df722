/*
 * Remembers what one read of a bundle's Info.plist gave and later tells from file stamps alone
 * whether that result still holds. The stamps have to be taken before the read and handed to make,
 * which refuses them while they are too fresh. Afterwards the two fingerprintIfUnchanged overloads
 * compare them with the files' present state and rebuild the fingerprint from the remembered
 * fields. The JSON form stores stamps as bare numbers, so writer and reader depend on one fixed
 * order.
 */
#include "model/BundleReadMemo.h"

#include <initializer_list>
#include <vector>

#include "base/Dates.h"
#include "base/Expected.h"
#include "base/Json.h"
#include "base/Text.h"
#include "model/InfoPlistVersions.h"
#include "model/SparkleSignature.h"

namespace tandrel {

// Both files are needed because rewriting Contents/Info.plist leaves the times of the bundle
// folder itself as they were. A bundle without an Info.plist in that place has no stamps at all.
std::optional<BundleFileStamps> BundleFileStamps::of(const std::filesystem::path& bundle) {
    auto folder = FileStamp::of(bundle);
    if (!folder) return std::nullopt;
    auto plist = FileStamp::of(bundle / "Contents" / "Info.plist");
    if (!plist) return std::nullopt;
    return BundleFileStamps{*folder, *plist};
}

// With stamps taken at 1000.0 the limit is 998.0: a file last changed at 997.5 passes, one changed
// at 999.0 does not. One fresh file is enough to make the pair unsettled.
bool BundleFileStamps::settledBefore(double instantSince1970) const {
    const double limit = instantSince1970 - kSettleSeconds;
    return bundle.timesBefore(limit) && infoPlist.timesBefore(limit);
}

std::optional<BundleReadMemo> BundleReadMemo::make(const BundleFileStamps& stampsBeforeRead, double stampedAt,
                                                   const PropertyList& infoPlist,
                                                   const std::optional<FileStamp>& executableBeforeRead) {
    // A later write could leave unsettled stamps as they are, so the memo would vouch for old
    // contents. Without a memo the bundle is simply read again.
    if (!stampsBeforeRead.settledBefore(stampedAt)) return std::nullopt;
    // The same conditions under which a capture of this Info.plist finds a fingerprint.
    const PropertyList::Dictionary* info = infoPlist.asDictionary();
    if (info == nullptr || info->empty()) return std::nullopt;
    const std::string* identifier = infoPlist.stringAt("CFBundleIdentifier");
    // Trimming serves only this test for a blank identifier. The untrimmed text is what gets
    // stored, and fingerprintIfUnchanged trims it when it builds the fingerprint.
    if (identifier == nullptr || trimWhitespace(*identifier).empty()) return std::nullopt;

    BundleReadMemo memo;
    memo.stamps = stampsBeforeRead;
    memo.bundleIdentifier = *identifier;
    const InfoPlistVersions versions = readInfoPlistVersions(*info);
    memo.version = versions.version;
    memo.build = versions.build;
    // The installed Sparkle public key as the signature check reads it; a key that is not text
    // is remembered as none, and the check reads the bundle itself to refuse it.
    if (auto key = sparklePublicKeyIn(infoPlist)) memo.sparklePublicKey = std::move(*key);
    // The executable settles on its own account: a fresh one costs only its stamp, not the memo,
    // and executableUnchanged then answers false.
    if (executableBeforeRead && executableBeforeRead->timesBefore(stampedAt - BundleFileStamps::kSettleSeconds))
        memo.executable = executableBeforeRead;
    return memo;
}

bool BundleReadMemo::stampsUnchanged(const std::filesystem::path& bundle) const {
    // A failed stat gives no stamps and so counts as changed, which sends the caller back to
    // reading the bundle.
    const std::optional<BundleFileStamps> now = BundleFileStamps::of(bundle);
    return now && *now == stamps;
}

std::optional<InstalledAppFingerprint> BundleReadMemo::fingerprintIfUnchanged(const std::filesystem::path& bundle) const {
    if (!stampsUnchanged(bundle)) return std::nullopt;
    // The path goes in as given and the factory works out its canonical form. The other overload
    // skips that work because its caller already has the resolved path.
    return InstalledAppFingerprint::make(bundle.string(), trimWhitespace(bundleIdentifier), version, build,
                                         std::nullopt, std::nullopt);
}

std::optional<InstalledAppFingerprint> BundleReadMemo::fingerprintIfUnchanged(const std::filesystem::path& bundle,
                                                                             const FileStamp& bundleNow,
                                                                             std::string canonicalPath) const {
    // The folder's stamp is compared first, so a changed bundle is turned away without any file
    // access. It must belong to the same bundle as the path, since nothing here checks that.
    if (bundleNow != stamps.bundle) return std::nullopt;
    const std::optional<FileStamp> plist = FileStamp::of(bundle / "Contents" / "Info.plist");
    if (!plist || *plist != stamps.infoPlist) return std::nullopt;
    return InstalledAppFingerprint::ofCanonicalPath(std::move(canonicalPath), trimWhitespace(bundleIdentifier), version,
                                                    build);
}

namespace {

// Stamps as one array of numbers, seven for each: names for each field would make a memo as
// large as the installation it goes with.
nlohmann::json stampNumbers(std::initializer_list<const FileStamp*> stamps) {
    nlohmann::json numbers = nlohmann::json::array();
    for (const FileStamp* stamp : stamps) {
        // The loop variable's type matters: these three go in as unsigned JSON numbers, the kind
        // stampsAt insists on for them, while the times may be negative and go in as signed.
        for (std::uint64_t value : {stamp->device, stamp->inode, stamp->size}) numbers.push_back(value);
        for (std::int64_t value : {stamp->modifiedSeconds, stamp->modifiedNanoseconds, stamp->changedSeconds,
                                   stamp->changedNanoseconds})
            numbers.push_back(value);
    }
    return numbers;
}

// The `count` stamps of the array under `key`.
std::expected<std::vector<FileStamp>, JsonError> stampsAt(const JsonReader& reader, const char* key,
                                                          std::size_t count) {
    auto found = reader.optional<nlohmann::json>(key);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::optional<nlohmann::json>& numbers = *found;
    // A missing key is an error here too, reported as a null value. For two stamps the array must
    // hold exactly 14 numbers, which keeps every index below within bounds.
    if (!numbers || !numbers->is_array() || numbers->size() != count * 7)
        return std::unexpected(json_detail::typeMismatch("an array of " + std::to_string(count * 7) + " integers",
                                                         numbers ? *numbers : nlohmann::json(), key));
    std::vector<FileStamp> read(count);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < 7; ++k) {
            // Stamps lie one after another: with i = 1 and k = 2 this is element 9, the size in
            // the second stamp.
            const nlohmann::json& value = (*numbers)[i * 7 + k];
            // Device, inode and size first (never negative), then the four times.
            if (k < 3 ? !value.is_number_unsigned() : !value.is_number_integer())
                return std::unexpected(json_detail::typeMismatch("an integer", value, key));
        }
        const auto at = [&](std::size_t k) -> const nlohmann::json& { return (*numbers)[i * 7 + k]; };
        // The values are placed by position, so this order must stay the one stampNumbers writes;
        // a swap would still decode but would match no file.
        read[i] = FileStamp{at(0).get<std::uint64_t>(), at(1).get<std::uint64_t>(), at(2).get<std::uint64_t>(),
                            at(3).get<std::int64_t>(),  at(4).get<std::int64_t>(),  at(5).get<std::int64_t>(),
                            at(6).get<std::int64_t>()};
    }
    return read;
}

}  // namespace

void BundleReadMemo::toJson(JsonWriter& writer) const {
    writer.set("stamps", stampNumbers({&stamps.bundle, &stamps.infoPlist}))
        .set("bundleIdentifier", bundleIdentifier)
        .set("version", version)
        .set("build", build)
        .set("sparklePublicKey", sparklePublicKey);
    // Written only when present, because the stamp's address is taken here.
    if (executable) writer.set("executableStamp", stampNumbers({&*executable}));
}

std::expected<BundleReadMemo, JsonError> BundleReadMemo::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(read, stampsAt(reader, "stamps", 2));
    TANDREL_TRY_ASSIGN(identifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_ASSIGN(version, reader.required<std::string>("version"));
    TANDREL_TRY_ASSIGN(build, reader.optional<std::string>("build"));
    TANDREL_TRY_ASSIGN(key, reader.optional<std::string>("sparklePublicKey"));
    BundleReadMemo memo;
    // The first stamp is the bundle's and the second the Info.plist's, as toJson passes them.
    memo.stamps = BundleFileStamps{read[0], read[1]};
    memo.bundleIdentifier = std::move(identifier);
    memo.version = std::move(version);
    memo.build = std::move(build);
    memo.sparklePublicKey = std::move(key);
    // A memo without this key is valid and has no executable stamp. A key that is there but
    // malformed fails the whole memo.
    if (reader.contains("executableStamp")) {
        TANDREL_TRY_ASSIGN(executable, stampsAt(reader, "executableStamp", 1));
        memo.executable = executable[0];
    }
    return memo;
}

}  // namespace tandrel
