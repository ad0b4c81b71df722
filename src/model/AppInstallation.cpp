/*
 * Builds, stores and compares records of installed application bundles. A record is put together
 * in make, which derives a repeatable identifier from the bundle identifier and path when none is
 * given. Product family and variant come from finding release-channel tokens as whole pieces of
 * the identifier or name. The edition searches rest on editionVersion: newerInstalledEdition
 * compares its results over a list, and the questions of covered updates and removal both go
 * through that search. Listing siblings and checking for removal read the disk as well.
 */
#include "model/AppInstallation.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Crypto.h"
#include "base/Dates.h"
#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "model/RecordCoding.h"
#include "model/InstalledAppFingerprint.h"

namespace tandrel {

namespace {

bool isBlank(char32_t c) {
    // White space of the space-and-tab class: no line breaks.
    switch (c) {
        case U'\n': case U'\r': case U'\v': case U'\f': case 0x85: case 0x2028: case 0x2029: return false;
        default: return c == U'\t' || isUnicodeWhiteSpace(c);
    }
}

bool isPunctuationSeparator(char32_t c) { return c == U'-' || c == U'.' || c == U'_'; }

// The pieces of the text split at every separator, empty pieces included, each as code points.
// Plain ASCII is split as it stands (each byte is its code point); other text is decoded first.
class Pieces {
public:
    // The ASCII branch keeps only a view of the text, so the caller's string must outlive this
    // object; a temporary would leave the view dangling. Other text is copied into points_.
    template <class IsSeparator>
    Pieces(std::string_view text, IsSeparator isSeparator) {
        if (isAscii(text)) {
            split(std::u32string_view(), text, isSeparator);
        } else {
            points_ = codePoints(text);
            split(std::u32string_view(points_), std::string_view(), isSeparator);
        }
    }
    // True when some piece equals the (ASCII) token.
    bool contains(std::string_view token) const {
        // Only whole pieces count: "beta" is found in "com.acme.beta" but not in
        // "com.acme.betamax".
        for (const auto& [start, length] : pieces_) {
            if (length != token.size()) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < length; ++i)
                same = at(start + i) == static_cast<char32_t>(static_cast<unsigned char>(token[i]));
            if (same) return true;
        }
        return false;
    }

private:
    template <class IsSeparator>
    void split(std::u32string_view points, std::string_view ascii, IsSeparator isSeparator) {
        ascii_ = ascii;
        const std::size_t size = points.empty() ? ascii.size() : points.size();
        std::size_t start = 0;
        // The index runs one past the end so that the last piece is closed without a separator
        // after it. "a-b" gives (0,1) and (2,1), "a-" gives (0,1) and an empty (2,0), and empty
        // text gives (0,0).
        for (std::size_t i = 0; i <= size; ++i) {
            if (i < size && !isSeparator(at(i))) continue;
            pieces_.emplace_back(start, i - start);
            start = i + 1;
        }
    }
    char32_t at(std::size_t index) const {
        return points_.empty() ? static_cast<char32_t>(static_cast<unsigned char>(ascii_[index])) : points_[index];
    }

