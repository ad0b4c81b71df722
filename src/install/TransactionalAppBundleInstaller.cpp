/*
 * Checks a new .app bundle and performs the copy, move and remove steps needed to replace an
 * installed one. Each file step is tried directly first; when that fails, it may go to a
 * privileged helper. For moves and removals, the staging prefix or backup suffix in the item names
 * decides which helper mutation is requested, so those names are part of the contract, and a
 * failure that fits no pattern is returned as the plain file error. In validateBundle, structure,
 * identity and trust profile failures stop the install, while an older version or a failed
 * signature check of its own only prints a warning.
 */
#include "install/TransactionalAppBundleInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/Overloaded.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "model/DowngradeRecoveryRequest.h"
#include "model/VersionComparator.h"
#include "platform/BundleExecutable.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"
#include "process/ShellExecutor.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel {

namespace {

// There is no catch-all lambda, so a new kind of validation error needs its own entry here.
std::string describeReplacement(const ReplacementValidationError& error) {
    return std::visit(Overloaded{
                          [](const StrictAppleCodeSignatureValidationFailure& failure) { return failure.description(); },
                          [](const UserDownloadTrustError& failure) { return userDownloadTrustErrorDescription(failure); },
                          [](const ArtifactContentDigestFailure& failure) { return failure.message; },
                      },
                      error);
}

// A path with a trailing slash has an empty filename: "/Applications/Foo.app/" is first cut to
// "/Applications/Foo.app" and then gives "Foo.app". Without this, the extension, prefix and suffix
// tests below would see an empty name. The root "/" has no relative part and is left as it is.
std::string lastComponent(const std::filesystem::path& path) {
    std::filesystem::path trimmed = path;
    if (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    return trimmed.filename().string();
}

// Whether something is at the path, following a final symbolic link (as the platform's
// existence test does).
bool existsFollowingLinks(const std::filesystem::path& path) {
    struct stat info {};
    // Any stat failure counts as absent, including a dangling link or a folder that may not be
    // searched.
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// The last lambda takes each alternative without an entry of its own and needs a description()
// member on it. The named entries win over it because a matching non-template overload is
// preferred, which is how the types described by a free function are handled.
std::string describe(const AppBundleInstallerError& error) {
    return std::visit(Overloaded{
                          [](const ReplacementValidationError& failure) { return describeReplacement(failure); },
                          [](AppBundleBackupRetentionError failure) { return description(failure); },
                          [](PublisherMigrationAuthorizationError failure) { return description(failure); },
                          [](DowngradeRecoveryAuthorizationError failure) { return description(failure); },
                          [](const auto& failure) { return failure.description(); },
                      },
                      error);
}

// These are the services the class uses without testing them. The hooks printLine,
// verifySignature, helper, helperUnavailable and afterFileStep may be empty and are tested where
// they are used.
TransactionalAppBundleInstaller::TransactionalAppBundleInstaller(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    requireDependency(dependencies_.shell, "TransactionalAppBundleInstaller", "shell");
    requireDependency(dependencies_.runningApplications, "TransactionalAppBundleInstaller", "runningApplications");
    requireDependency(dependencies_.quitPrompt, "TransactionalAppBundleInstaller", "quitPrompt");
    requireDependency(dependencies_.clock, "TransactionalAppBundleInstaller", "clock");
    requireDependency(dependencies_.journal, "TransactionalAppBundleInstaller", "journal");
    requireDependency(dependencies_.storagePreflight, "TransactionalAppBundleInstaller", "storagePreflight");
    requireDependency(dependencies_.acceptedTrustDecisionStore, "TransactionalAppBundleInstaller",
                      "acceptedTrustDecisionStore");
    requireDependency(dependencies_.applicationValidator, "TransactionalAppBundleInstaller", "applicationValidator");
}

void TransactionalAppBundleInstaller::print(const std::string& line) const {
    if (dependencies_.printLine) {
        dependencies_.printLine(line);
        return;
    }
    // The flush makes the line appear at once even when stdout is a pipe or a file, where output
    // is otherwise held back in a buffer.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// ---- Checks ----

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::validateBundle(
    const std::filesystem::path& bundle, const std::optional<std::string>& expectedBundleIdentifier,
    const std::optional<std::string>& expectedVersion, const std::string& appDisplayName,
    const ApplicationTrustProfile* trustProfile, const ReplacementCodeSignatureValidating& validator,
    const std::optional<AuthenticatedPublisherMigration>& migration) const {
    auto fail = [](std::string message) {
        return std::unexpected(AppBundleInstallerError(TransactionalInstallError{std::move(message)}));
    };
    if (!existsFollowingLinks(bundle)) return fail("App bundle does not exist at " + bundle.string());
    // Going through lastComponent lets a path written as "Foo.app/" pass, whose own extension
    // would be empty.
    if (std::filesystem::path(lastComponent(bundle)).extension() != ".app") return fail("Path is not an .app bundle");

    const std::filesystem::path infoPlist = bundle / "Contents" / "Info.plist";
    if (!existsFollowingLinks(infoPlist)) return fail("Info.plist not found");
    auto info = readPropertyListFile(infoPlist);
    if (!info) return std::unexpected(AppBundleInstallerError(info.error()));
    if (info->asDictionary() == nullptr) return fail("Failed to parse Info.plist");

    // With no expected identifier, the identity check is skipped. Otherwise both sides are trimmed
    // and must be equal, case included: "com.example.App" does not match "com.example.app". An
    // identifier that is absent or empty after trimming gets its own error, apart from a wrong
    // one.
    if (const auto expected = trimmedNonEmpty(expectedBundleIdentifier)) {
        const std::string* identifier = info->stringAt("CFBundleIdentifier");
        const auto actual = identifier != nullptr ? trimmedNonEmpty(std::string_view(*identifier)) : std::nullopt;
        if (!actual) return std::unexpected(AppBundleInstallerError(AppBundleIdentityValidationError::missingIdentifier(*expected)));
        if (*actual != *expected) {
            return std::unexpected(
                AppBundleInstallerError(AppBundleIdentityValidationError::unexpectedIdentifier(*expected, *actual)));
        }
    }

    // The expected version is a minimum, and missing it does not stop the install. With 2.1
    // expected, a bundle at 2.0 prints the warning, while 2.1 or 2.2 passes silently, as does a
    // bundle that states no version.
    if (const auto expected = trimmedNonEmpty(expectedVersion)) {
        if (const std::string* actual = info->stringAt("CFBundleShortVersionString")) {
            if (VersionComparator::compare(*actual, *expected) < 0) {
                print("⚠️ Version mismatch during install for " + appDisplayName + ": expected " + *expected + "+, got " +
                      *actual + ". Proceeding.");
            }
        }
    }

    const std::string* executableName = info->stringAt("CFBundleExecutable");
    // The name comes from the download: only a plain file name can name a file in Contents/MacOS.
    if (executableName == nullptr || !isPlainBundleExecutableName(*executableName)) {
        return fail("CFBundleExecutable not found in Info.plist");
    }
    // The plain name test above must come before this join: a name with ".." could lead out of the
    // folder, and an absolute name would replace the whole path, since that is how the path
    // operator treats an absolute right side.
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / *executableName;
    if (!existsFollowingLinks(executable)) return fail("Executable not found at " + executable.string());
    if (::access(executable.c_str(), X_OK) != 0) return fail("Executable does not have execute permissions");

    // Stays false without a trust profile, so the bundle then gets its signature check from
    // verifyCodeSignature. An injected verifySignature runs even after a strict validation.
    bool strictlyValidated = false;
    if (trustProfile != nullptr) {
        if (auto valid = validator.validateMigration(bundle, *trustProfile, migration); !valid) {
            return std::unexpected(AppBundleInstallerError(valid.error()));
        }
        strictlyValidated = validator.validatesSignatureStrictly(*trustProfile, migration);
    }
    // The line's own check is the strict validation the validator has just made of these bytes:
    // it is not made (and the whole bundle read) a second time.
    if (strictlyValidated && !dependencies_.verifySignature) {
        print("✅ Code signature valid for " + appDisplayName + ".");
    } else {
        verifyCodeSignature(bundle, appDisplayName);
    }
    return {};
}

// Returns the problem as text that starts with the bundle path. It does not decide whether an
// install goes on; verifyCodeSignature prints the text and continues.
std::expected<void, std::string> TransactionalAppBundleInstaller::verifyStrictCodeSignature(
    const std::filesystem::path& bundle) {
    namespace status = codeSigningStatus;
    auto code = StaticCode::createWithPath(bundle);
    // Failing to open the code object and failing its validation both yield a status, so one
    // switch explains both. The flags extend the check to every architecture in a universal binary
    // and to nested code, such as embedded frameworks, and apply the strict rules.
    const std::int32_t result =
        code ? code->checkValidity(codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kCheckNestedCode |
                                   codeSigningFlag::kStrictValidate)
             : code.error();
    std::string problem;
    switch (result) {
        case status::kOk: return {};
        case status::kUnsigned: problem = "code object is not signed at all"; break;
        case status::kStaticCodeNotFound: problem = "No such file or directory"; break;
        case status::kResourcesNotSealed: problem = "code has no resources but signature indicates they must be present"; break;
        case status::kBadResource:
        case status::kResourcesInvalid: problem = "a sealed resource is missing or invalid"; break;
        case status::kUnsignedNestedCode: problem = "code object is not signed at all (nested code)"; break;
        case status::kBadNestedCode: problem = "nested code is modified or invalid"; break;
        case status::kSignatureFailed: problem = "invalid signature (code or signature have been modified)"; break;
        // An unlisted status keeps its number in the message, so the cause can still be looked up.
        default: problem = "invalid signature (status " + std::to_string(result) + ")"; break;
    }
    return std::unexpected(bundle.string() + ": " + problem);
}

// Returns nothing because the outcome is only reported. A signature problem that must stop the
// install has to come from the trust profile validation in validateBundle.
void TransactionalAppBundleInstaller::verifyCodeSignature(const std::filesystem::path& bundle,
                                                          const std::string& appDisplayName) const {
    const auto verified =
        dependencies_.verifySignature ? dependencies_.verifySignature(bundle) : verifyStrictCodeSignature(bundle);
    if (verified) {
        print("✅ Code signature valid for " + appDisplayName + ".");
    } else {
        print("⚠️ Code signature warning for " + appDisplayName + ": " + trimWhitespace(verified.error()) +
              ". Proceeding with install.");
    }
}

// ---- File operations ----

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::copyWithDitto(
    const std::filesystem::path& source, const std::filesystem::path& staging, std::stop_token stop) const {
    // Two kinds of failure are kept apart: if the shell call itself returns an error, that error
    // ends the copy, while a ditto run that ended without success leads to a second attempt
    // through the helper.
    auto run = dependencies_.shell->run(dependencies_.tools.ditto.string(), {source.string(), staging.string()}, {}, {},
                                        std::move(stop));
    if (!run) return std::unexpected(AppBundleInstallerError(run.error()));
    if (run->succeeded) {
        fileStepDone("copy");
        return {};
    }
    auto staged = performPrivilegedBundleMutation(
        PrivilegedApplicationBundleRequest(PrivilegedApplicationBundleMutation::stage, source, staging));
    if (staged) {
        fileStepDone("copy");
        return {};
    }
    // The repair error is passed on unchanged so that callers can still recognise it. Other helper
    // errors are replaced by one general message, and their own details are dropped.
    if (const auto* repair = std::get_if<WardkeepRepairRequiredError>(&staged.error())) {
        return std::unexpected(AppBundleInstallerError(*repair));
    }
    return std::unexpected(AppBundleInstallerError(
        TransactionalInstallError{"Tandrel's secure helper could not stage the application. Nothing was installed."}));
}

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::moveItem(
    const std::filesystem::path& source, const std::filesystem::path& destination) const {
    // Never onto an existing item: a plain rename would replace a file or an empty folder.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
        fileStepDone("move");
        return {};
    }
    // errno is read right after the failed rename, before any other call can overwrite it.
    const BundleFileOperationError fileError{std::error_code(errno, std::generic_category()), source.string()};

    // The order of these tests matters. A backup moved aside also has a source ending in
    // kBackupSuffix, so testing the source first would request restoreBackup instead of keepAside.
    // After that, a staged source is promoted, a backup source is restored, and a source going to
    // a backup name is the installed application being backed up.
    std::optional<PrivilegedApplicationBundleMutation> mutation;
    if (ApplicationBundleBackupPolicy::keptAsideApplication(destination)) {
        // A backup or staged copy that no update may rotate or restore, moved out of every
        // update's way.
        mutation = PrivilegedApplicationBundleMutation::keepAside;
    } else if (lastComponent(source).starts_with(kStagingPrefix)) {
        mutation = PrivilegedApplicationBundleMutation::promoteStaged;
    } else if (lastComponent(source).ends_with(kBackupSuffix)) {
        mutation = PrivilegedApplicationBundleMutation::restoreBackup;
    } else if (lastComponent(destination).ends_with(kBackupSuffix)) {
        mutation = PrivilegedApplicationBundleMutation::backupInstalled;
    }
    if (!mutation) return std::unexpected(AppBundleInstallerError(fileError));
    auto moved = performPrivilegedBundleMutation(PrivilegedApplicationBundleRequest(*mutation, source, destination));
    if (moved) fileStepDone("move");
    return moved;
}

// The related path is the other bundle of the same step and helps to tell what the item is when
// the helper is needed. The direct removal does not use it.
std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::removeItem(
    const std::filesystem::path& item, const std::optional<std::filesystem::path>& related) const {
    std::error_code error;
    // An item that is already gone counts as removed, without a call to fileStepDone. The link
    // itself is examined, so a dangling link still counts as present and gets removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(item, error))) return {};
    // remove_all never follows a symbolic link: a link is removed, not what it points to.
    std::filesystem::remove_all(item, error);
    if (!error) {
        fileStepDone("remove");
        return {};
    }
    // The direct attempt may have deleted part of the tree before it failed, so the helper can be
    // given an incomplete bundle.
    const BundleFileOperationError fileError{error, item.string()};

    // A staging name is enough by itself, but a backup needs a related path: without one, no
    // mutation is chosen and the file error is returned. An item with an ordinary name is taken
    // for a failed target only if the related path is a backup.
    std::optional<PrivilegedApplicationBundleMutation> mutation;
    if (lastComponent(item).starts_with(kStagingPrefix)) {
        mutation = PrivilegedApplicationBundleMutation::removeStaging;
    } else if (lastComponent(item).ends_with(kBackupSuffix) && related) {
        mutation = PrivilegedApplicationBundleMutation::removePriorBackup;
    } else if (related && lastComponent(*related).ends_with(kBackupSuffix)) {
        mutation = PrivilegedApplicationBundleMutation::removeFailedTarget;
    }
    if (!mutation) return std::unexpected(AppBundleInstallerError(fileError));
    auto removed = performPrivilegedBundleMutation(PrivilegedApplicationBundleRequest(*mutation, item, related));
    if (removed) fileStepDone("remove");
    return removed;
}

// The repair error is built before the request is sent, so it describes the helper's state before
// the attempt. It is returned when there is no helper to call and for client errors other than
// commandFailed.
std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::performPrivilegedBundleMutation(
    const PrivilegedApplicationBundleRequest& request) const {
    // A helper that was never installed, or is not running, is not called broken.
    const WardkeepRepairRequiredError repairRequired =
        dependencies_.helperUnavailable ? dependencies_.helperUnavailable() : WardkeepRepairRequiredError{};
    if (!dependencies_.helper) return std::unexpected(AppBundleInstallerError(repairRequired));
    auto performed = dependencies_.helper(request, kHelperTimeoutSeconds);
    if (performed) return {};
    return std::visit(Overloaded{
                          [&](const WardkeepClientError& failure) -> std::expected<void, AppBundleInstallerError> {
                              // A failed command keeps its own error, because repairing the helper
                              // is not the answer to it. A JSON error also passes through
                              // unchanged.
                              if (failure.kind == WardkeepClientError::Kind::commandFailed) {
                                  return std::unexpected(AppBundleInstallerError(failure));
                              }
                              return std::unexpected(AppBundleInstallerError(repairRequired));
                          },
                          [](const JsonError& failure) -> std::expected<void, AppBundleInstallerError> {
                              return std::unexpected(AppBundleInstallerError(failure));
                          },
                      },
                      performed.error());
}

// Runs only after a step has succeeded, whether directly or through the helper, and names it
// "copy", "move" or "remove".
void TransactionalAppBundleInstaller::fileStepDone(std::string_view step) const {
    if (dependencies_.afterFileStep) dependencies_.afterFileStep(step);
}

// Sets the mode of the bundle folder alone, not of its contents: full access for the owner, read
// and search for everyone else. The caller has to act on a false result.
bool TransactionalAppBundleInstaller::setBundlePermissions(const std::filesystem::path& bundle) {
    return ::chmod(bundle.c_str(), 0755) == 0;
}

// ---- Re-checks ----

bool TransactionalAppBundleInstaller::installedBundleMatches(const std::optional<InstalledAppFingerprint>& expected) {
    // With no fingerprint recorded there is nothing to compare, so the answer is yes. If a fresh
    // one cannot be captured, for example because the bundle has gone, the answer is no.
    if (!expected) return true;
    // Every field is compared, the code-directory hash included: a re-signed or replaced bundle
    // is a different bundle.
    const auto fresh = InstalledAppFingerprint::capture(std::filesystem::path(expected->canonicalPath));
    return fresh && *fresh == *expected;
}

// A null request means this is no downgrade recovery, so there is nothing to check. Otherwise the
// fingerprint stored in the request is compared again, and a difference is reported as
// installedStateChanged.
std::expected<void, DowngradeRecoveryAuthorizationError> TransactionalAppBundleInstaller::checkDowngradeRecovery(
    const DowngradeRecoveryRequest* request) {
    if (request == nullptr) return {};
    return fingerprintsMatch(std::optional<InstalledAppFingerprint>(request->installedFingerprint),
                             DowngradeRecoveryAuthorizationError::installedStateChanged);
}

}  // namespace tandrel
