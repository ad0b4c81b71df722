/*
 * Decides, from fresh Homebrew answers, whether one package should be upgraded, is already current
 * or needs the user, and turns a batch of such verdicts into the text of a confirmation. The
 * preparation runs two commands in order: package metadata first, then the outdated check, both
 * through the same reader, which yields a JSON object or an error. An answer that is malformed,
 * ambiguous or about another package ends as an error, not as a verdict. The helpers hand back
 * pointers into the parsed answers, so those answers must outlive every use of them.
 */
#include "homebrew/HomebrewUpgradePreflight.h"

#include <nlohmann/json.hpp>

#include "base/Url.h"
#include "homebrew/BrewCommandExecutor.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

using json = nlohmann::json;

// The message as the user's language has it (the English text is the key).
std::unexpected<BrewPreflightError> failed(std::string_view message) {
    return std::unexpected(BrewPreflightError{BrewPreflightError::Kind::commandFailed, localized(message)});
}

std::unexpected<BrewPreflightError> cancelled() {
    return std::unexpected(
        BrewPreflightError{BrewPreflightError::Kind::cancelled, "The Homebrew operation was cancelled."});
}

std::string_view kindOption(HomebrewOutdatedKind kind) {
    return kind == HomebrewOutdatedKind::formula ? "--formula" : "--cask";
}

// Accepts both shapes of "installed": a list for a formula, a version text for a cask. JSON null,
// which a cask not installed has, gives false.
bool nonEmptyListOrText(const json& value) {
    return (value.is_array() && !value.empty()) || (value.is_string() && !value.get_ref<const std::string&>().empty());
}

// Null means the key is absent or `object` is not an object. A key holding JSON null still gives a
// pointer, so callers must test the type before reading.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// "manual" can sit in a single installer object at the top level or in the installer lists of the
// artifacts; either is enough.
bool hasManualInstaller(const json& metadata) {
    if (const json* installer = member(metadata, "installer");
        installer && installer->is_object() && !installer->empty() && installer->contains("manual"))
        return true;
    if (const json* artifacts = HomebrewUpgradePreflight::jsonArray(metadata, "artifacts"))
        for (const json& artifact : *artifacts)
            if (HomebrewUpgradePreflight::requiresManualInstaller(artifact)) return true;
    return false;
}

}  // namespace

// All or nothing: [{}, 3] gives null, while [] gives a pointer to an empty list. Callers rely on
// that difference to tell "nothing listed" from "unreadable".
const json* HomebrewUpgradePreflight::jsonArray(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value || !value->is_array()) return nullptr;
    for (const json& element : *value)
        if (!element.is_object()) return nullptr;
    return value;
}

// A tap-qualified name also matches an entry that stores its parts separately: "user/tap/tool"
// matches token "tool" with tap "user/tap". Values that are not text, such as a cask's list of
// display names, are skipped.
bool HomebrewUpgradePreflight::matchesPackage(const json& entry, std::string_view name) {
    std::vector<std::string> names;
    for (std::string_view key : {"full_name", "full_token", "name", "token"})
        if (const json* value = member(entry, key); value && value->is_string()) names.push_back(value->get<std::string>());
    for (const std::string& candidate : names)
        if (candidate == name) return true;
    if (name.find('/') == std::string_view::npos) return false;
    const json* tap = member(entry, "tap");
    if (!tap || !tap->is_string()) return false;
    for (const std::string& candidate : names)
        if (tap->get<std::string>() + "/" + candidate == name) return true;
    return false;
}

bool HomebrewUpgradePreflight::requiresManualInstaller(const json& artifact) {
    const json* installers = jsonArray(artifact, "installer");
    if (!installers) return false;
    for (const json& installer : *installers)
        if (installer.contains("manual")) return true;
    return false;
}