    std::u32string points_;
    std::string_view ascii_;
    std::vector<std::pair<std::size_t, std::size_t>> pieces_;
};

// Copies the stretches between matches into a new string in one pass. The needle must not be
// empty, or the search would find the same position forever.
void removeAll(std::string& text, const std::string& needle) {
    std::string out;
    std::size_t position = 0;
    while (true) {
        const std::size_t found = text.find(needle, position);
        if (found == std::string::npos) break;
        out.append(text, position, found - position);
        position = found + needle.size();
    }
    out.append(text, position, std::string::npos);
    text = std::move(out);
}

// Removes the token together with the separator before it, then trims separators left at the end.
// With "beta", "com.acme.beta.mac" becomes "com.acme.mac"; a token at the very start has no
// separator before it and stays.
std::string stripChannelToken(std::string_view token, std::string text) {
    for (const char separator : {'.', '-', '_'}) removeAll(text, std::string(1, separator) + std::string(token));
    while (!text.empty() && (text.back() == '.' || text.back() == '-' || text.back() == '_')) text.pop_back();
    return text;
}

// The symbolic-link flag of a path; none when it cannot be read.
std::optional<bool> isSymbolicLink(const std::filesystem::path& path) {
    std::error_code error;
    // Looks at the link itself, where status would follow it to its target.
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || status.type() == std::filesystem::file_type::none ||
        status.type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    return status.type() == std::filesystem::file_type::symlink;
}

// The path text comes without a trailing "/", since the stem of a path ending in one is empty.
// Only the last extension goes: "Product 2024.1.app" gives "Product 2024.1".
std::string bundleNameWithoutExtension(const std::filesystem::path& location) {
    return std::filesystem::path(urlPathText(location)).stem().string();
}

std::optional<AppInstallation> siblingEditionInstallation(const std::filesystem::path& entry,
                                                          const AppInstallation& installation) {
    if (entry.extension() != ".app") return std::nullopt;
    // An optional without a value also differs from false, so an entry whose status cannot be read
    // is refused along with real links.
    if (isSymbolicLink(entry) != false) return std::nullopt;
    const auto fingerprint = InstalledAppFingerprint::capture(entry);
    if (!fingerprint || fingerprint->bundleIdentifier != installation.bundleIdentifier) return std::nullopt;
    // Built from the bundle on disk alone. With no team identifier, the team check in
    // newerInstalledEdition does not apply to it; with no explicit id, make derives one from this
    // path.
    return AppInstallation::make(std::nullopt, bundleNameWithoutExtension(entry), fingerprint->bundleIdentifier,
                                 fingerprint->version, fingerprint->build, entry, std::nullopt, std::nullopt,
                                 std::nullopt, HomebrewStatus::unknown(), nowSince1970(), std::nullopt);
}

}  // namespace

// ---- identity and JSON ----

void InstalledAppIdentity::toJson(JsonWriter& writer) const {
    setFileLocation(writer, "bundlePath", bundlePath);
    writer.set("bundleIdentifier", bundleIdentifier)
        .set("versionInfo", versionInfo)
        .set("detectedBinaryArchitectures", detectedBinaryArchitectures)
        .set("productFamily", productFamily)
        .set("variant", variant);
}

std::expected<InstalledAppIdentity, JsonError> InstalledAppIdentity::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(bundlePath, requiredFileLocation(reader, "bundlePath"));
    TANDREL_TRY_ASSIGN(bundleIdentifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_ASSIGN(versionInfo, reader.required<VersionInfo>("versionInfo"));
    TANDREL_TRY_ASSIGN(slices, reader.required<BinarySlices>("detectedBinaryArchitectures"));
    TANDREL_TRY_ASSIGN(productFamily, reader.required<std::string>("productFamily"));
    TANDREL_TRY_ASSIGN(variant, reader.optional<std::string>("variant"));
    return InstalledAppIdentity{std::move(bundlePath), std::move(bundleIdentifier), std::move(versionInfo), slices,
                                std::move(productFamily), std::move(variant)};
}

AppInstallation AppInstallation::make(std::optional<Uuid> id, std::string name, std::string bundleIdentifier,
                                      std::string currentVersion, std::optional<std::string> buildNumber,
                                      std::filesystem::path installLocation,
                                      std::optional<InstalledAppIdentity> identity, std::optional<std::string> teamId,
                                      std::optional<std::string> providerIdentifier, HomebrewStatus homebrewStatus,
                                      double lastModifiedDate, std::optional<std::string> iconData) {
    AppInstallation installation;
    // Must run before the moves below, which take away the bundleIdentifier and installLocation it
    // is computed from.
    installation.id = id ? *id : stableIdentifier(bundleIdentifier, installLocation);
    installation.name = std::move(name);
    installation.bundleIdentifier = std::move(bundleIdentifier);
    installation.currentVersion = std::move(currentVersion);
    installation.buildNumber = std::move(buildNumber);
    installation.installLocation = std::move(installLocation);
    installation.identity = std::move(identity);
    installation.teamId = std::move(teamId);
    installation.providerIdentifier = std::move(providerIdentifier);
    installation.homebrewStatus = std::move(homebrewStatus);
    installation.lastModifiedDate = lastModifiedDate;
    installation.iconData = std::move(iconData);
    return installation;
}

