#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "base/Uuid.h"
#include "model/InfoPlistVersions.h"
#include "model/BinarySlices.h"
#include "model/BundleReadMemo.h"
#include "model/VersionComparator.h"
#include "model/HomebrewStatus.h"

namespace tandrel {

// The identity derived from an installation: parsed version, executable slices, product family
// and release-channel variant.
struct InstalledAppIdentity {
    std::filesystem::path bundlePath;  // written as a file URL
    std::string bundleIdentifier;
    VersionInfo versionInfo;
    BinarySlices detectedBinaryArchitectures;
    std::string productFamily;
    std::optional<std::string> variant;

    bool operator==(const InstalledAppIdentity&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<InstalledAppIdentity, JsonError> fromJson(const JsonReader& reader);
};

// One installed application bundle as the system knows it. A plain value: a change is a new copy.
//
// JSON: keys are the field names; absent optionals are left out and a null reads as absent;
// required keys must be present ("homebrewStatus" and "lastModifiedDate" included); the
// identifier is upper-case UUID text, locations are file URLs, icon bytes Base64, and
// lastModifiedDate follows the date encoding of the store that writes the record.
struct AppInstallation {
    Uuid id;
    std::string name;
    std::string bundleIdentifier;
    std::string currentVersion;
    std::optional<std::string> buildNumber;
    std::filesystem::path installLocation;  // the ".app" bundle
    std::optional<InstalledAppIdentity> identity;
    std::optional<std::string> teamId;
    std::optional<std::string> providerIdentifier;
    HomebrewStatus homebrewStatus;
    double lastModifiedDate = 0;  // seconds since 1970
    std::optional<std::string> iconData;
    // What the read that made this record found in the bundle's Info.plist, with the bundle's
    // stamps just before it; only the library's installation cache stores it (not the record's
    // own JSON form), and it takes no part in equality.
    BundleReadMemoSlot readMemo;

    bool operator==(const AppInstallation&) const = default;

    // Builds a record; without an explicit id it gets stableIdentifier(bundleIdentifier, installLocation).
    static AppInstallation make(std::optional<Uuid> id, std::string name, std::string bundleIdentifier,
                                std::string currentVersion, std::optional<std::string> buildNumber,
                                std::filesystem::path installLocation, std::optional<InstalledAppIdentity> identity,
                                std::optional<std::string> teamId, std::optional<std::string> providerIdentifier,
                                HomebrewStatus homebrewStatus, double lastModifiedDate,
                                std::optional<std::string> iconData);

    // A version-4 UUID from the first 16 bytes of SHA-256("<bundle identifier>:<path>"), the
    // identifier exactly as given and the path without a trailing "/".
    static Uuid stableIdentifier(std::string_view bundleIdentifier, const std::filesystem::path& location);

    // The stored identity unchanged, or one built now (reads the bundle's executable slices).
    static InstalledAppIdentity resolvedIdentity(const AppInstallation& installation,
                                                 const BinarySliceTools& tools = {});
    static AppInstallation withIdentity(const AppInstallation& installation, InstalledAppIdentity identity);

    // Side-by-side editions of one multi-edition product ("Product 2024.1.app").
    static std::optional<std::string> editionVersion(const AppInstallation& installation);
    // Whether a word names an edition: four digits, a point and digits ("2024.1").
    static bool isEditionWord(std::string_view word);
    // Whether a version belongs to an edition: the edition itself or it and a point ("2024.1.3").
    static bool versionBelongsToEdition(std::string_view version, std::string_view edition);
    // The newest other edition of the same product in the list, or none. Picks by linear scan.
    static std::optional<AppInstallation> newerInstalledEdition(const AppInstallation& installation,
                                                                const std::vector<AppInstallation>& installations);
    // Whether the candidate version is already covered by the given newer edition.
    static bool isNewerEditionInstalled(std::string_view candidateVersion, const AppInstallation& installation,
                                        const std::optional<AppInstallation>& newerEdition);
    // Whether the older edition may be removed: a newer one exists among the siblings and the
    // bundle on disk is not a symbolic link and still holds exactly the recorded versions.
    static bool isRemovableOlderEdition(const AppInstallation& installation,
                                        const std::vector<AppInstallation>& siblings);

    void toJson(JsonWriter& writer) const;
    static std::expected<AppInstallation, JsonError> fromJson(const JsonReader& reader);
};

// The version pair of the installation's Info.plist on disk, or none when it cannot be read,
// parsed, or is not a dictionary.
std::optional<InfoPlistVersions> readBundleVersions(const AppInstallation& installation);

// Release-channel tokens, in order of precedence.
inline constexpr std::array<std::string_view, 12> kReleaseChannelTokens = {
    "beta", "canary", "dev", "nightly", "preview", "alpha", "rc", "insider", "insiders", "experimental", "test", "stage",
};

// The first token (in table order) that is a whole piece of the lower-cased text split at "-",
// "." and "_", or else split at spaces and tabs.
std::optional<std::string> detectReleaseChannelToken(std::string_view text);

struct ProductFamily {
    std::string family;
    std::optional<std::string> variant;
    bool operator==(const ProductFamily&) const = default;
};
// The trimmed, lower-cased bundle identifier with the channel token found in it (or in the name)
// removed, and the token as the variant.
ProductFamily detectProductFamily(std::string_view bundleIdentifier, std::string_view name);

// The other editions beside the installation's bundle (the folder is listed only for the edition
// product); symbolic links and unreadable bundles are left out. Entries are taken in name order.
std::vector<AppInstallation> siblingEditionInstallations(const AppInstallation& installation);

inline constexpr std::string_view kEditionProductBundleIdentifier = "com.tableausoftware.tableaudesktop";

// Bundles for which App Store candidates are not used.
inline constexpr std::array<std::string_view, 4> kAvoidedAppStoreBundleIdentifiers = {
    "com.utmapp.utm", "com.openai.chatgpt", "com.openai.chat", "com.spotify.client"};
bool isAvoidedAppStoreBundle(std::string_view bundleIdentifier);

}  // namespace tandrel
