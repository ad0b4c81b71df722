#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/JsonError.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

struct AppInstallation;
struct AppUpdateInfo;
struct AppWithUpdate;

// Providers whose applications may be pinned to a major version, in order.
inline constexpr std::array<std::string_view, 2> kBranchCapableProviders = {"sparkle", "github"};
bool isBranchCapableProvider(std::string_view providerIdentifier);

// The error of the version-branch feature; its description is the message unchanged.
struct VersionBranchError {
    std::string message;

    static VersionBranchError installedMajorVersionChanged();  // raised by the branch-capable sources
    static VersionBranchError feedHasNoUsableRelease();
    static VersionBranchError repositoryNotResolved();
    static VersionBranchError noRecentRelease();
    static VersionBranchError outsideSelectedBranch();  // raised before an update is installed
    static VersionBranchError homebrewCannotPreserveBranch();

    bool operator==(const VersionBranchError&) const = default;

    std::string description() const { return message; }
};

// installationFailed: the taxonomy has no category of its own for it; its message is shown.
UpdateErrorCategory updateErrorCategory(const VersionBranchError& error);

// The user's pin of one application to one major version of one source. JSON: both keys required,
// "majorVersion" a JSON integer.
struct VersionBranchSelection {
    std::int64_t majorVersion = 0;
    std::string providerIdentifier;

    bool operator==(const VersionBranchSelection&) const = default;

    // Only a selection with a major of 0 or more and a branch-capable provider is stored or matches.
    bool isStorable() const;

    // The major number of a branch version ("12.4.1" 12, "V10.0-beta.2" 10, "7+build.5" 7); none
    // for texts such as "1.2 (45)", "5 Pro" or "x1.2".
    static std::optional<std::int64_t> parseMajorVersion(std::string_view version);

    // Whether a candidate's version and provider fall inside this selection.
    bool matches(std::string_view version, const std::optional<std::string>& providerIdentifier) const;

    void toJson(JsonWriter& writer) const;
    static std::expected<VersionBranchSelection, JsonError> fromJson(const JsonReader& reader);
};

// Installation key -> selection, as one JSON object. Decoding fails as a whole when one entry does.
using VersionBranchSelections = std::map<std::string, VersionBranchSelection>;
nlohmann::json encodeVersionBranchSelections(const VersionBranchSelections& selections);
std::expected<VersionBranchSelections, JsonError> decodeVersionBranchSelections(const nlohmann::json& json);

// "<lower-cased bundle identifier>|<path of the standardised install location>" (the path keeps
// its case).
std::string versionBranchInstallationKey(const AppInstallation& installation);

// The provider under which a row's application may be pinned: none for an application adopted by
// Homebrew or whose installed version is no branch version; otherwise the candidate's provider (or
// the installation's) when that is branch-capable.
std::optional<std::string> versionBranchProvider(const AppWithUpdate& row);

// Where the settings store keeps the pins (the settings store implements this; UI thread only).
class VersionBranchSelectionStoring {
public:
    virtual ~VersionBranchSelectionStoring() = default;
    // The pin of the installation, or none when it follows the latest version.
    virtual std::optional<VersionBranchSelection> versionBranchSelection(const AppInstallation& installation) const = 0;
    // Stores the pin (none removes it) and writes the whole map under "versionBranchSelections".
    // A selection that is not storable is ignored. Reports no failure.
    virtual void setVersionBranchSelection(const std::optional<VersionBranchSelection>& selection,
                                           const AppInstallation& installation) = 0;
};

inline constexpr std::string_view kVersionBranchSelectionsDefaultsKey = "versionBranchSelections";

// The check before an update is installed: with a pin, both the installed version and the
// candidate must match it under the given provider; otherwise outsideSelectedBranch. Without a
// pin it passes.
std::expected<void, VersionBranchError> checkVersionBranch(const std::optional<VersionBranchSelection>& pinned,
                                                           std::string_view installedVersion,
                                                           std::string_view candidateVersion,
                                                           const std::optional<std::string>& providerIdentifier);

}  // namespace tandrel
