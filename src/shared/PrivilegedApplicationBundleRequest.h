#pragma once

// Shared by the application, the privileged helper and the relauncher: depends on base only.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"
#include "base/Uuid.h"

namespace tandrel {

// One file-system change the privileged helper makes to an application bundle.
enum class PrivilegedApplicationBundleMutation {
    stage,                     // copy sourcePath to relatedPath (ditto)
    backupInstalled,           // move the installed bundle to the backup location
    promoteStaged,             // move the staged copy into place
    restoreBackup,             // move the backup back into place
    removeStaging,             // remove sourcePath if it exists
    removePriorBackup,         // remove sourcePath if it exists
    removeFailedTarget,        // remove sourcePath if it exists
    removeAcceptedQuarantine,  // xattr -dr com.apple.quarantine sourcePath
    keepAside,                 // move a backup or staged copy to a kept name beside it, never replacing
};

template <>
struct JsonEnumCases<PrivilegedApplicationBundleMutation> {
    static constexpr std::string_view typeName = "PrivilegedApplicationBundleMutation";
    static constexpr std::array cases = {
        std::pair{PrivilegedApplicationBundleMutation::stage, std::string_view("stage")},
        std::pair{PrivilegedApplicationBundleMutation::backupInstalled, std::string_view("backupInstalled")},
        std::pair{PrivilegedApplicationBundleMutation::promoteStaged, std::string_view("promoteStaged")},
        std::pair{PrivilegedApplicationBundleMutation::restoreBackup, std::string_view("restoreBackup")},
        std::pair{PrivilegedApplicationBundleMutation::removeStaging, std::string_view("removeStaging")},
        std::pair{PrivilegedApplicationBundleMutation::removePriorBackup, std::string_view("removePriorBackup")},
        std::pair{PrivilegedApplicationBundleMutation::removeFailedTarget, std::string_view("removeFailedTarget")},
        std::pair{PrivilegedApplicationBundleMutation::removeAcceptedQuarantine,
                  std::string_view("removeAcceptedQuarantine")},
        std::pair{PrivilegedApplicationBundleMutation::keepAside, std::string_view("keepAside")},
    };
};

// The raw text of a case, and the case named by a raw text (exact, case-sensitive).
std::string_view privilegedApplicationBundleMutationRawValue(PrivilegedApplicationBundleMutation mutation);
std::optional<PrivilegedApplicationBundleMutation> privilegedApplicationBundleMutationFromRawValue(std::string_view raw);

// A request to the privileged helper for one bundle mutation, sent as a JSON object with the
// keys "protocolVersion", "mutation", "sourcePath" and, when present, "relatedPath".
// Decoding checks the shape and the mutation only; the protocol version and the paths are the
// receiver's to check.
struct PrivilegedApplicationBundleRequest {
    static constexpr std::int64_t currentProtocolVersion = 1;
    // The helper refuses request data larger than this.
    static constexpr std::size_t maximumEncodedBytes = 16384;

    std::int64_t protocolVersion = currentProtocolVersion;
    PrivilegedApplicationBundleMutation mutation = PrivilegedApplicationBundleMutation::stage;
    std::string sourcePath;
    std::optional<std::string> relatedPath;

    PrivilegedApplicationBundleRequest() = default;
    // The paths are taken as given: not normalised, symbolic links not resolved.
    PrivilegedApplicationBundleRequest(PrivilegedApplicationBundleMutation mutation,
                                       const std::filesystem::path& source,
                                       const std::optional<std::filesystem::path>& related = std::nullopt);

    // Compact JSON, keys in the order above. Fails only when a path is not valid UTF-8.
    std::expected<std::string, JsonError> encodedJSON() const;
    // Fails on text that is not JSON, a missing required key, a wrong type or an unknown
    // mutation. Unknown keys are ignored; "relatedPath": null reads as absent.
    static std::expected<PrivilegedApplicationBundleRequest, JsonError> decodeJSON(std::string_view data);
    static std::expected<PrivilegedApplicationBundleRequest, JsonError> fromJson(const JsonReader& reader);

    friend bool operator==(const PrivilegedApplicationBundleRequest&,
                           const PrivilegedApplicationBundleRequest&) = default;
};

// Names of last-known-good backups kept beside an application:
// "." + name without extension + ".tandrel-last-known-good" + "-" + lower-case transaction UUID
// + ".app", or the same without "-" and the UUID.
namespace ApplicationBundleBackupPolicy {

inline constexpr std::string_view marker = ".tandrel-last-known-good";

// The backup location for `application` (used as given) in the same folder.
std::filesystem::path backupURL(const std::filesystem::path& application, const Uuid& transactionID);

// Whether `candidate` is a backup of `application`: same folder (after resolving "." and ".."
// without following links), an application ending in ".app" (any case), and one of the two
// name forms, the UUID in lower case and the extension exactly ".app".
bool isBackup(const std::filesystem::path& candidate, const std::filesystem::path& application);

// Names a copy is kept under when no update may rotate or restore it: "." + the application's
// name without extension + ".tandrel-kept-" + eight lower-case hexadecimal digits + ".app".
inline constexpr std::string_view keptMarker = ".tandrel-kept-";

// The application `candidate` is a kept copy of, in the same folder ("/A/.Foo.tandrel-kept-
// 0123abcd.app" gives "/A/Foo.app"); none when the name is not of that form.
std::optional<std::filesystem::path> keptAsideApplication(const std::filesystem::path& candidate);

}  // namespace ApplicationBundleBackupPolicy

}  // namespace tandrel
