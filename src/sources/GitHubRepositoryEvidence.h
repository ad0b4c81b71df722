#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/PropertyList.h"
#include "library/GitHubRepositoryHint.h"

namespace tandrel {

struct AppInstallation;

// Where an application names its GitHub repository: texts, electron-updater and package.json
// files in the bundle, and the Info.plist.

// The first "github.com/<owner>/<repo>" anywhere in the text (any letter case, anything before the
// host). The repository stops at the next "/" or white space; a query or fragment glued to it is
// cut, then trailing ".", "," and ")" are removed and one trailing ".git" (exact case). Pure.
std::optional<GitHubRepositoryHint> gitHubRepositoryInText(std::string_view text);

// The GitHub repository of the bundle's electron-updater configuration: of
// Contents/Resources/app-update.yml and Contents/Resources/app.asar.unpacked/app-update.yml the
// first that exists is read (a useless first file is not followed by the second); only a GitHub
// configuration counts.
std::optional<GitHubRepositoryHint> electronUpdaterRepository(const std::filesystem::path& bundle);

// The repository an Electron application's package.json names ("repository" text or its "url",
// then "homepage"), from Contents/Resources/app/package.json, else
// Contents/Resources/app.asar.unpacked/package.json.
std::optional<GitHubRepositoryHint> packageJSONRepository(const std::filesystem::path& bundle);

// The repository named in the descriptive texts of the bundle's Info.plist.
std::optional<GitHubRepositoryHint> infoPlistRepository(const AppInstallation& installation);
// "CFBundleGetInfoString", "NSHumanReadableCopyright", "CSResourcesFileMapped", in that order; the
// first text value naming a repository wins.
std::optional<GitHubRepositoryHint> infoPlistTextRepository(const PropertyList::Dictionary& info);

// Up to three repository names to try for an application name: the name without its product
// suffixes (" Launcher", " App", " for Mac", ...), the whole name with spaces as hyphens, and the
// whole name without spaces; lower-cased, trimmed, without duplicates.
std::vector<std::string> repositorySearchNames(std::string_view applicationName);

}  // namespace tandrel
