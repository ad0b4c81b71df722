#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/PropertyList.h"

namespace tandrel {

struct AppInstallation;

// A GitHub repository named by evidence about an application.
struct GitHubRepositoryHint {
    std::string owner;
    std::string repository;

    bool operator==(const GitHubRepositoryHint&) const = default;

    // Whether the pair can be placed into request paths: an owner of 1 to 39 letters, digits and
    // hyphens not starting with a hyphen, and a repository of 1 to 100 letters, digits, ".", "_"
    // and "-" that is not "." or "..". Names come from other applications' files and from our own
    // cache file, so nothing else is ever sent.
    bool isValid() const;
};

// The repository a bundle identifier names: lower-cased, it begins with "io.github." or
// "com.github." and splits at "." (empty pieces kept) into at least four pieces; the third and
// fourth (lower-case) are owner and repository. Pure.
std::optional<GitHubRepositoryHint> gitHubRepositoryFromBundleIdentifier(std::string_view bundleIdentifier);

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
