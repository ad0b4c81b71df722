/*
 * Builds, annotates, compares and serialises the single update candidate held for an installed
 * application, along with the action and minimum-system records beside it. A provider's answer is
 * copied into a candidate, an update plan then writes its architecture findings into the string
 * map actionPayload, and the payload readers turn those strings back into flags, sizes,
 * architectures and URLs. That map is the shared state: approving a migration reads the URLs the
 * annotation stored. Version judgement works on trimmed texts, numeric components and builds,
 * where -1 means the installed side is older. Annotating and approving return changed copies and
 * leave the original alone.
 */
#include "model/AppUpdateInfo.h"

#include <cstdio>
#include <tuple>

#include "base/Regex.h"
#include "base/Text.h"
#include "model/RecordCoding.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/UpdatePlan.h"
#include "platform/SystemFacts.h"
#include "model/UpdateInfo.h"

namespace tandrel {

namespace {

namespace Key = UpdatePayloadKey;

std::string key(std::string_view name) { return std::string(name); }

// Versions that say nothing about order: blank text, the literal "0.0.0", or text that yields no
// components. Callers pass trimmed text, so a version of spaces arrives here as empty. When either
// side is unusable, only the builds can decide.
bool isUnusableVersion(const std::string& text, const std::vector<std::int64_t>& parts) {
    return text.empty() || text == "0.0.0" || parts.empty();
}

AppSourceType sourceOf(const AppUpdateInfo& info) {
    return UpdateSourceAdapterRegistry::sourceType(info.providerIdentifier, AppSourceType::custom);
}

}  // namespace

std::string_view displayName(UpdateStability stability) {
    switch (stability) {
        case UpdateStability::stable: return "Stable";
        case UpdateStability::beta: return "Beta";
        case UpdateStability::experimental: return "Experimental";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // that checks enum switches can point at a newly added case.
    return "Stable";
}

// ---- UpdateAction ----

std::string_view UpdateAction::displayName() const {
    switch (kind()) {
        case Kind::appStore: return "Update with Tandrel";
        case Kind::openSparkleApp: return "Update via Sparkle";
        case Kind::runHomebrewCommand: return "Update via Homebrew";
        case Kind::downloadAndInstall: return "Download and Install";
        case Kind::openWebsite: return "Open Website";
        case Kind::manualUpdate: return "Manual Update";
    }
    return "Manual Update";
}

void UpdateAction::toJson(JsonWriter& writer) const {
    // The nested object gets its own writer with the same date encoding. A case without fields
    // passes it on untouched, which keeps the case key present with an empty object as its
    // payload.
    JsonWriter inner(writer.dateEncoding());
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, AppStore>) {
                inner.set("appStoreID", payload.appStoreID);
                writer.set("appStore", std::move(inner).json());
            } else if constexpr (std::is_same_v<T, OpenSparkleApp>) {
                writer.set("openSparkleApp", std::move(inner).json());
            } else if constexpr (std::is_same_v<T, RunHomebrewCommand>) {
                inner.set("token", payload.token);
                writer.set("runHomebrewCommand", std::move(inner).json());
            } else if constexpr (std::is_same_v<T, DownloadAndInstall>) {
                inner.set("url", payload.url.absoluteString());
                writer.set("downloadAndInstall", std::move(inner).json());
            } else if constexpr (std::is_same_v<T, OpenWebsite>) {
                inner.set("url", payload.url.absoluteString());
                writer.set("openWebsite", std::move(inner).json());
            } else {
                // This branch takes whatever the tests above did not match. A new variant
                // alternative needs its own branch, or it would be stored as manualUpdate.
                writer.set("manualUpdate", std::move(inner).json());
            }
        },
        value);
}

