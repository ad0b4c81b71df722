/*
 * Turns Homebrew's outdated listing into rows and corrects those rows against the applications
 * actually on disk. The text is parsed first, then the rows' names form one info command, whose
 * JSON answer is read into sets and maps keyed by cask token. A last step joins these to the rows
 * by name, dropping or re-versioning them. Running the command and supplying the two bundle
 * lookups is left to the caller. Input that can't be read gives an empty optional or a row with
 * fewer fields, so a caller can keep the parsed rows when the enrichment fails.
 */
#include "app/homebrew/HomebrewOutdatedParsing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/list/AppRowOrder.h"
#include "base/Log.h"
#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "homebrew/BrewJob.h"
#include "homebrew/CaskJsonReadings.h"
#include "install/VerifiedPackageProfiles.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "model/VersionComparator.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "Homebrew";

// Needs a trimmed, non-empty line, as parseOutdatedOutput passes: on a blank one find_first_not_of
// gives npos and substr throws.
std::optional<HomebrewOutdatedItem> lineItem(std::string_view line, const std::optional<Regex>& pattern) {
    HomebrewOutdatedItem item;
    std::optional<RegexMatch> match;
    if (pattern) match = pattern->firstMatch(line);
    // "wget (1.21.3) < 1.21.4" fills all three fields. A bare "wget", or a line with more text
    // after the latest version, misses the pattern and keeps the first word alone, leaving both
    // versions unset.
    if (match && pattern->groupCount() == 3) {
        item.name = match->group(1);
        item.installedVersion = match->group(2);
        item.latestVersion = match->group(3);
    } else {
        const std::size_t start = line.find_first_not_of(' ');
        const std::string_view rest = line.substr(start);
        item.name = std::string(rest.substr(0, rest.find(' ')));
    }
    if (!isValidHomebrewPackageName(item.name)) {
        writeLog("Skipped an outdated-list line whose first word is not a Homebrew name", UpdateLogLevel::warning,
                 kCategory);
        return std::nullopt;
    }
    return item;
}

}  // namespace

std::vector<HomebrewOutdatedItem> parseOutdatedOutput(std::string_view output) {
    // The comparison sign sits in a non-capturing group, so the group count stays at the 3 that
    // lineItem checks for.
    const auto compiled = Regex::compile(R"(^(\S+)\s+\(([^)]+)\)\s+(?:<|!=)\s+([^\s]+)\s*$)");
    // If the pattern doesn't compile, parsing goes on and each accepted line gives a name without
    // versions.
    const std::optional<Regex> pattern = compiled ? std::optional<Regex>(*compiled) : std::nullopt;
    std::vector<HomebrewOutdatedItem> items;
    std::size_t start = 0;
    // The bound is inclusive because start moves one past each newline. For "a\nb" (size 3) start
    // runs 0, 2, 4 and the loop ends. Output ending in a newline yields one last empty piece,
    // which is skipped below.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string line = trimWhitespace(output.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.starts_with("==>")) continue;
        if (auto item = lineItem(line, pattern)) items.push_back(std::move(*item));
    }
    std::ranges::stable_sort(items, [](const HomebrewOutdatedItem& a, const HomebrewOutdatedItem& b) {
        return AppRowOrder::compareLocalized(a.name, b.name) < 0;
    });
    return items;
}

std::optional<std::pair<std::string, std::optional<std::string>>> installedBundleVersions(
    const std::filesystem::path& bundle) {
    const auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
    if (!plist || !plist->asDictionary()) return std::nullopt;
    const std::string* shortVersion = plist->stringAt("CFBundleShortVersionString");
    if (!shortVersion) return std::nullopt;
    std::optional<std::string> build;
    if (const std::string* text = plist->stringAt("CFBundleVersion")) build = *text;
    return std::pair{*shortVersion, build};
}

