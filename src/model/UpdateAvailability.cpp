/*
 * Decides whether a found candidate is an update for an installed app.
 * AppUpdateInfo::evaluateAvailability is the entry: it first rules out missing and incompatible
 * candidates, then lets some Homebrew and App Store candidates be settled early. For the rest it
 * collects the installed version texts, splits a "(build)" off the candidate version and hands
 * both to isCandidateNewerThanInstalled, which tries versions first and builds last. The functions
 * keep no state between calls except one compiled pattern.
 */
#include "model/UpdateAvailability.h"

#include <algorithm>
#include <cstdlib>

#include "base/Regex.h"
#include "base/Text.h"
#include "model/AppUpdateInfo.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

namespace {

AppSourceType sourceOf(const AppUpdateInfo& candidate) {
    return UpdateSourceAdapterRegistry::sourceType(candidate.providerIdentifier, AppSourceType::custom);
}

bool isBlank(const std::optional<std::string>& text) { return !text || trimWhitespace(*text).empty(); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Runs of ASCII digits compare by value, every other byte by itself.
std::strong_ordering numericStringCompare(std::string_view a, std::string_view b) {
    // Two indexes are needed because equal runs can differ in length: after "007" and "7" the
    // positions are 3 and 1.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && isAsciiDigit(a[endA])) ++endA;
            while (endB < b.size() && isAsciiDigit(b[endB])) ++endB;
            // With leading zeros gone, the longer run is the larger number and runs of equal
            // length order as text. Nothing is converted to an integer, so a run of any length
            // cannot overflow. One digit is kept, so "000" compares as "0".
            std::string_view runA = a.substr(i, endA - i);
            std::string_view runB = b.substr(j, endB - j);
            while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
            while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
            if (runA.size() != runB.size()) return runA.size() <=> runB.size();
            if (const auto order = runA.compare(runB); order != 0) return order <=> 0;
            i = endA;
            j = endB;
            continue;
        }
        // The casts make bytes above 127 sort after ASCII whether or not plain char is signed.
        const auto left = static_cast<unsigned char>(a[i]);
        const auto right = static_cast<unsigned char>(b[j]);
        if (left != right) return left <=> right;
        ++i;
        ++j;
    }
    // At least one text is used up here, and the one with bytes left is greater: "1.2" is less
    // than "1.2.1".
    return (a.size() - i) <=> (b.size() - j);
}

// "20240115.1" counts as date-numbered, "2024.1" does not, since 2024 is below 10000. A text
// without components does not count either.
bool isDateNumbered(std::string_view text) {
    const auto components = VersionComparator::parseComponents(text).components;
    return !components.empty() && components.front() >= 10000;
}

// The scale-mismatch test of Homebrew casks whose version carries an extra leading component.
bool isHomebrewScaleMismatch(std::string_view installed, std::string_view candidate) {
    if (installed.find('.') == std::string_view::npos) return false;
    const auto a = VersionComparator::parseComponents(installed).components;
    const auto b = VersionComparator::parseComponents(candidate).components;
    if (a.empty() || b.empty()) return false;
    const std::int64_t x = a.front();
    const std::int64_t y = b.front();
    // Leading components below 1 are excluded, which also keeps the division below from having a
    // zero divisor.
    if (x < 1 || y < 1) return false;
    const std::int64_t larger = std::max(x, y);
    const std::int64_t smaller = std::min(x, y);
    // Both limits must be passed. 4 against 30 gives 7.5 and is a mismatch; 1 against 10 is not,
    // as 10 is below 11. The division is done in double because integers would turn 59 / 11 into
    // exactly 5.
    return larger >= 11 && static_cast<double>(larger) / static_cast<double>(smaller) > 5.0;
}

}  // namespace

