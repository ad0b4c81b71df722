/*
 * Keeps the helper's registration as a small JSON record and builds the code-identity check used
 * on the helper. Registering, unregistering and approving change the record, status() reads it
 * back, and startOnDemand() runs the launcher only while it says enabled. The record and
 * approvalRequired_ are used under mutex_. The identity check judges a file directly, or through
 * the bundle around it when sealingBundle() finds one.
 */
#include "helper/WardkeepRegistration.h"

#include "shared/WardkeepAdministrators.h"

#include "platform/BundleInfoPlist.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"

#include <fstream>

#include <system_error>
#include <utility>

#include "base/Files.h"
#include "base/Json.h"

namespace tandrel {

CodeSigningAnchors wardkeepClientAnchors() {
    CodeSigningAnchors anchors = CodeSigningAnchors::production();
    // When the configured files yield no anchors, the shipped ones apply alone.
    if (auto configured = CodeSigningAnchors::fromFiles(configuredWardkeepAnchorFiles(kWardkeepConfigurationPath)))
        anchors.append(*configured);
    return anchors;
}

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlistName = "com.tandrel.pro.Wardkeep.plist";
constexpr std::string_view kHelperCodeIdentifier = "com.tandrel.pro.Wardkeep";

}  // namespace

std::string_view wardkeepDaemonStatusName(WardkeepDaemonStatus status) {
    switch (status) {
        case WardkeepDaemonStatus::notRegistered: return "notRegistered";
        case WardkeepDaemonStatus::enabled: return "enabled";
        case WardkeepDaemonStatus::requiresApproval: return "requiresApproval";
        case WardkeepDaemonStatus::notFound: return "notFound";
    }
    // Reached only by a value outside the enumeration, which a cast can produce. Without a default
    // case, compilers can warn when a new status is not handled.
    return "unknown";
}

// --- The registration record -------------------------------------------------------------------

RecordedDaemonService::RecordedDaemonService(fs::path folder, std::function<void()> launcher)
    : folder_(std::move(folder)), launcher_(std::move(launcher)) {}

fs::path RecordedDaemonService::recordPath() const {
    return folder_ / (std::string(kPlistName) + ".registration");
}

// A missing, unreadable or malformed record and an unknown state all count as notRegistered, so a
// damaged record does not start the daemon. notFound is not returned here.
WardkeepDaemonStatus RecordedDaemonService::status() {
    std::lock_guard lock(mutex_);
    GuardedReadOptions options;
    auto bytes = guardedRead(recordPath(), options);
    if (!bytes) return WardkeepDaemonStatus::notRegistered;
    auto json = parseJson(*bytes, 4096);
    // The type is checked first because get<std::string>() throws on a value such as a number.
    if (!json || !json->is_object() || !json->contains("state") || !(*json)["state"].is_string()) {
        return WardkeepDaemonStatus::notRegistered;
    }
    const std::string state = (*json)["state"].get<std::string>();
    if (state == "enabled") return WardkeepDaemonStatus::enabled;
    if (state == "requiresApproval") return WardkeepDaemonStatus::requiresApproval;
    return WardkeepDaemonStatus::notRegistered;
}

// The caller must hold mutex_.
std::expected<void, WardkeepPlatformError> RecordedDaemonService::writeState(std::string_view state) {
    std::error_code error;
    // The error is not examined; the write below decides whether the call succeeds.
    fs::create_directories(folder_, error);
    auto text = encodeJson(nlohmann::json{{"label", std::string(kHelperCodeIdentifier)}, {"state", std::string(state)}});
    if (!text) return std::unexpected(WardkeepPlatformError{std::string(kDaemonServiceErrorDomain), 1, text.error().description()});
    if (auto written = atomicWrite(recordPath(), *text); !written) {
        return std::unexpected(WardkeepPlatformError{std::string(kPosixErrorDomain), 1, written.error().description()});
    }
    return {};
}

std::expected<void, WardkeepPlatformError> RecordedDaemonService::registerDaemon() {
    std::lock_guard lock(mutex_);
    return writeState(approvalRequired_ ? "requiresApproval" : "enabled");
}

std::expected<void, WardkeepPlatformError> RecordedDaemonService::unregisterDaemon() {
    std::lock_guard lock(mutex_);
    std::error_code error;
    // Removing a record that does not exist is no error, so unregistering twice succeeds.
    fs::remove(recordPath(), error);
    if (error) return std::unexpected(WardkeepPlatformError{std::string(kPosixErrorDomain), error.value(), error.message()});
    return {};
}

