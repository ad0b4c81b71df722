#include "Hopover.h"

#include <signal.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/Dates.h"
#include "base/Files.h"
#include "base/PropertyList.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSigningStatus.h"
#include "platform/ProgramLocation.h"
#include "platform/Paths.h"
#include "platform/StaticCode.h"

namespace tandrel {

namespace {

// The platform's "enforce revocation checks" validation flag; the stand-in's chains carry no
// revocation information, so it changes nothing here.
constexpr std::uint32_t kEnforceRevocationChecks = 1u << 30;

std::string lowerCase(std::string text) {
    for (char& character : text)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return text;
}

// The receipt as an untyped object: only our own private regular file of at most 1 MiB counts.
std::optional<nlohmann::json> readReceipt(const std::filesystem::path& receipt) {
    GuardedReadOptions options;
    options.maxBytes = 1024 * 1024;
    const auto bytes = guardedRead(receipt, options);
    if (!bytes) return std::nullopt;
    nlohmann::json object = nlohmann::json::parse(*bytes, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    return object;
}

// Compact, keys sorted, "/" unescaped, replaced atomically with mode 0600.
bool writeReceipt(const std::filesystem::path& receipt, const nlohmann::json& object) {
    std::string bytes;
    try {
        bytes = object.dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return atomicWrite(receipt, bytes, 0600).has_value();
}

bool stringEquals(const nlohmann::json& object, const char* key, const std::string& expected) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

bool uuidEquals(const nlohmann::json& object, const char* key, const Uuid& expected) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return false;
    const auto parsed = Uuid::parse(member->get_ref<const std::string&>());
    return parsed && *parsed == expected;
}

}  // namespace

std::optional<std::filesystem::path> Hopover::receiptURL(const Uuid& transactionID) {
    const auto paths = Paths::forCurrentUser();
    if (!paths) return std::nullopt;
    return paths->applicationSupport / "SelfUpdate" / (lowerCase(transactionID.text()) + ".json");
}

bool Hopover::applicationMatches(const std::filesystem::path& bundle, const std::string& version, const std::string& build) {
    const auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
    if (!plist) return false;
    const std::string* identifier = plist->stringAt("CFBundleIdentifier");
    const std::string* shortVersion = plist->stringAt("CFBundleShortVersionString");
    const std::string* bundleVersion = plist->stringAt("CFBundleVersion");
    return identifier && *identifier == "com.tandrel.pro" && shortVersion && *shortVersion == version && bundleVersion &&
           *bundleVersion == build;
}

bool Hopover::markRelauncherReady(const std::filesystem::path& receipt, const SelfUpdateRelaunchRequest& request) {
    auto object = readReceipt(receipt);
    if (!object) return false;
    const auto schema = object->find("schemaVersion");
    if (schema == object->end() || !schema->is_number_integer() || *schema != 1) return false;
    if (!stringEquals(*object, "status", "pending")) return false;
    if (!uuidEquals(*object, "transactionID", request.transactionID)) return false;
    if (!uuidEquals(*object, "acknowledgementNonce", request.acknowledgementNonce)) return false;
    if (!stringEquals(*object, "targetPath", standardizedBundlePath(request.applicationURL).string())) return false;
    if (!stringEquals(*object, "backupPath", standardizedBundlePath(request.backupURL).string())) return false;
    if (!stringEquals(*object, "expectedVersion", request.expectedVersion)) return false;
    if (!stringEquals(*object, "expectedBuild", request.expectedBuild)) return false;
    (*object)["status"] = "relauncherReady";
    return writeReceipt(receipt, *object);
}

void Hopover::updateReceipt(const std::filesystem::path& receipt, std::string_view status,
                            const std::optional<std::string>& reason, bool healthCompleted) {
    auto object = readReceipt(receipt);
    if (!object) return;
    (*object)["status"] = std::string(status);
    if (reason)
        (*object)["failureReason"] = *reason;
    else
        object->erase("failureReason");
    if (healthCompleted) (*object)["healthCompletedAt"] = formatISO8601(nowSince1970(), false);
    writeReceipt(receipt, *object);
}

std::filesystem::path Hopover::failedCopyURL(const std::filesystem::path& target, const Uuid& transactionID) {
    const std::filesystem::path standardized = standardizedBundlePath(target);
    return standardized.parent_path() /
           ("." + standardized.stem().string() + ".tandrel-failed-" + lowerCase(transactionID.text()) + ".app");
}

bool Hopover::restoreLocally(const std::filesystem::path& target, const std::filesystem::path& backup,
                             const Uuid& transactionID) {
    const std::filesystem::path failed = failedCopyURL(target, transactionID);
    std::error_code error;
    if (std::filesystem::symlink_status(failed, error).type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove_all(failed, error);
        if (error) return false;
    }
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found) {
        std::filesystem::rename(target, failed, error);
        if (error) return false;
    }
    std::filesystem::rename(backup, target, error);
    return !error;
}

bool Hopover::processExists(std::int32_t pid) {
    if (pid < 2) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::int32_t> Hopover::acknowledgedProcess(const std::filesystem::path& receipt,
                                                         const SelfUpdateRelaunchRequest& request) {
    const auto object = readReceipt(receipt);
    if (!object) return std::nullopt;
    if (!stringEquals(*object, "status", "acknowledged") || !uuidEquals(*object, "transactionID", request.transactionID) ||
        !uuidEquals(*object, "acknowledgementNonce", request.acknowledgementNonce) ||
        !stringEquals(*object, "launchedVersion", request.expectedVersion) ||
        !stringEquals(*object, "launchedBuild", request.expectedBuild))
        return std::nullopt;
    const auto member = object->find("launchedProcessIdentifier");
    if (member == object->end() || !member->is_number()) return std::nullopt;
    std::int64_t value = 0;
    if (member->is_number_integer()) {
        value = member->get<std::int64_t>();
    } else {
        const double number = member->get<double>();
        if (!(number >= -2147483648.0 && number < 2147483648.0)) return std::nullopt;
        value = static_cast<std::int64_t>(number);
    }
    const auto pid = static_cast<std::int32_t>(value);
    if (!processExists(pid)) return std::nullopt;
    return pid;
}

CodeSigningAnchors Hopover::anchors() {
    const ProgramLocation location = ProgramLocation::current();
    std::optional<std::filesystem::path> resources = location.resourcesFolder();
    if (!resources) resources = ProgramLocation(location.executableFolder().parent_path()).resourcesFolder();
    if (!resources) return CodeSigningAnchors();
    auto anchors = CodeSigningAnchors::fromFolder(*resources / "CodeSigning" / "AppleRoots");
    return anchors ? *anchors : CodeSigningAnchors();
}

RelauncherExit Hopover::verifyApplication(const std::string& path, const CodeSigningAnchors& anchors) {
    if (path.empty() || path.front() != '/') return RelauncherExit::invalidApplication;
    const auto code = StaticCode::createWithPath(std::filesystem::path(path));
    if (!code) return RelauncherExit::invalidApplication;
    const auto requirement = CodeRequirement::compile(kDesignatedRequirement);
    if (!requirement) return RelauncherExit::invalidApplication;
    if (code->checkValidity(kEnforceRevocationChecks, &*requirement, anchors) != codeSigningStatus::kOk)
        return RelauncherExit::invalidApplication;
    return RelauncherExit::success;
}

RelauncherExit Hopover::main(const std::vector<std::string>& arguments) {
    if (arguments.size() == 3) {
        if (arguments[1] != kHopoverVerifyOption) return RelauncherExit::invalidArguments;
        return verifyApplication(arguments[2], anchors());
    }
    if (arguments.size() != 8) return RelauncherExit::invalidArguments;
    const auto request = SelfUpdateRelaunchRequest::parse({arguments.begin() + 1, arguments.end()});
    if (!request) return RelauncherExit::invalidArguments;
    // The relaunch sequence (parent checks, receipt, launch, health window, rollback) is not
    // built yet: refuse the hand-over before touching anything, so the application's readiness
    // wait fails and it restores its previous version itself.
    return RelauncherExit::invalidParent;
}

}  // namespace tandrel