std::optional<std::string> caskInfoCommand(const std::vector<HomebrewOutdatedItem>& items) {
    std::string command = "brew info --cask --json=v2";
    bool any = false;
    for (const HomebrewOutdatedItem& item : items) {
        // Checked again here because the names go unquoted into a command string and this function
        // takes rows from any caller.
        if (!isValidHomebrewPackageName(item.name)) {
            writeLog("Left a cask row out of the info request: not a Homebrew name", UpdateLogLevel::warning,
                     kCategory);
            continue;
        }
        command += ' ';
        command += item.name;
        any = true;
    }
    // Without this the command would go out with no cask named at all.
    if (!any) return std::nullopt;
    return command;
}

namespace {

// Leaves the maps untouched when the bundle has no readable short version, so a token missing from
// shortVersions means that no version was read for it.
void enterVersions(CaskEnrichment& enrichment, const std::string& token, const std::filesystem::path& bundle) {
    const auto versions = installedBundleVersions(bundle);
    if (!versions) return;
    enrichment.shortVersions[token] = versions->first;
    if (versions->second) enrichment.builds[token] = *versions->second;
}

// One element that isn't a string rejects the whole list, and the caller then moves on to the next
// artifact. An empty array is accepted and gives no names.
std::optional<std::vector<std::string>> appNames(const nlohmann::json& artifact) {
    const auto found = artifact.find("app");
    if (found == artifact.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& element : *found) {
        if (!element.is_string()) return std::nullopt;
        names.push_back(element.get<std::string>());
    }
    return names;
}

}  // namespace

std::optional<CaskEnrichment> readCaskEnrichment(int exitCode, std::string_view standardOutput,
                                                 const CaskApplicationLookup& lookup) {
    if (exitCode != 0) return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    const nlohmann::json root = nlohmann::json::parse(standardOutput, nullptr, false);
    if (root.is_discarded() || !root.is_object() || root.empty()) return std::nullopt;
    const auto casks = root.find("casks");
    if (casks == root.end() || !isArrayOfObjects(*casks)) return std::nullopt;

    CaskEnrichment enrichment;
    for (const nlohmann::json& cask : *casks) {
        if (cask.empty()) continue;
        const std::optional<std::string> token = caskString(cask, "token");
        if (!token) continue;
        if (caskInstallsPackage(cask)) enrichment.packageInstallerTokens.insert(*token);
        // A home page that doesn't parse leaves no entry, and applyCaskEnrichment then clears the
        // row's URL.
        if (const auto homepage = caskString(cask, "homepage"))
            if (auto url = Url::parse(*homepage)) enrichment.homepages.insert_or_assign(*token, std::move(*url));
        if (const auto installer = cask.find("installer");
            installer != cask.end() && installer->is_object() && installer->contains("manual"))
            enrichment.manualInstallerTokens.insert(*token);
        // Casks with a verified profile are looked up by bundle identifier, which needs no "app"
        // artifact. A hit doesn't skip the artifact loop below, so an App Store receipt in the
        // first listed application's bundle still counts.
        if (const auto profile = VerifiedPackageProfiles::profile(*token); profile && lookup.applicationURLResolver)
            if (const auto application = lookup.applicationURLResolver(profile->targetBundleIdentifier)) {
                enrichment.locatedTokens.insert(*token);
                enterVersions(enrichment, *token, *application);
            }
        const auto artifacts = cask.find("artifacts");
        if (artifacts == cask.end() || !isArrayOfObjects(*artifacts)) continue;
        for (const nlohmann::json& artifact : *artifacts) {
            if (artifact.empty()) continue;
            const auto names = appNames(artifact);
            if (!names) continue;
            for (const std::string& name : *names) {
                // Either lookup may be left unset. Calling an empty std::function would throw, so
                // an unset one counts as finding nothing.
                const auto bundle = lookup.appArtifactURLResolver ? lookup.appArtifactURLResolver(name) : std::nullopt;
                if (!bundle) continue;
                // Marked before the version is read: a token can be located and still have no
                // version, and its row then stays as parsed.
                enrichment.locatedTokens.insert(*token);
                // The error_code overload doesn't throw on an unreadable path; such a failure
                // counts as no receipt.
                std::error_code error;
                if (std::filesystem::exists(*bundle / "Contents" / "_MASReceipt" / "receipt", error)) {
                    enrichment.appStoreTokens.insert(*token);
                    break;
                }
                // A bundle without a readable short version doesn't end the search; the next name
                // in the list is tried.
                if (installedBundleVersions(*bundle)) {
                    enterVersions(enrichment, *token, *bundle);
                    break;
                }
            }
            // The breaks above leave only the loop over names. This one ends the loop over
            // artifacts once a version or a receipt is known.
            if (enrichment.shortVersions.contains(*token) || enrichment.appStoreTokens.contains(*token)) break;
        }
    }
    return enrichment;
}