bool RecordedDaemonService::startOnDemand() {
    if (status() != WardkeepDaemonStatus::enabled || !launcher_) return false;
    // Runs without mutex_, which status() has already released, so the launcher may call back into
    // this service.
    launcher_();
    return true;
}

// Affects the next registerDaemon() only; an existing record keeps its state.
void RecordedDaemonService::setApprovalRequired(bool required) {
    std::lock_guard lock(mutex_);
    approvalRequired_ = required;
}

void RecordedDaemonService::approve() {
    // status() locks mutex_ itself, so it has to be called before the lock below; the other order
    // would deadlock.
    if (status() != WardkeepDaemonStatus::requiresApproval) return;
    std::lock_guard lock(mutex_);
    approvalRequired_ = false;
    (void)writeState("enabled");
}
namespace {

// Compares the first four bytes in both byte orders: cf fa ed fe reads as 0xcffaedfe one way and
// 0xfeedfacf the other, which matches. A file that is unreadable or shorter than four bytes counts
// as not Mach-O.
bool startsAsMachO(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char magic[4] = {};
    if (!file.read(reinterpret_cast<char*>(magic), 4)) return false;
    const std::uint32_t big = (std::uint32_t(magic[0]) << 24) | (std::uint32_t(magic[1]) << 16) | (std::uint32_t(magic[2]) << 8) | magic[3];
    const std::uint32_t little = (std::uint32_t(magic[3]) << 24) | (std::uint32_t(magic[2]) << 16) | (std::uint32_t(magic[1]) << 8) | magic[0];
    for (std::uint32_t known : {0xfeedfaceu, 0xfeedfacfu, 0xcafebabeu, 0xcafebabfu})
        if (big == known || little == known) return true;
    return false;
}

// The bundle that seals a helper executable at <bundle>/Contents/Library/LaunchServices/<name>.
std::optional<fs::path> sealingBundle(const fs::path& path) {
    std::error_code error;
    // symlink_status() does not follow links, so a symbolic link gets no bundle and is checked
    // directly, as is a Mach-O file.
    if (!fs::is_regular_file(fs::symlink_status(path, error)) || startsAsMachO(path)) return std::nullopt;
    // Works on the names in the path alone:
    // /Applications/Tandrel.app/Contents/Library/LaunchServices/x gives /Applications/Tandrel.app.
    const fs::path services = path.parent_path();
    if (services.filename() != "LaunchServices" || services.parent_path().filename() != "Library" ||
        services.parent_path().parent_path().filename() != "Contents")
        return std::nullopt;
    return services.parent_path().parent_path().parent_path();
}

}  // namespace

std::function<std::expected<std::int32_t, std::int32_t>(const fs::path&, std::string_view)>
WardkeepRegistrationEnvironment::pinnedIdentityCheck(CodeSigningAnchors anchors) {
    // The closure owns its anchors, so it can outlive this call.
    return [anchors = std::move(anchors)](const fs::path& path,
                                          std::string_view requirement) -> std::expected<std::int32_t, std::int32_t> {
        if (const auto bundle = sealingBundle(path)) {
            // The requirement's identifier is the helper's name; the bundle answers for it with
            // its own identifier, and its seal covers the helper's bytes.
            const std::string named = "identifier \"" + path.filename().string() + "\"";
            const auto at = requirement.find(named);
            const auto identifier = bundleIdentifierFromInfoPlist(*bundle);
            // The requirement must name this very file as its identifier. Otherwise nothing ties
            // it to the helper, and the check reports an error rather than judging the bundle.
            if (at == std::string_view::npos || !identifier) return std::unexpected(codeSigningStatus::kStaticCodeNotFound);
            std::string forBundle(requirement);
            // Only the identifier changes: for a bundle called com.example.app, identifier
            // "helper" becomes identifier "com.example.app". The rest of the requirement still
            // applies, now to the bundle.
            forBundle.replace(at, named.size(), "identifier \"" + *identifier + "\"");
            return StaticCode::checkPathAgainstRequirement(*bundle, forBundle, anchors);
        }
        return StaticCode::checkPathAgainstRequirement(path, requirement, anchors);
    };
}

}  // namespace tandrel
