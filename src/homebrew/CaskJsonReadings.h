#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "homebrew/HomebrewCaskInfo.h"

namespace tandrel {

// Readings of one cask JSON object, shared by the catalogue, the per-cask documents and the
// answers of `brew info --cask --json=v2` (all three use the same object form). A member of
// another JSON type than the one a reading expects counts as absent. All functions are pure.

// The string member `key` of a JSON object, or none.
std::optional<std::string> caskString(const nlohmann::json& object, std::string_view key);

// The text before the first "," (all of it when there is none): "1.2.3,4567" gives "1.2.3".
std::string textBeforeComma(std::string_view text);

// Whether `artifacts` is an array of objects (the only form the readings below accept).
bool isArrayOfObjects(const nlohmann::json& value);

// Some artifact has a "pkg" or an "installer" member.
bool caskHasPackageInstaller(const nlohmann::json& artifacts);

// A package installer, or an "uninstall" entry with "delete", or an "uninstall"/"zap" entry with
// "pkgutil", "launchctl" or "kext".
bool caskIsPackageBased(const nlohmann::json& artifacts);

// The architecture words that fill the "#{arch}" placeholders: from an "arch" object (keys
// containing "arm"; "intel", else "x86"), else from "url_specs"."arch".
std::optional<HomebrewCaskArchValues> readCaskArchValues(const nlohmann::json& cask);

struct CaskVariation {
    HomebrewCaskArchValues archURLs;
    HomebrewCaskArchValues archSHA256;
    bool operator==(const CaskVariation&) const = default;
};

// The download of the running macOS release from "variations" ("arm64_<release>" and
// "<release>"), when the release has a name and the variation yields an Intel URL.
std::optional<CaskVariation> readCaskVariation(const nlohmann::json& cask, std::int64_t macOSMajorVersion);

// Per-architecture digests from a "sha256" object.
std::optional<HomebrewCaskArchValues> readCaskArchSHA256(const nlohmann::json& cask);

struct CaskArchitectureSupport {
    bool arm = true;
    bool intel = true;
    bool operator==(const CaskArchitectureSupport&) const = default;
};

// Which processors the cask supports, from "depends_on"."arch", "arch", the keys of a "sha256"
// object, or the words of the download URL, the first that applies.
CaskArchitectureSupport readCaskArchitectureSupport(const nlohmann::json& cask, const std::optional<std::string>& url);

// Adds the bundle identifier that a removal path names ("~/Library/Preferences/com.Example.App.plist"
// gives "com.example.app") to `identifiers`.
void bundleIdentifierFromRemovalPath(std::string_view path, std::set<std::string>& identifiers);

// The release name of a macOS major version ("sequoia" for 15), none for versions without one.
std::optional<std::string_view> macOSReleaseName(std::int64_t majorVersion);

// The last component of a slash-separated path text ("/Applications/Foo.app" gives "Foo.app").
std::string lastPathComponentOfText(std::string_view path);

// Lower-cases ASCII letters directly and hands any other text to the Unicode case mapping.
std::string lowercasedToken(std::string_view text);

// The live download facts of a cask object: its version (cut before ","), "url", the
// architecture values, the macOS variation and the per-architecture digests, and "sha256".
struct CaskLiveFacts {
    std::string version;
    std::optional<std::string> url;
    std::optional<HomebrewCaskArchValues> archValues;
    std::optional<CaskVariation> variation;
    std::optional<HomebrewCaskArchValues> archSHA256;
    std::optional<std::string> sha256;

    // None unless the object's "version" is a string.
    static std::optional<CaskLiveFacts> read(const nlohmann::json& cask, std::int64_t macOSMajorVersion);

    // The record with these facts laid over it: token, homepage, bundle identifiers and the
    // architecture support are kept; each fact missing here keeps the old value.
    HomebrewCaskInfo appliedTo(const HomebrewCaskInfo& old) const;
};

}  // namespace tandrel