std::expected<json, BrewPreflightError> HomebrewUpgradePreflight::runJSON(const std::string& commandLine,
                                                                           const std::optional<std::string>& requiredKey,
                                                                           std::stop_token stop) const {
    const auto result = shell->run(commandLine, {}, stop);
    if (!result) {
        // A run that fails after a stop request is reported as a cancellation, not as a run
        // failure.
        if (stop.stop_requested()) return cancelled();
        return std::unexpected(BrewPreflightError{BrewPreflightError::Kind::runFailed, result.error().description()});
    }
    // Even a completed answer is dropped once a stop was requested, so no verdict follows from it.
    if (stop.stop_requested()) return cancelled();
    // Bytes that are not UTF-8 would reach the reader replaced, and a replaced byte verifies nothing.
    if (!result->standardOutputIsUTF8) return failed(kUnverifiable);
    json object;
    try {
        // Parsed before the exit status is judged, because a command can exit with 1 and still
        // print a usable answer.
        object = json::parse(result->standardOutput);
    } catch (const json::exception&) {
        // brew's own error is what the user can act on; the JSON reader's never is.
        if (result->exitCode != 0) {
            BrewOperationResult run;
            run.exitCode = result->exitCode;
            run.standardError = result->standardError;
            return std::unexpected(BrewPreflightError{BrewPreflightError::Kind::commandFailed,
                                                      run.errorMessage().value_or(localized(kUnreadableAnswer))});
        }
        return std::unexpected(BrewPreflightError{BrewPreflightError::Kind::invalidJSON, localized(kUnreadableAnswer)});
    }
    if (!object.is_object()) return failed(kUnverifiable);
    if (result->exitCode == 0) return object;
    // "brew outdated" with a named package exits with 1 when that package is outdated. With key
    // "casks", {"casks":[{"name":"x"}]} passes here and {"casks":[]} does not. The metadata query
    // passes no key, so it needs status 0.
    if (result->exitCode == 1 && requiredKey) {
        const json* list = jsonArray(object, *requiredKey);
        if (list && !list->empty()) return object;
    }
    return failed(kUnverifiable);
}

std::expected<PreparedBrewUpgrade, BrewPreflightError> HomebrewUpgradePreflight::prepare(
    const HomebrewOutdatedItem& item, HomebrewOutdatedKind kind, std::stop_token stop) const {
    const std::string& name = item.name;
    // Must precede both commands, since the name is joined to their command lines without quoting.
    if (!isValidHomebrewPackageName(name)) return failed(kInvalidName);
    const std::string listKey = kind == HomebrewOutdatedKind::formula ? "formulae" : "casks";

    const auto metadataAnswer =
        runJSON("brew info " + std::string(kindOption(kind)) + " --json=v2 " + name, std::nullopt, stop);
    if (!metadataAnswer) return std::unexpected(metadataAnswer.error());
    const json* entries = jsonArray(*metadataAnswer, listKey);
    // Exactly one entry is required, so everything read below belongs to the requested package.
    if (!entries || entries->size() != 1 || !matchesPackage(entries->front(), name)) return failed(kMetadataUnverified);
    const json& metadata = entries->front();
    if (const json* installed = member(metadata, "installed"); !installed || !nonEmptyListOrText(*installed))
        return failed(kNotInstalled);
    // Settled before the second command runs. The caller's item is returned as it came, and a
    // missing or non-boolean "pinned" counts as not pinned.
    if (const json* pinned = member(metadata, "pinned"); pinned && pinned->is_boolean() && pinned->get<bool>())
        return PreparedBrewUpgrade{item, BrewUpgradeDisposition::attention(localized(kPinned), BrewJobFollowUp::attention),
                                   std::nullopt};

    // Without --greedy, brew leaves out casks that update themselves, and they would look current.
    const std::string checkOptions = kind == HomebrewOutdatedKind::formula ? "--formula" : "--cask --greedy";
    const auto check = runJSON("brew outdated " + checkOptions + " --json=v2 " + name, listKey, stop);
    if (!check) return std::unexpected(check.error());
    if (check->empty()) return failed(kUnreadableCheck);
    const json* outdated = jsonArray(*check, listKey);
    if (!outdated) return failed(kUnreadableCheck);
    // Only a readable, empty list means up to date; a missing list has already failed above.
    if (outdated->empty()) return PreparedBrewUpgrade{item, BrewUpgradeDisposition::current(), std::nullopt};
    const json* entry = nullptr;
    for (const json& candidate : *outdated)
        if (matchesPackage(candidate, name)) {
            entry = &candidate;
            break;
        }
    if (!entry) return failed(kDifferentPackage);
    const json* latest = member(*entry, "current_version");
    const json* installedVersions = member(*entry, "installed_versions");
    if (!latest || !latest->is_string() || latest->get_ref<const std::string&>().empty() || !installedVersions ||
        !installedVersions->is_array() || installedVersions->empty())
        return failed(kVersionsUnverified);
    // Every version is checked although only the first is used; one that is not text fails the
    // package.
    for (const json& version : *installedVersions)
        if (!version.is_string()) return failed(kVersionsUnverified);

    // Built from brew's answers; only the name is carried over from the caller's item.
    HomebrewOutdatedItem rebuilt;
    rebuilt.name = name;
    rebuilt.installedVersion = installedVersions->front().get<std::string>();
    rebuilt.latestVersion = latest->get<std::string>();
    rebuilt.isManualInstaller = hasManualInstaller(metadata);
    if (const json* homepage = member(metadata, "homepage"); homepage && homepage->is_string())
        rebuilt.homepageURL = Url::parse(homepage->get<std::string>());
    rebuilt.hasDirectPackageInstaller = caskInstallsPackage(metadata);

    if (kind == HomebrewOutdatedKind::formula)
        return PreparedBrewUpgrade{rebuilt, BrewUpgradeDisposition::ready(), std::nullopt};

    // Calling an empty std::function throws, so the search for installed copies is skipped without
    // `appURL`.
    if (const json* artifacts = jsonArray(metadata, "artifacts"); artifacts && appURL)
        for (const json& artifact : *artifacts) {
            const json* apps = member(artifact, "app");
            if (!apps || !apps->is_array()) continue;
            // Checked in full before any lookup, because get<std::string>() throws on an element
            // that is not text.
            bool allTexts = true;
            for (const json& app : *apps) allTexts = allTexts && app.is_string();
            if (!allTexts) continue;
            for (const json& app : *apps) {
                const auto location = appURL(app.get<std::string>());
                // The first app with an installed copy decides the verdict; later ones are not
                // looked at.
                if (!location) continue;
                std::error_code error;
                // With the error code, a failed lookup counts as no receipt instead of throwing.
                const bool fromStore = std::filesystem::exists(*location / "Contents" / "_MASReceipt" / "receipt", error);
                return PreparedBrewUpgrade{
                    rebuilt,
                    BrewUpgradeDisposition::attention(localized(fromStore ? kAppStoreManaged : kUpdateFromApps),
                                                      BrewJobFollowUp::apps),
                    std::nullopt};
            }
        }
    // Reached only when no installed app copy was found, so the advice to use Apps wins over the
    // publisher's installer.
    if (rebuilt.isManualInstaller ||
        HomebrewVendorUpdatePolicy::lookup(rebuilt.name, rebuilt.hasDirectPackageInstaller))
        return PreparedBrewUpgrade{
            rebuilt, BrewUpgradeDisposition::attention(localized(kPublisherInstaller), BrewJobFollowUp::instructions),
            std::nullopt};
    return PreparedBrewUpgrade{rebuilt, BrewUpgradeDisposition::ready(), UpdateLicenseReview::forHomebrewPackage(rebuilt)};
}