void AppInstallation::toJson(JsonWriter& writer) const {
    writer.set("id", id)
        .set("name", name)
        .set("bundleIdentifier", bundleIdentifier)
        .set("currentVersion", currentVersion)
        .set("buildNumber", buildNumber);
    setFileLocation(writer, "installLocation", installLocation);
    writer.set("identity", identity)
        .set("teamId", teamId)
        .set("providerIdentifier", providerIdentifier)
        .set("homebrewStatus", homebrewStatus)
        .date("lastModifiedDate", lastModifiedDate);
    if (iconData) writer.set("iconData", base64Encode(*iconData));
}

std::expected<AppInstallation, JsonError> AppInstallation::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(id, reader.required<Uuid>("id"));
    TANDREL_TRY_ASSIGN(name, reader.required<std::string>("name"));
    TANDREL_TRY_ASSIGN(bundleIdentifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_ASSIGN(currentVersion, reader.required<std::string>("currentVersion"));
    TANDREL_TRY_ASSIGN(buildNumber, reader.optional<std::string>("buildNumber"));
    TANDREL_TRY_ASSIGN(installLocation, requiredFileLocation(reader, "installLocation"));
    TANDREL_TRY_ASSIGN(identity, reader.optional<InstalledAppIdentity>("identity"));
    TANDREL_TRY_ASSIGN(teamId, reader.optional<std::string>("teamId"));
    TANDREL_TRY_ASSIGN(providerIdentifier, reader.optional<std::string>("providerIdentifier"));
    TANDREL_TRY_ASSIGN(homebrewStatus, reader.required<HomebrewStatus>("homebrewStatus"));
    TANDREL_TRY_ASSIGN(lastModifiedDate, reader.date("lastModifiedDate"));
    TANDREL_TRY_ASSIGN(iconData, optionalBase64Bytes(reader, "iconData"));
    // The stored id is passed on explicitly, so a record keeps the identifier it was written with
    // even if stableIdentifier would now give another.
    return make(id, std::move(name), std::move(bundleIdentifier), std::move(currentVersion), std::move(buildNumber),
                std::move(installLocation), std::move(identity), std::move(teamId), std::move(providerIdentifier),
                std::move(homebrewStatus), lastModifiedDate, std::move(iconData));
}

// ---- identifier, versions, identity ----

Uuid AppInstallation::stableIdentifier(std::string_view bundleIdentifier, const std::filesystem::path& location) {
    // For example, "com.acme.app:/Applications/Acme.app" is hashed and the front of the digest
    // becomes the id. A moved bundle therefore gets a new id, and a change to how this text is put
    // together would change the ids of bundles already recorded.
    std::string text(bundleIdentifier);
    text += ':';
    text += urlPathText(location);
    const Sha256Digest digest = sha256(text);
    Uuid::Bytes bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    return Uuid::fromBytes(bytes);
}

std::optional<InfoPlistVersions> readBundleVersions(const AppInstallation& installation) {
    auto plist = readPropertyListFile(installation.installLocation / "Contents" / "Info.plist");
    if (!plist) return std::nullopt;
    const PropertyList::Dictionary* info = plist->asDictionary();
    if (info == nullptr) return std::nullopt;
    return readInfoPlistVersions(*info);
}

InstalledAppIdentity AppInstallation::resolvedIdentity(const AppInstallation& installation,
                                                       const BinarySliceTools& tools) {
    // A stored identity wins without a look at the disk, even if the record's version fields have
    // been changed since.
    if (installation.identity) return *installation.identity;
    InstalledAppIdentity identity;
    identity.bundlePath = installation.installLocation;
    identity.bundleIdentifier = installation.bundleIdentifier;
    identity.versionInfo = VersionInfo(installation.currentVersion, installation.buildNumber);
    // Without an executable the slices keep their default value, and the identity is still
    // returned.
    if (const auto executable = BinarySlices::executableURL(installation.installLocation))
        identity.detectedBinaryArchitectures = BinarySlices::detect(*executable, tools);
    auto family = detectProductFamily(installation.bundleIdentifier, installation.name);
    identity.productFamily = std::move(family.family);
    identity.variant = std::move(family.variant);
    return identity;
}