std::string_view displayName(AppStatus status) {
    switch (status) {
        case AppStatus::upToDate: return "Up to Date";
        case AppStatus::updateAvailable: return "Update Available";
        case AppStatus::incompatible: return "Incompatible";
        case AppStatus::error: return "Error";
        case AppStatus::unknown: return "Unknown";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new status lacks a case.
    return "Unknown";
}

ParenthesizedBuild splitParenthesizedBuild(std::string_view text) {
    const std::string trimmed = trimWhitespace(text);
    // Static, so the pattern is compiled on the first call and reused. It needs digits between the
    // parentheses: "1.2 (beta)" stays whole and gives no build.
    static const Regex pattern = Regex::fromLiteral(R"(\((\d+)\))");
    const auto match = pattern.firstMatch(trimmed);
    if (!match) return {trimmed, std::nullopt};
    // Joins the text on both sides of the match, so a suffix survives: "1.2(34)b" gives "1.2b" and
    // build "34".
    std::string rest = trimmed.substr(0, match->begin) + trimmed.substr(match->end);
    return {trimWhitespace(rest), match->group(1)};
}

bool areComparableVersionSchemes(std::string_view installedBuild, std::string_view candidateVersion) {
    const auto buildPieces = splitNonEmpty(installedBuild, '.').size();
    const auto versionPieces = splitNonEmpty(candidateVersion, '.').size();
    // A plain counter such as "4567" has one piece and is rejected here, so it is not compared
    // with a version like "1.2.3".
    if (buildPieces < 2 || versionPieces < 2) return false;
    // Subtracts the smaller count from the larger because the counts are unsigned and would wrap
    // below zero.
    const auto difference = buildPieces > versionPieces ? buildPieces - versionPieces : versionPieces - buildPieces;
    if (difference > 1) return false;
    return isDateNumbered(installedBuild) == isDateNumbered(candidateVersion);
}

std::strong_ordering compareBuildNumbers(std::string_view first, std::string_view second) {
    const auto a = parseInt64(first);
    const auto b = parseInt64(second);
    if (a && b) return *a <=> *b;
    return numericStringCompare(first, second);
}

bool hasNewerBuildForSameVersion(const AppUpdateInfo& candidate, const AppInstallation& installation) {
    const ParenthesizedBuild candidateSplit = splitParenthesizedBuild(candidate.latestVersion);
    // An explicit build number wins over one in parentheses after the version; without either
    // there is nothing to compare.
    const std::optional<std::string> candidateBuild =
        candidate.latestBuildNumber ? candidate.latestBuildNumber : candidateSplit.build;
    if (!candidateBuild) return false;
    if (isBlank(installation.buildNumber)) return false;
    std::string installedBuild = trimWhitespace(*installation.buildNumber);
    if (VersionComparator::compare(trimWhitespace(installation.currentVersion), candidateSplit.version) != 0)
        return false;
    // Some builds repeat the version in front. With version "1.2", build "1.2.345" is cut to "345"
    // before the comparison. The added dot keeps "1.2" from matching the start of "1.25.3".
    const std::string prefix = splitParenthesizedBuild(installation.currentVersion).version + ".";
    if (installedBuild.starts_with(prefix)) installedBuild.erase(0, prefix.size());
    return compareBuildNumbers(installedBuild, *candidateBuild) == std::strong_ordering::less;
}

bool isCandidateNewerThanInstalled(const std::vector<std::string>& comparisonVersions,
                                   const AppUpdateInfo& candidate, const AppInstallation& installation,
                                   std::string_view candidateVersion,
                                   const std::optional<std::string>& candidateBuild) {
    // Needed for the tests below as well: all_of is true for an empty range, so an empty list
    // would count as newer.
    if (comparisonVersions.empty()) return false;
    const AppSourceType source = sourceOf(candidate);

    // For Sparkle, a higher integer build is enough on its own, before the versions are looked at.
    // An equal or lower build, or one that is not an integer, decides nothing and falls through.
    if (source == AppSourceType::sparkle && candidate.latestBuildNumber && installation.buildNumber) {
        const auto latest = parseInt64(trimWhitespace(*candidate.latestBuildNumber));
        const auto installed = parseInt64(trimWhitespace(*installation.buildNumber));
        if (latest && installed && *installed < *latest) return true;
    }

    std::vector<int> results;
    results.reserve(comparisonVersions.size());
    for (const auto& version : comparisonVersions) {
        if (source == AppSourceType::homebrew && isHomebrewScaleMismatch(version, candidateVersion))
            results.push_back(VersionComparator::compareIgnoringLeadingComponent(version, candidateVersion));
        else
            results.push_back(VersionComparator::compare(version, candidateVersion));
    }
    const auto all = [&](int value) {
        return std::all_of(results.begin(), results.end(), [&](int r) { return r == value; });
    };
    // -1 means the installed side is older. Each installed text must agree: a version that is
    // older next to a build that compares equal does not pass this test.
    if (all(-1)) return true;
    // With all versions equal, a lower installed build still makes the candidate newer.
    if (candidateBuild && all(0) && installation.buildNumber &&
        compareBuildNumbers(trimWhitespace(*installation.buildNumber), *candidateBuild) == std::strong_ordering::less)
        return true;
    if (std::all_of(comparisonVersions.begin(), comparisonVersions.end(),
                    [&](const std::string& v) { return VersionComparator::compare(v, candidateVersion) == -1; }))
        return true;
    return hasNewerBuildForSameVersion(candidate, installation);
}

std::vector<std::string> AppUpdateInfo::installedComparisonVersions(const AppUpdateInfo& candidate,
                                                                    const AppInstallation& installation) {
    const std::string candidateText = trimWhitespace(candidate.latestVersion);
    const std::optional<std::string> build =
        isBlank(installation.buildNumber) ? std::nullopt
                                          : std::optional<std::string>(trimWhitespace(*installation.buildNumber));
    const bool usableBuild = build && areComparableVersionSchemes(*build, candidateText);

    const bool buildFirst =
        toLower(installation.bundleIdentifier).find("requestly") != std::string::npos ||
        (candidate.releaseNotesURL && toLower(candidate.releaseNotesURL->lastPathComponent()) == "latest-mac.yml");
    // For these apps the build alone is compared. If it is not comparable the list is empty, which
    // evaluateAvailability reports as unknown for sources other than the App Store.
    if (buildFirst) return usableBuild ? std::vector<std::string>{*build} : std::vector<std::string>{};

    std::vector<std::string> versions;
    std::string current = trimWhitespace(installation.currentVersion);
    if (!current.empty()) versions.push_back(std::move(current));
    if (usableBuild) versions.push_back(*build);
    // Keeps the list from being empty when the version is blank and the build unusable, so this
    // path does not lead to unknown.
    if (versions.empty()) versions.push_back(installation.currentVersion);
    return versions;
}

AvailabilityResult AppUpdateInfo::evaluateAvailability(const AppInstallation& installation,
                                                       const std::optional<AppUpdateInfo>& candidate,
                                                       const std::set<std::string>& knownCaskRevisionBundleIDs,
                                                       const OSVersionInfo& runningMacOS) {
    constexpr AvailabilityResult unknown{AppStatus::unknown, false};
    constexpr AvailabilityResult incompatible{AppStatus::incompatible, false};
    constexpr AvailabilityResult available{AppStatus::updateAvailable, true};
    constexpr AvailabilityResult upToDate{AppStatus::upToDate, false};

    if (!candidate) return unknown;
    // Only the exact text "false" blocks; a missing key or another value passes. This and the
    // system check come before version comparison, so an incompatible candidate is reported as
    // such even when it is not newer.
    if (candidate->payloadValue(UpdatePayloadKey::archCompatible) == "false") return incompatible;
    if (!candidate->isMinimumOSSatisfied(runningMacOS)) return incompatible;

    const AppSourceType source = sourceOf(*candidate);
    // A Homebrew candidate with its own build number is decided here from version and build
    // together, and skips the splitting and alignment below.
    if (source == AppSourceType::homebrew && candidate->latestBuildNumber) {
        const VersionInfo installed(installation.currentVersion, installation.buildNumber);
        return candidate->isCandidateVersionNewer(installed) ? available : upToDate;
    }

    const auto versions = installedComparisonVersions(*candidate, installation);
    const ParenthesizedBuild split = splitParenthesizedBuild(candidate->latestVersion);
    std::string candidateVersion = split.version;
    if (source == AppSourceType::homebrew)
        candidateVersion = alignHomebrewCandidateVersion(candidateVersion, installation.currentVersion, std::nullopt,
                                                         knownCaskRevisionBundleIDs.contains(installation.bundleIdentifier));
    const std::optional<std::string> candidateBuild =
        candidate->latestBuildNumber ? candidate->latestBuildNumber : split.build;

    // This can only answer available; otherwise the App Store candidate still goes through the
    // version comparison.
    if (source == AppSourceType::appStore && candidate->appStoreUpdateAvailable()) return available;
    // An empty list means unknown, except for the App Store, where isCandidateNewerThanInstalled
    // returns false for it and the result is upToDate.
    if (source != AppSourceType::appStore && versions.empty()) return unknown;
    return isCandidateNewerThanInstalled(versions, *candidate, installation, candidateVersion, candidateBuild)
               ? available
               : upToDate;
}

}  // namespace tandrel