// One ready formula, one current package and one pinned formula give "1 packages can be upgraded…"
// and a single detail line, the pinned one's. Without a licence review, ready and current packages
// add no line.
BrewUpgradeReviewText BrewUpgradeReviewText::make(const std::vector<PreparedBrewUpgrade>& prepared) {
    BrewUpgradeReviewText text;
    int eligible = 0;
    std::vector<std::string> lines;
    for (const PreparedBrewUpgrade& upgrade : prepared) {
        if (upgrade.disposition.kind == BrewUpgradeDisposition::Kind::ready) ++eligible;
        if (upgrade.disposition.kind == BrewUpgradeDisposition::Kind::attention)
            lines.push_back(upgrade.item.name + ": " + upgrade.disposition.message);
        else if (upgrade.licenseReview)
            lines.push_back(upgrade.licenseReview->explanation());
    }
    for (std::size_t i = 0; i < lines.size(); ++i) text.detail += (i ? "\n\n" : "") + lines[i];
    text.informative = std::to_string(eligible) + " packages can be upgraded. Other packages will remain unchanged.";
    text.confirmTitle = eligible > 0 ? "Upgrade Eligible Packages" : "Show Results";
    // Counted in characters, as the alert measures its text.
    std::size_t characters = 0;
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so "é", two bytes, counts once.
    for (unsigned char c : text.detail) characters += (c & 0xC0) != 0x80;
    // 239 characters give 80, 600 give 200, and from 840 on the height stays at 280. At 240 the
    // division also gives 80, so the height does not jump.
    text.detailHeight = characters < 240 ? 80 : std::min<int>(int(characters / 3), 280);
    return text;
}

}  // namespace tandrel