AppInstallation AppInstallation::withIdentity(const AppInstallation& installation, InstalledAppIdentity identity) {
    AppInstallation copy = installation;
    copy.identity = std::move(identity);
    return copy;
}

// ---- channel tokens and product family ----

std::optional<std::string> detectReleaseChannelToken(std::string_view text) {
    const std::string lower = toLower(text);
    const Pieces punctuated(lower, isPunctuationSeparator);
    const Pieces blank(lower, isBlank);
    // Both splits are tried for each token, so table order decides before the kind of separator:
    // "app-dev-x beta" gives "beta", although "dev" is a piece too. A token must fill a piece of
    // one split; "app beta-2" has none.
    for (const auto token : kReleaseChannelTokens)
        if (punctuated.contains(token) || blank.contains(token)) return std::string(token);
    return std::nullopt;
}

ProductFamily detectProductFamily(std::string_view bundleIdentifier, std::string_view name) {
    const std::string id = toLower(trimWhitespace(bundleIdentifier));
    const std::string lowerName = toLower(trimWhitespace(name));
    // The identifier is split only at punctuation and the name only at blanks, so a name such as
    // "Editor-Beta" yields no token.
    const Pieces idPieces(id, isPunctuationSeparator);
    const Pieces namePieces(lowerName, isBlank);
    for (const auto token : kReleaseChannelTokens) {
        if (!idPieces.contains(token) && !namePieces.contains(token)) continue;
        // The token is stripped from the identifier even when only the name matched.
        // "com.acme.editor" named "Editor Beta" keeps its identifier as the family, and
        // "com.acme.editor.beta" ends in that same family, both with variant "beta".
        std::string family = stripChannelToken(token, id);
        // An identifier made of just a separator and the token, such as ".beta", strips to
        // nothing; the whole identifier then stands as the family.
        if (family.empty()) family = id;
        return ProductFamily{std::move(family), std::string(token)};
    }
    return ProductFamily{id, std::nullopt};
}

// ---- editions ----

std::optional<std::string> AppInstallation::editionVersion(const AppInstallation& installation) {
    if (installation.bundleIdentifier != kEditionProductBundleIdentifier) return std::nullopt;
    const auto words = splitNonEmpty(bundleNameWithoutExtension(installation.installLocation), ' ');
    const std::string word = words.empty() ? std::string() : words.back();
    if (!isEditionWord(word)) return std::nullopt;
    // The version has to agree with the name: "Product 2024.1.app" at version "2024.1.3" yields
    // "2024.1", but at "2024.2.0" it yields nothing.
    if (!versionBelongsToEdition(installation.currentVersion, word)) return std::nullopt;
    return word;
}

bool AppInstallation::isEditionWord(std::string_view word) {
    if (isAscii(word)) {
        // Read in place; the pattern below says the same of plain ASCII.
        if (word.size() < 6 || word[4] != '.') return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (i != 4 && (word[i] < '0' || word[i] > '9')) return false;
        return true;
    }
    // Digits of every script count, as the pattern reads them.
    static const Regex editionWord = Regex::fromLiteral(R"(^\d{4}\.\d+$)");
    return editionWord.matchesWhole(word);
}

bool AppInstallation::versionBelongsToEdition(std::string_view version, std::string_view edition) {
    if (version == edition) return true;
    // The length test comes first so that the index below stays inside the version. The point
    // after the edition keeps "2024.10" out of edition "2024.1".
    return version.size() > edition.size() && version.substr(0, edition.size()) == edition &&
           version[edition.size()] == '.';
}

