#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.h"

namespace tandrel {

// What the relauncher needs to finish a self-update, and the command line that carries it from
// the application to `Hopover`: the application writes it with arguments(), the relauncher reads
// it back with parse().
struct SelfUpdateRelaunchRequest {
    std::int32_t parentProcessIdentifier = 0;
    std::filesystem::path applicationURL;
    std::filesystem::path backupURL;
    Uuid transactionID;
    Uuid acknowledgementNonce;
    std::string expectedVersion;
    std::string expectedBuild;

    bool operator==(const SelfUpdateRelaunchRequest&) const = default;

    // The seven entries after the program path: the identifier in decimal, the two paths
    // absolute and without "." or ".." components, the two UUIDs in lower case, then the version
    // and build unchanged.
    std::vector<std::string> arguments() const;

    // The seven entries checked the relauncher's way, in order: the parent identifier (an
    // optional sign, digits, within 32 bits, greater than 1), the two UUIDs (either case), the
    // version and the build against their patterns. The paths are taken as they stand; the
    // relaunch sequence checks them. Absent at the first failure.
    static std::optional<SelfUpdateRelaunchRequest> parse(const std::vector<std::string>& entries);
};

// An absolute path without "." or ".." components and without a trailing "/" (a relative path is
// taken from the current folder): how both sides spell the target and backup paths.
std::filesystem::path standardizedBundlePath(const std::filesystem::path& path);

// The relauncher's location inside an application bundle.
inline constexpr const char* kHopoverBundlePath = "Contents/Library/LaunchServices/com.tandrel.pro.Hopover";
// The two launch options the relauncher starts the new version with, each followed by a UUID.
inline constexpr std::string_view kSelfUpdateTransactionOption = "--tandrel-self-update-transaction";
inline constexpr std::string_view kSelfUpdateNonceOption = "--tandrel-self-update-nonce";
// The first entry of the relauncher's verification form.
inline constexpr const char* kHopoverVerifyOption = "--verify-application";

}  // namespace tandrel
