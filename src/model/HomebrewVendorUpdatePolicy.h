#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "base/JsonError.h"
#include "base/Url.h"
#include "model/TypedPlanError.h"

namespace tandrel {

// The normal form of a cask token: trimmed, lower-cased and matching ^[a-z0-9][a-z0-9@+._-]*$.
// No text is missingToken; anything else that does not match is invalidToken.
std::expected<std::string, HomebrewTypedPlanError> normalizedHomebrewCaskToken(
    const std::optional<std::string>& token);

// Casks whose vendor's own updater must install their updates.
namespace HomebrewVendorUpdatePolicy {

struct Updater {
    std::string bundleIdentifier;  // the application that owns the update
    std::string name;              // the updater's display name
    std::string instructions;      // shown to the user as they are

    bool operator==(const Updater&) const = default;
};

// The rule for a cask token: its last "/"-separated part, lower-cased, compared exactly with the
// table ("ea" only when the cask does not install through a package installer; "logi-options+"
// always). None for any other token or none.
std::optional<Updater> lookup(const std::optional<std::string>& token, bool installsPackage);

}  // namespace HomebrewVendorUpdatePolicy

// True only with a package artifact and an https URL whose extension is "pkg" (any case).
bool isHomebrewPackageInstallerURL(bool hasPackageArtifact, const std::optional<Url>& url);

// Whether one cask's JSON record installs through a package installer: some object of its
// "artifacts" list holds a non-empty "pkg" list, and its "url" is an https ".pkg" address.
bool caskInstallsPackage(const nlohmann::json& cask);

// The vendor-updater rule of a Homebrew update's action payload: whether it installs a package
// ("homebrewInstallsPackage" "true" and a pkg candidate on an https ".pkg" URL), then the rule of
// its "token".
std::optional<HomebrewVendorUpdatePolicy::Updater> classifyHomebrewUpdate(
    const std::map<std::string, std::string>& payload);

}  // namespace tandrel