std::expected<UpdateAction, JsonError> UpdateAction::fromJson(const JsonReader& reader) {
    // The index found here is cast straight to Kind, so these names must stand in the enumerators'
    // order. Index 2, for example, must be "runHomebrewCommand". Since kind() casts the variant
    // index in the same way, the list, the enum and the variant have to be reordered together.
    TANDREL_TRY_ASSIGN(found, reader.singleCase({"appStore", "openSparkleApp", "runHomebrewCommand",
                                                 "downloadAndInstall", "openWebsite", "manualUpdate"}));
    const JsonReader& payload = found.payload;
    switch (static_cast<Kind>(found.index)) {
        case Kind::appStore: {
            // The identifier may be missing, unlike the token and the URLs of the other cases,
            // which are required and fail the decoding when absent.
            TANDREL_TRY_ASSIGN(identifier, payload.optional<std::int64_t>("appStoreID"));
            return appStore(identifier);
        }
        case Kind::openSparkleApp: return openSparkleApp();
        case Kind::runHomebrewCommand: {
            TANDREL_TRY_ASSIGN(token, payload.required<std::string>("token"));
            return runHomebrewCommand(std::move(token));
        }
        case Kind::downloadAndInstall: {
            TANDREL_TRY_ASSIGN(url, requiredUrl(payload, "url"));
            return downloadAndInstall(std::move(url));
        }
        case Kind::openWebsite: {
            TANDREL_TRY_ASSIGN(url, requiredUrl(payload, "url"));
            return openWebsite(std::move(url));
        }
        case Kind::manualUpdate: break;
    }
    return manualUpdate();
}

// ---- minimum macOS ----