namespace {

std::optional<std::string> lookupText(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// Whether the application found on disk is still older than the row's latest version.
bool installedCopyIsOlder(const HomebrewOutdatedItem& row, const std::string& shortVersion,
                          const std::optional<std::string>& build) {
    // The caller must have checked that latestVersion is set. An installed 2.0 against a latest
    // 2.1 is settled here.
    if (VersionComparator::compare(shortVersion, *row.latestVersion) < 0) return true;
    // A bundle may number its versions differently from its cask, so a short version that isn't
    // lower gets a second comparison with the version the profile expects. Without such an
    // expectation the copy counts as up to date.
    const auto expected = VerifiedPackageProfiles::expectedApplicationVersion(row.name, *row.latestVersion);
    if (!expected) return false;
    const VersionInfo installed(shortVersion, build);
    const VersionInfo wanted(expected->version, expected->build);
    return VersionComparator::compare(installed.comparisonBase, wanted.comparisonBase) < 0;
}

}  // namespace

std::vector<HomebrewOutdatedItem> applyCaskEnrichment(const std::vector<HomebrewOutdatedItem>& items,
                                                      const CaskEnrichment& enrichment) {
    std::vector<HomebrewOutdatedItem> rows;
    for (const HomebrewOutdatedItem& item : items) {
        if (enrichment.appStoreTokens.contains(item.name)) continue;
        HomebrewOutdatedItem row = item;
        // Both marks are overwritten, not merged: a mark already on the incoming row is lost
        // unless this enrichment repeats it.
        row.isManualInstaller = enrichment.manualInstallerTokens.contains(item.name);
        row.hasDirectPackageInstaller = enrichment.packageInstallerTokens.contains(item.name);
        if (const auto homepage = enrichment.homepages.find(item.name); homepage != enrichment.homepages.end())
            row.homepageURL = homepage->second;
        else
            row.homepageURL.reset();
        if (enrichment.locatedTokens.contains(item.name)) {
            const auto shortVersion = lookupText(enrichment.shortVersions, item.name);
            if (shortVersion && row.latestVersion) {
                // With a latest version of 1.2, a bundle at 1.2 drops the row, while one at 1.1
                // keeps it and shows 1.1 as installed, whatever Homebrew had recorded.
                if (!installedCopyIsOlder(row, *shortVersion, lookupText(enrichment.builds, item.name))) continue;
                row.installedVersion = *shortVersion;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::filesystem::path> findApplicationInFolders(const std::vector<std::filesystem::path>& folders,
                                                               const std::string& appName) {
    // A cask may list its application inside a sub-folder ("Suite/Tool.app"): what lands in the
    // folder is the last path component, a bundle folder or a plain file.
    std::string_view name = appName;
    while (name.ends_with('/')) name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // "Suite/Tool.app/" has become "Tool.app" by now, while "/" has become empty. Empty and dot
    // names must go, since joined to a folder they would name the folder itself or its parent and
    // appear to exist.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Folder order is the priority. The name holds no slash any more, so joining can't replace the
    // folder with an absolute path.
    for (const auto& folder : folders) {
        std::error_code error;
        const auto candidate = folder / std::string(name);
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return std::nullopt;
}

}  // namespace tandrel