std::optional<AppInstallation> AppInstallation::newerInstalledEdition(
    const AppInstallation& installation, const std::vector<AppInstallation>& installations) {
    const auto edition = editionVersion(installation);
    if (!edition) return std::nullopt;
    const AppInstallation* best = nullptr;
    for (const auto& candidate : installations) {
        if (candidate.id == installation.id || candidate.bundleIdentifier != installation.bundleIdentifier) continue;
        const auto candidateEdition = editionVersion(candidate);
        if (!candidateEdition || *candidateEdition == *edition) continue;
        if (installation.teamId && candidate.teamId && *installation.teamId != *candidate.teamId) continue;
        // The edition word decides whether a candidate is newer; full versions only choose among
        // those that are. For edition "2023.3", installed versions 2024.1.5 and 2024.2.1 both
        // qualify and the second is returned.
        if (VersionComparator::compare(*edition, *candidateEdition) != -1) continue;
        // A linear scan for the newest installed version; the earliest of equals stays.
        if (best == nullptr || VersionComparator::compare(best->currentVersion, candidate.currentVersion) == -1)
            best = &candidate;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

bool AppInstallation::isNewerEditionInstalled(std::string_view candidateVersion, const AppInstallation& installation,
                                              const std::optional<AppInstallation>& newerEdition) {
    const auto edition = editionVersion(installation);
    if (!edition || !newerEdition) return false;
    // A list of one puts the given edition through the same tests of product, team and order as a
    // search would, rather than taking the caller's word for it.
    if (!newerInstalledEdition(installation, {*newerEdition})) return false;
    // An update within the installed edition is not covered by another edition. With 2024.1.3
    // installed and 2024.2.1 beside it, candidate 2024.1.4 gives false here, while 2024.2.0 goes
    // on and counts as covered.
    if (versionBelongsToEdition(candidateVersion, *edition)) return false;
    const int order = VersionComparator::compare(newerEdition->currentVersion, candidateVersion);
    return order == 0 || order == 1;
}

std::vector<AppInstallation> siblingEditionInstallations(const AppInstallation& installation) {
    if (!AppInstallation::editionVersion(installation)) return {};
    // With a trailing "/" left on, the parent would be the bundle itself rather than the folder
    // that holds it.
    const std::filesystem::path folder = std::filesystem::path(urlPathText(installation.installLocation)).parent_path();
    std::error_code error;
    std::filesystem::directory_iterator iterator(folder, error);
    if (error) return {};
    std::vector<std::filesystem::path> entries;
    for (const std::filesystem::directory_iterator end; iterator != end; iterator.increment(error)) {
        if (error) return {};
        const std::string name = iterator->path().filename().string();
        if (!name.empty() && name.front() != '.') entries.push_back(iterator->path());
    }
    // Directory order is unspecified and newerInstalledEdition keeps the first of equal versions,
    // so sorting makes the outcome repeatable.
    std::sort(entries.begin(), entries.end());
    std::vector<AppInstallation> siblings;
    // The folder lists the installation's own bundle too; newerInstalledEdition passes over it,
    // since its id or edition word is the same.
    for (const auto& entry : entries)
        if (auto sibling = siblingEditionInstallation(entry, installation)) siblings.push_back(std::move(*sibling));
    return siblings;
}

bool AppInstallation::isRemovableOlderEdition(const AppInstallation& installation,
                                              const std::vector<AppInstallation>& siblings) {
    if (!newerInstalledEdition(installation, siblings)) return false;
    // A trailing "/" would make the check follow the link to its target, so it is taken off first.
    // A status that cannot be read refuses the removal.
    if (isSymbolicLink(std::filesystem::path(urlPathText(installation.installLocation))) != false) return false;
    // The bundle is read again because the record may be older than the disk. One updated in place
    // since then differs in version or build and is not removable.
    const auto fingerprint = InstalledAppFingerprint::capture(installation.installLocation);
    if (!fingerprint) return false;
    return fingerprint->bundleIdentifier == installation.bundleIdentifier &&
           fingerprint->version == installation.currentVersion && fingerprint->build == installation.buildNumber;
}

bool isAvoidedAppStoreBundle(std::string_view bundleIdentifier) {
    // The table is in lower case and new entries have to be too, because the input is lowered
    // before the exact comparison. Blank input gives false.
    const std::string normalized = toLower(trimWhitespace(bundleIdentifier));
    if (normalized.empty()) return false;
    return std::find(kAvoidedAppStoreBundleIdentifiers.begin(), kAvoidedAppStoreBundleIdentifiers.end(),
                     normalized) != kAvoidedAppStoreBundleIdentifiers.end();
}

}  // namespace tandrel