MinimumOSMetadata MinimumOSMetadata::parse(const std::optional<std::string>& text) {
    // No text at all is the absent kind, which sets no limit. A text that is present but unusable
    // becomes malformed instead, and isMinimumOSSatisfied refuses that.
    if (!text) return {};
    // Prepared before any check so that each failure below returns the text exactly as stored,
    // untrimmed.
    MinimumOSMetadata malformed{Kind::malformed, *text};
    const std::string trimmed = trimWhitespace(*text);
    if (trimmed.empty()) return malformed;
    // One to three groups of digits joined by single dots. The pattern is static, so it is built
    // on the first call and reused.
    static const Regex pattern = Regex::fromLiteral(R"(^\d+(?:\.\d+){0,2}$)");
    if (!pattern.matchesWhole(trimmed)) return malformed;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits at the dots: "13.5" gives "13" at start 0, then "5" at start 3, where no further dot
    // is found and the loop ends. The last piece is pushed before the break, so a text without
    // dots still yields one piece.
    while (true) {
        const std::size_t dot = trimmed.find('.', start);
        pieces.push_back(trimmed.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (pieces.empty() || pieces.size() > 3) return malformed;
    // Positions without a piece keep their zero, so "13" becomes 13.0.0 and compares equal to
    // "13.0".
    std::int64_t numbers[3] = {0, 0, 0};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Matching the pattern limits the characters but not the length of a number, so the
        // conversion is still checked; one piece without a number makes the whole text malformed.
        const auto number = pieces[i].empty() ? std::nullopt : parseInt64(pieces[i]);
        if (!number) return malformed;
        numbers[i] = *number;
    }
    return MinimumOSMetadata{Kind::valid, trimmed, numbers[0], numbers[1], numbers[2]};
}

OSVersionInfo runningMacOSVersion() {
    // Falls back in two steps, to the default version text and then to a default-constructed
    // value, so callers always get a version. The static is set once, so a later change of the
    // system setting is not seen by a running process.
    static const OSVersionInfo version =
        OSVersionInfo::parse(SystemFacts::macOSVersion())
            .value_or(OSVersionInfo::parse(SystemFacts::defaultMacOSVersion).value_or(OSVersionInfo{}));
    return version;
}

// ---- AppUpdateInfo ----

AppUpdateInfo AppUpdateInfo::fromUpdateInfo(const UpdateInfo& info) {
    AppUpdateInfo candidate;
    candidate.id = info.id;
    candidate.appInstallationId = info.appId;
    candidate.latestVersion = info.latestVersion;
    candidate.latestBuildNumber = info.latestBuildNumber;
    candidate.releaseNotes = info.releaseNotes;
    candidate.releaseNotesURL = info.releaseNotesURL;
    candidate.releaseNotesResult = info.releaseNotesResult;
    candidate.downloadURL = info.downloadURL;
    candidate.homepageURL = info.homepageURL;
    candidate.minimumOSVersion = info.minimumOSVersion;
    candidate.isPreRelease = info.isPreRelease;
    candidate.publishedDate = info.publishedDate;
    // Derived from the pre-release flag rather than copied, so a candidate built here is either
    // stable or beta.
    candidate.stability = stabilityFor(info.isPreRelease);
    candidate.providerIdentifier = info.providerIdentifier;
    candidate.actionPayload = info.actionPayload;
    return candidate;
}

// Writes the plan's verdict into a copy. Keys that do not apply to this plan are erased rather
// than skipped, because the candidate may carry entries from an earlier plan, and the readers
// would take those as current.
AppUpdateInfo AppUpdateInfo::annotateArchitectureCompatibility(const UpdatePlan& plan) const {
    AppUpdateInfo annotated = *this;
    auto& payload = annotated.actionPayload;
    payload[key(Key::archCompatible)] = plan.isCompatible ? "true" : "false";
    payload[key(Key::archSelectionReason)] = plan.selectionReason;
    // The incompatibility reason exists only beside a verdict of "false"; it repeats the selection
    // reason under a key of its own.
    if (plan.isCompatible)
        payload.erase(key(Key::archIncompatibleReason));
    else
        payload[key(Key::archIncompatibleReason)] = plan.selectionReason;

    if (const auto& proposal = plan.architectureMigrationProposal) {
        payload[key(Key::archMigrationRequiresConfirmation)] = "true";
        payload[key(Key::archMigrationFromArch)] = std::string(rawValue(proposal->fromArch));
        payload[key(Key::archMigrationToArch)] = std::string(rawValue(proposal->toArch));
        payload[key(Key::archMigrationReason)] = proposal->reason;
        if (proposal->selectedArtifact.url)
            payload[key(Key::archMigrationSelectedURL)] = proposal->selectedArtifact.url->absoluteString();
        else
            payload.erase(key(Key::archMigrationSelectedURL));
        if (proposal->fallbackArtifact && proposal->fallbackArtifact->url)
            payload[key(Key::archMigrationFallbackURL)] = proposal->fallbackArtifact->url->absoluteString();
        else
            payload.erase(key(Key::archMigrationFallbackURL));
    } else {
        // Without a proposal the whole migration group goes, including a recorded approval, so
        // archMigrationNeedsConfirmation reads false and no old URL can be chosen.
        for (const auto name : {Key::archMigrationRequiresConfirmation, Key::archMigrationFromArch,
                                Key::archMigrationToArch, Key::archMigrationSelectedURL, Key::archMigrationFallbackURL,
                                Key::archMigrationReason, Key::archMigrationApproved})
            payload.erase(key(name));
    }
    // Replaces whatever stability the copy carried. A decoded experimental record whose
    // isPreRelease is false becomes stable here.
    annotated.stability = stabilityFor(isPreRelease);
    return annotated;
}

AppUpdateInfo AppUpdateInfo::approvingArchMigration(MigrationChoice choice) const {
    AppUpdateInfo approved = *this;
    approved.actionPayload[key(Key::archMigrationApproved)] = "true";
    // Both URLs come from the payload entries written by annotateArchitectureCompatibility, so the
    // candidate must have been annotated with a proposal before a choice can redirect the
    // download.
    const auto chosen = choice == MigrationChoice::selected ? archMigrationSelectedURL() : archMigrationFallbackURL();
    if (chosen) {
        // The payload entry and the field are changed together so that readers of either one get
        // the same build.
        approved.actionPayload[key(Key::downloadURL)] = chosen->absoluteString();
        approved.downloadURL = chosen;
    }
    approved.stability = stabilityFor(isPreRelease);
    return approved;
}

std::optional<std::string> AppUpdateInfo::payloadValue(std::string_view name) const {
    const auto found = actionPayload.find(std::string(name));
    if (found == actionPayload.end()) return std::nullopt;
    return found->second;
}

// An empty optional never equals a text, so a missing key reads as false. The comparison is exact:
// "True" or "1" is false as well.
bool AppUpdateInfo::payloadFlag(std::string_view name) const { return payloadValue(name) == "true"; }

bool AppUpdateInfo::appStoreUpdateAvailable() const { return payloadFlag(Key::appStoreUpdateAvailable); }

// A missing key also differs from "false", so a candidate that no plan has annotated counts as
// compatible.
bool AppUpdateInfo::isArchitectureCompatible() const { return payloadValue(Key::archCompatible) != "false"; }

std::optional<std::int64_t> AppUpdateInfo::downloadSizeBytes() const {
    const auto text = payloadValue(Key::downloadSize);
    if (!text) return std::nullopt;
    const auto bytes = parseInt64(*text);
    // Zero and negative sizes are treated as unknown, so a returned size is always positive.
    if (!bytes || *bytes <= 0) return std::nullopt;
    return bytes;
}

bool AppUpdateInfo::archMigrationNeedsConfirmation() const {
    return payloadFlag(Key::archMigrationRequiresConfirmation) && !payloadFlag(Key::archMigrationApproved);
}

std::optional<std::string> AppUpdateInfo::archMigrationReason() const { return payloadValue(Key::archMigrationReason); }

std::optional<CPUArchitecture> AppUpdateInfo::archMigrationFromArch() const {
    const auto text = payloadValue(Key::archMigrationFromArch);
    return text ? cpuArchitectureFromRaw(*text) : std::nullopt;
}

std::optional<CPUArchitecture> AppUpdateInfo::archMigrationToArch() const {
    const auto text = payloadValue(Key::archMigrationToArch);
    return text ? cpuArchitectureFromRaw(*text) : std::nullopt;
}

std::optional<Url> AppUpdateInfo::archMigrationSelectedURL() const {
    const auto text = payloadValue(Key::archMigrationSelectedURL);
    return text ? Url::parse(*text) : std::nullopt;
}

std::optional<Url> AppUpdateInfo::archMigrationFallbackURL() const {
    const auto text = payloadValue(Key::archMigrationFallbackURL);
    return text ? Url::parse(*text) : std::nullopt;
}

bool AppUpdateInfo::isMinimumOSSatisfied(const OSVersionInfo& runningMacOS) const {
    const auto minimum = MinimumOSMetadata::parse(minimumOSVersion);
    switch (minimum.kind) {
        case MinimumOSMetadata::Kind::absent: return true;
        case MinimumOSMetadata::Kind::malformed: return false;
        case MinimumOSMetadata::Kind::valid: break;
    }
    // Compares major first, then minor, then patch. Against a minimum of 13.5.0, a running 14.0.0
    // passes on the major number alone, while 13.4.1 fails on the minor number.
    return std::tie(runningMacOS.major, runningMacOS.minor, runningMacOS.patch) >=
           std::tie(minimum.major, minimum.minor, minimum.patch);
}

// Classifies the step by a fixed sequence of rules in which the first match wins, so their order
// is part of the result. Unusable or incomparable versions are handled first, then the Sparkle
// build rule, then components, channel, full comparison and finally builds.
// isCandidateVersionNewer repeats the path without the Sparkle rule and has to be kept in step
// with this one.
UpdateVersionTransition AppUpdateInfo::versionTransition(const AppInstallation& installation) const {
    using T = UpdateVersionTransition;
    const AppSourceType source = sourceOf(*this);
    const bool evidence = payloadFlag(Key::sameVersionRevisionEvidence);
    const std::string inst = trimWhitespace(installation.currentVersion);
    const std::string cand = trimWhitespace(latestVersion);
    const auto instParts = VersionComparator::parseComponents(inst).components;
    const auto candParts = VersionComparator::parseComponents(cand).components;
    const std::optional<int> build = VersionComparator::compareNumericBuilds(installation.buildNumber, latestBuildNumber);

    // Decides by build alone when the version texts cannot. Installed build 100 against candidate
    // 101 gives -1 and so buildOnlyUpgrade. Equal builds prove nothing by themselves: they count
    // as a revision only with the payload's evidence flag.
    const auto buildFallback = [&] {
        if (!build) return T::ambiguous;
        if (*build == -1) return T::buildOnlyUpgrade;
        if (*build == 1) return T::downgrade;
        return evidence ? T::sameVersionRevision : T::ambiguous;
    };

    if (isUnusableVersion(inst, instParts) || isUnusableVersion(cand, candParts)) return buildFallback();
    // The two versions are not on a common scale, so their components must not be compared. Only a
    // Sparkle candidate may still be judged by its build.
    if (VersionComparator::hasScaleMismatch(inst, cand))
        return source == AppSourceType::sparkle ? buildFallback() : T::ambiguous;

    const int parts = VersionComparator::compareComponents(instParts, candParts);
    // The candidate counts as a pre-release by its flag or by its version text, while the
    // installed side has only its text to go by.
    const bool channelChange =
        VersionComparator::isPrerelease(inst) != (isPreRelease || VersionComparator::isPrerelease(cand));

    // For Sparkle, differing builds outrank the version text. Installed 2.1 build 210 against
    // candidate 2.0 build 220 gives build -1 and parts 1, hence buildOnlyUpgrade; from another
    // source the same pair is a downgrade by the next rule.
    if (source == AppSourceType::sparkle && build && *build != 0) {
        if (*build == 1) return T::downgrade;
        if (channelChange) return T::channelTransition;
        return parts == -1 ? T::upgrade : T::buildOnlyUpgrade;
    }
    if (parts == 1) return T::downgrade;
    // A higher version with a lower build contradicts itself. This must come before the channel
    // and upgrade tests, which would otherwise accept the candidate.
    if (parts == -1 && build == 1) return T::ambiguous;
    if (channelChange) return T::channelTransition;
    if (parts == -1) return T::upgrade;

    // The numeric components are equal and the channels agree at this point, so the full
    // comparison gets to settle any difference left in the texts.
    const int full = VersionComparator::compare(inst, cand);
    if (full == -1) return T::upgrade;
    if (full == 1) return T::downgrade;
    // A Sparkle candidate gets here only with equal or incomparable builds, since differing ones
    // returned earlier.
    if (build) {
        if (*build == -1) return T::buildOnlyUpgrade;
        if (*build == 1) return T::downgrade;
        return evidence ? T::sameVersionRevision : T::ambiguous;
    }
    // No build comparison was possible. If either side still has a build text, the unexplained
    // difference outweighs the evidence flag and the step stays ambiguous; the flag counts only
    // when both builds are missing or blank.
    const bool anyBuild = (installation.buildNumber && !trimWhitespace(*installation.buildNumber).empty()) ||
                          (latestBuildNumber && !trimWhitespace(*latestBuildNumber).empty());
    if (anyBuild) return T::ambiguous;
    return evidence ? T::sameVersionRevision : T::ambiguous;
}

bool AppUpdateInfo::isCandidateVersionNewer(const VersionInfo& installed) const {
    // Given the same texts, this branch returns true exactly where versionTransition, outside its
    // Sparkle rule, would answer upgrade or buildOnlyUpgrade. Channel changes and ambiguous steps
    // are therefore not newer.
    if (sourceOf(*this) == AppSourceType::homebrew && latestBuildNumber) {
        const std::string inst = trimWhitespace(installed.marketingVersion);
        const std::string cand = trimWhitespace(latestVersion);
        const auto instParts = VersionComparator::parseComponents(inst).components;
        const auto candParts = VersionComparator::parseComponents(cand).components;
        const std::optional<int> build = VersionComparator::compareNumericBuilds(installed.buildVersion, latestBuildNumber);
        // An empty build result does not equal -1, so builds that cannot be compared mean not
        // newer.
        if (isUnusableVersion(inst, instParts) || isUnusableVersion(cand, candParts)) return build == -1;
        if (VersionComparator::hasScaleMismatch(inst, cand)) return false;
        const int parts = VersionComparator::compareComponents(instParts, candParts);
        if (parts == 1) return false;
        if (parts == -1 && build == 1) return false;
        if (VersionComparator::isPrerelease(inst) != (isPreRelease || VersionComparator::isPrerelease(cand)))
            return false;
        if (parts == -1) return true;
        const int full = VersionComparator::compare(inst, cand);
        if (full != 0) return full == -1;
        return build == -1;
    }
    const VersionInfo candidate(latestVersion, latestBuildNumber);
    return VersionComparator::compare(installed.comparisonBase, candidate.comparisonBase) == -1;
}

void AppUpdateInfo::toJson(JsonWriter& writer) const {
    writer.set("id", id)
        .set("appInstallationId", appInstallationId)
        .set("latestVersion", latestVersion)
        .set("latestBuildNumber", latestBuildNumber)
        .set("releaseNotes", releaseNotes);
    setUrl(writer, "releaseNotesURL", releaseNotesURL);
    writer.set("releaseNotesResult", releaseNotesResult);
    setUrl(writer, "downloadURL", downloadURL);
    setUrl(writer, "homepageURL", homepageURL);
    writer.set("minimumOSVersion", minimumOSVersion)
        .set("isPreRelease", isPreRelease)
        .date("publishedDate", publishedDate)
        .set("stability", stability)
        .set("providerIdentifier", providerIdentifier)
        .set("actionPayload", actionPayload);
}

std::expected<AppUpdateInfo, JsonError> AppUpdateInfo::fromJson(const JsonReader& reader) {
    AppUpdateInfo info;
    // Every field is read into a local first and the record is filled only after the last read
    // succeeds, so a failure returns an error and never a half-filled record.
    TANDREL_TRY_ASSIGN(id, reader.required<Uuid>("id"));
    TANDREL_TRY_ASSIGN(appInstallationId, reader.required<Uuid>("appInstallationId"));
    TANDREL_TRY_ASSIGN(latestVersion, reader.required<std::string>("latestVersion"));
    TANDREL_TRY_ASSIGN(latestBuildNumber, reader.optional<std::string>("latestBuildNumber"));
    TANDREL_TRY_ASSIGN(releaseNotes, reader.optional<std::string>("releaseNotes"));
    TANDREL_TRY_ASSIGN(releaseNotesURL, optionalUrl(reader, "releaseNotesURL"));
    TANDREL_TRY_ASSIGN(releaseNotesResult, reader.optional<ReleaseNotesResult>("releaseNotesResult"));
    TANDREL_TRY_ASSIGN(downloadURL, optionalUrl(reader, "downloadURL"));
    TANDREL_TRY_ASSIGN(homepageURL, optionalUrl(reader, "homepageURL"));
    TANDREL_TRY_ASSIGN(minimumOSVersion, reader.optional<std::string>("minimumOSVersion"));
    TANDREL_TRY_ASSIGN(isPreRelease, reader.required<bool>("isPreRelease"));
    TANDREL_TRY_ASSIGN(publishedDate, reader.optionalDate("publishedDate"));
    // Taken as stored, not derived from isPreRelease, which is how an experimental record keeps
    // its stability through a save and load.
    TANDREL_TRY_ASSIGN(stability, reader.required<UpdateStability>("stability"));
    TANDREL_TRY_ASSIGN(providerIdentifier, reader.optional<std::string>("providerIdentifier"));
    // The extra parentheses keep the comma inside the map type from splitting the macro's
    // arguments.
    TANDREL_TRY_ASSIGN(actionPayload, (reader.required<std::map<std::string, std::string>>("actionPayload")));
    info.id = id;
    info.appInstallationId = appInstallationId;
    info.latestVersion = std::move(latestVersion);
    info.latestBuildNumber = std::move(latestBuildNumber);
    info.releaseNotes = std::move(releaseNotes);
    info.releaseNotesURL = std::move(releaseNotesURL);
    info.releaseNotesResult = std::move(releaseNotesResult);
    info.downloadURL = std::move(downloadURL);
    info.homepageURL = std::move(homepageURL);
    info.minimumOSVersion = std::move(minimumOSVersion);
    info.isPreRelease = isPreRelease;
    info.publishedDate = publishedDate;
    info.stability = stability;
    info.providerIdentifier = std::move(providerIdentifier);
    info.actionPayload = std::move(actionPayload);
    return info;
}

// The unit is chosen before rounding. 1,500,000,000 bytes give "1.5 GB", 999,999,999 stay below
// the first threshold and print as "1000 MB", and 400 bytes print as "0 KB".
std::string formatDownloadSize(std::int64_t bytes) {
    const double d = static_cast<double>(bytes);
    char text[64];
    if (d / 1e9 >= 1)
        std::snprintf(text, sizeof text, "%.1f GB", d / 1e9);
    else if (d / 1e6 >= 1)
        std::snprintf(text, sizeof text, "%.0f MB", d / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f KB", d / 1000);
    return text;
}

}  // namespace tandrel
