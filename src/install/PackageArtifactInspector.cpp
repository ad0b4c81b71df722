/*
 * Judges an installer package by running command line tools on it and then reading its expanded
 * contents. The signature and install assessment come first, and only a package that passes both
 * is expanded into a temporary folder named after the operation. The component records read from
 * that folder feed the payload path listing and the search for the target application, whose
 * staged bundle then goes through the identity, strict signature, notarization and compatibility
 * checks. A failed step ends the inspection with an error, so the result is filled in near the end
 * from values that earlier steps have proven. The static steps share nothing but the expansion
 * folder and the component records, and they work only while that folder exists.
 */
#include "install/PackageArtifactInspector.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/Log.h"
#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "base/Xml.h"
#include "execution/PackageAuthenticationError.h"
#include "model/AppUpdateInfo.h"
#include "model/InstalledAppFingerprint.h"
#include "platform/BundleInfoPlist.h"
#include "trust/ArtifactCompatibilityInspector.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;
using ErrorKind = PackageAuthenticationError::Kind;

// 2,097,152 bytes for standard output and the same again for standard error, applied to the tool
// runs started by inspect.
constexpr std::int64_t kOutputCap = 2 * 1024 * 1024;
constexpr const char* kCategory = "PackageArtifactInspector";

// Used when the package itself fails a check, so the caller receives a typed kind. Trouble around
// the inspection, such as a runner error or a folder that cannot be created, goes through foreign
// as plain text instead.
std::unexpected<UpdateErrorValue> refused(ErrorKind kind) { return std::unexpected(UpdateErrorValue(ClassifiedError(PackageAuthenticationError(kind)))); }

std::unexpected<UpdateErrorValue> foreign(std::string message) { return std::unexpected(UpdateErrorValue(ForeignError{std::move(message)})); }

// Looks at the last path component only. A visible file inside a hidden folder counts as visible
// here, and it is walk that leaves it out by not descending into the folder.
bool isHidden(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

// A recursive walk that never follows links and, unless asked for them, skips hidden entries
// (and what is below them).
template <class Visit>
bool walk(const fs::path& root, Visit&& visit, bool includeHidden = false) {
    // Returns false only when the file system reports an error. A visitor that returns false ends
    // the walk early but still yields true, so callers that stop because of bad content must keep
    // their own flag.
    std::error_code error;
    // With directory_options::none a linked folder is visited as an entry but not entered, and a
    // folder that cannot be read is an error rather than being silently skipped.
    fs::recursive_directory_iterator entries(root, fs::directory_options::none, error);
    if (error) return false;
    // A failed increment turns the iterator into the end iterator, so the loop simply finishes;
    // the error is then seen by the final return.
    for (; entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        if (error) return false;
        if (!includeHidden && isHidden(entries->path())) {
            // This must come before the increment, which is the step that would otherwise descend
            // into the hidden folder.
            entries.disable_recursion_pending();
            continue;
        }
        if (!visit(*entries, entries)) break;
    }
    return !error;
}

// The newline keeps the last line of standard output from running into the first line of standard
// error, which matters to the line-anchored pattern that inspect applies to this text.
std::string joinedOutput(const ProcessExecutionResult& result) {
    return result.standardOutputText() + "\n" + result.standardErrorText();
}

// The names are indexed by the numeric value of the kind, so their order must follow the enum's.
// The same holds for the two renderers below. The text is used for log lines only.
std::string renderIdentity(const InstalledCodeIdentity& identity) {
    static const char* names[] = {"appleSigned", "adHoc", "nonAppleSigned", "unsigned", "invalid", "unavailable"};
    return std::string(names[static_cast<int>(identity.kind)]) + "(team=" + identity.teamIdentifier.value_or("none") + ")";
}

std::string renderStrict(const StrictAppleCodeInspectionResult& result) {
    static const char* names[] = {"valid", "teamIdentifierMismatch", "strictValidationFailed", "codeUnavailable", "unsigned",
                                  "signingInformationUnavailable", "teamIdentifierMissing", "invalidExpectedTeamIdentifier"};
    // A kind beyond the end of the table is written as "unknown" instead of reading past the
    // array.
    const auto index = static_cast<std::size_t>(result.kind);
    return std::string(index < std::size(names) ? names[index] : "unknown") + "(" + result.teamIdentifier + ")";
}

std::string renderNotarization(const AppleCodeNotarizationInspectionResult& result) {
    static const char* names[] = {"unavailable", "notarized", "notNotarized", "revoked"};
    return std::string(names[static_cast<int>(result.kind)]) + (result.kind == AppleCodeNotarizationInspectionResult::Case::unavailable
                                                                    ? "(" + std::to_string(result.status) + ")"
                                                                    : std::string());
}

bool hasHostSlice(const BinarySlices& slices, CPUArchitecture host) { return host == CPUArchitecture::x86_64 ? slices.x86_64 : slices.arm64; }

// An absent requirement is passed on as nullopt, so the stored source value is not consulted in
// that case.
MinimumOSMetadata minimumOf(const MinimumOSRequirementEvidence& evidence) {
    if (evidence.kind == MinimumOSRequirementEvidence::Kind::absent) return MinimumOSMetadata::parse(std::nullopt);
    return MinimumOSMetadata::parse(evidence.sourceValue);
}

// Removes the inspection root on every way out.
struct RootRemoval {
    fs::path root;
    ~RootRemoval() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

}  // namespace

PackageArtifactInspector::PackageArtifactInspector(std::shared_ptr<ProcessRunning> processRunner,
                                                   std::shared_ptr<const InstalledCodeIdentityInspecting> identityInspector,
                                                   std::shared_ptr<const StrictAppleCodeInspecting> strictCodeInspector,
                                                   std::shared_ptr<const AppleCodeNotarizationInspecting> notarizationInspector,
                                                   PackageInspectionTools tools)
    : runner_(std::move(processRunner)),
      identity_(std::move(identityInspector)),
      strict_(std::move(strictCodeInspector)),
      notarization_(std::move(notarizationInspector)),
      tools_(std::move(tools)) {}

// Collects one record per PackageInfo file under the expansion. One unusable file makes the whole
// result nullopt instead of being skipped, and so does finding no such file, so a caller never
// works with a partial component list.
std::optional<std::vector<PackageArtifactInspector::PackageMetadata>> PackageArtifactInspector::readPackageInfo(const fs::path& expansion) {
    std::vector<PackageMetadata> out;
    bool usable = true;
    const bool walked = walk(expansion, [&](const fs::directory_entry& entry, auto&) {
        if (entry.path().filename() != "PackageInfo") return true;
        struct Reader final : XmlEventHandler {
            std::optional<std::string> identifier;
            std::optional<std::string> installLocation;
            bool seen = false;
            void startElement(std::string_view name, std::string_view, std::string_view, const std::vector<XmlAttribute>& attributes) override {
                // Only the first pkg-info element is read; later ones cannot overwrite its
                // identifier or install location.
                if (name != "pkg-info" || seen) return;
                seen = true;
                if (auto value = attributeValue(attributes, "identifier")) identifier = trimWhitespace(*value);
                if (auto value = attributeValue(attributes, "install-location")) installLocation = trimWhitespace(*value);
            }
        } reader;
        std::error_code error;
        // A failed file_size returns the largest unsigned value, so an unreadable size is refused
        // by the same 1 MiB comparison. The assignment both records the failure and returns false,
        // which stops the walk.
        if (!entry.is_regular_file(error) || entry.file_size(error) > 1024 * 1024) return usable = false;
        const std::string text = [&] {
            // A file that cannot be opened leaves the text empty. No identifier can come from
            // that, so the check after parsing refuses it.
            std::FILE* file = std::fopen(entry.path().c_str(), "rbe");
            std::string bytes;
            if (file == nullptr) return bytes;
            char buffer[8192];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
            std::fclose(file);
            return bytes;
        }();
        if (!parseXml(text, reader) || !reader.identifier) return usable = false;
        PackageMetadata metadata{*reader.identifier, reader.installLocation, std::nullopt};
        const fs::path payload = entry.path().parent_path() / "Payload";
        // symlink_status looks at the entry itself, so a link named Payload does not count as a
        // payload folder. A component without that folder keeps its record with no payloadURL: its
        // identifier still counts, while the later steps pass over it.
        if (fs::is_directory(fs::symlink_status(payload, error))) {
            // Payload entries are mapped to install paths by appending them to this location, so a
            // component with a payload must give an absolute one. A component without a payload
            // may omit it.
            if (!metadata.installLocation || !metadata.installLocation->starts_with('/')) return usable = false;
            metadata.payloadURL = payload;
        }
        out.push_back(std::move(metadata));
        return true;
    });
    if (!walked || !usable || out.empty()) return std::nullopt;
    return out;
}

// Turns staged payload entries into the paths they will have once installed. With the install
// location "/Applications", the entry "Payload/Foo.app/Contents" becomes
// "/Applications/Foo.app/Contents". Paths from all components go into one set, so a folder shared
// by two components appears once.
std::optional<std::set<std::string>> PackageArtifactInspector::collectPayloadPaths(const std::vector<PackageMetadata>& metadata,
                                                                                   const std::optional<PackageVerificationProfile>& profile) {
    std::set<std::string> out;
    for (const PackageMetadata& component : metadata) {
        if (!component.payloadURL) continue;
        if (!component.installLocation || !component.installLocation->starts_with('/')) return std::nullopt;
        std::string rootText = component.payloadURL->string();
        if (!rootText.ends_with('/')) rootText += '/';
        bool usable = true;
        const bool walked = walk(*component.payloadURL, [&](const fs::directory_entry& entry, auto&) {
            // rootText ends in a slash, so cutting off its length leaves a path without a leading
            // slash. The min keeps substr within range; an entry no longer than the root gives an
            // empty string, which is refused below.
            const std::string relative = entry.path().string().substr(std::min(rootText.size(), entry.path().string().size()));
            const auto pieces = splitNonEmpty(relative, '/');
            if (relative.empty() || std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) return usable = false;
            const std::string installation = standardizedFilePath(*component.installLocation + "/" + relative);
            std::error_code error;
            // is_directory follows links, so the link test has to come first. A link to a folder
            // is thereby listed as a path of its own and does not qualify for the folder exception
            // below.
            const bool link = entry.is_symlink(error);
            const bool folder = !link && entry.is_directory(error);
            if (folder && profile) {
                // A folder that merely leads to an allowed prefix is left out of the set, since it
                // would itself fall outside that prefix. With the prefix "/Library/Foo/Bar", the
                // folders "/Library" and "/Library/Foo" are left out, but "/Library/Foo/Bar" is
                // listed. The walk still descends, so anything else below "/Library" is listed
                // too. Without a profile each folder is listed.
                const bool above = std::any_of(profile->allowedPayloadPathPrefixes.begin(), profile->allowedPayloadPathPrefixes.end(),
                                               [&](const std::string& prefix) { return prefix.starts_with(installation + "/"); });
                if (above) return true;
            }
            out.insert(installation);
            return true;
        }, true);  // a hidden file is installed like any other, so it is judged like any other
        if (!walked || !usable) return std::nullopt;
    }
    return out;
}

bool PackageArtifactInspector::detectInstallScripts(const fs::path& expansion) {
    bool found = false;
    walk(expansion, [&](const fs::directory_entry& entry, auto&) {
        // Taken relative to the expansion so that a folder called "Scripts" somewhere above it
        // cannot count. A component with that exact name matches at any depth, and the first match
        // ends the walk.
        const fs::path relative = entry.path().lexically_relative(expansion);
        for (const auto& piece : relative)
            if (piece == "Scripts") found = true;
        return !found;
    });
    return found;
}

// Finds bundles with the given identifier in the staged payloads and pairs each with its future
// install path. Several results are possible, and the caller decides what to do with more than
// one.
std::vector<PackageArtifactInspector::PackagedApplication> PackageArtifactInspector::locatePackagedApplication(
    const std::vector<PackageMetadata>& metadata, const std::string& bundleIdentifier) {
    std::set<PackagedApplication> found;
    const auto identifierOf = [](const fs::path& bundle) -> std::optional<std::string> {
        auto plist = readBundleInfoPlist(bundle);
        const std::string* value = plist ? plist->stringAt("CFBundleIdentifier") : nullptr;
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    for (const PackageMetadata& component : metadata) {
        if (!component.payloadURL || !component.installLocation) continue;
        std::error_code error;
        // The walk below compares resolved bundle paths with this root. The root has to be
        // resolved as well, because a temporary folder on macOS is often reached through a link
        // such as "/var", and the prefix test would then fail for each bundle.
        const fs::path payloadRoot = fs::canonical(*component.payloadURL, error);
        if (error) continue;
        const fs::path installRoot = standardizedFilePath(*component.installLocation);
        // When the install location is itself a bundle, such as "/Applications/Foo.app", the
        // payload folder holds the bundle's contents and has no ".app" name for the walk to find.
        // A matching identifier settles this component without a walk; otherwise the payload is
        // searched as usual.
        if (toLower(installRoot.extension().string()) == ".app") {
            if (identifierOf(payloadRoot) == bundleIdentifier) {
                found.insert({payloadRoot, installRoot});
                continue;
            }
        }
        walk(payloadRoot, [&](const fs::directory_entry& entry, auto& iterator) {
            if (toLower(entry.path().extension().string()) != ".app") return true;
            std::error_code resolveError;
            const fs::path resolved = fs::canonical(entry.path(), resolveError);
            // A bundle with no readable identifier gives nullopt, which never equals the one
            // sought. The walk goes on into bundles that do not match, so an application nested
            // inside another can still be found.
            if (resolveError || identifierOf(resolved) != bundleIdentifier) return true;
            const std::string rootText = payloadRoot.string() + "/";
            // A link may resolve to a bundle outside the payload, which this package does not
            // install. A link to a bundle inside the payload resolves to that bundle's own path,
            // so the set keeps a single entry for both.
            if (!resolved.string().starts_with(rootText)) return true;
            // With the payload root "/t/Payload", rootText has 11 characters, so
            // "/t/Payload/Foo.app" leaves "Foo.app", which the install location "/Applications"
            // turns into "/Applications/Foo.app".
            found.insert({resolved, fs::path(standardizedFilePath(installRoot.string() + "/" + resolved.string().substr(rootText.size())))});
            // Bundles inside a match are not searched, so a nested copy with the same identifier
            // does not become a second result.
            iterator.disable_recursion_pending();
            return true;
        });
    }
    return {found.begin(), found.end()};  // a std::set of pairs: by staged path
}

// The tools' verdicts on the flat package are taken before anything is unpacked. After that the
// order follows the data: components, then paths and scripts, then the application and its trust
// checks.
std::expected<PackageArtifactInspection, UpdateErrorValue> PackageArtifactInspector::inspect(
    const fs::path& packageURL, const DownloadedArtifact& packageArtifact, const DownloadedArtifact& sourceArtifact,
    const ArtifactExecutionPlan& plan, const std::optional<PackageVerificationProfile>& profile,
    const std::set<PackageSourceIntegrityMechanism>& sourceIntegrity, const ArchitectureContext& architectureContext,
    const Uuid& operationID, std::stop_token stop) {
    if (stop.stop_requested()) return foreign(ProcessRunnerError::of(ProcessRunnerError::Kind::cancelled).description());
    // Returns an error only when the runner reports one. A tool that ran and exited with a nonzero
    // status is an ordinary result here, so callers must also test it with succeeded.
    const auto run = [&](const fs::path& tool, std::vector<std::string> arguments, double timeout)
        -> std::expected<ProcessExecutionResult, UpdateErrorValue> {
        ProcessExecutionRequest request;
        request.operationID = operationID;
        request.executableURL = tool;
        request.arguments = std::move(arguments);
        // The C locale keeps the tools' messages in the English wording that the text searches
        // below depend on.
        request.environment = {{"LANG", "C"}, {"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
        request.timeout = timeout;
        request.terminationGracePeriod = 2;
        request.maximumOutputByteCountPerStream = kOutputCap;
        request.honorsTaskCancellation = true;
        auto result = runner_->run(request, {}, stop);
        if (!result) return std::unexpected(UpdateErrorValue(ForeignError{result.error().description()}));
        return std::move(*result);
    };
    // The exit code counts only if the process ended by itself, so a process ended by a signal is
    // not a success whatever its code.
    const auto succeeded = [](const ProcessExecutionResult& result) {
        return result.terminationReason == ProcessTerminationReason::exited && result.exitCode == 0;
    };

    // The signature check: the three lines and the leaf installer certificate with its team.
    auto signature = run(tools_.pkgutil, {"--check-signature", packageURL.string()}, 60);
    if (!signature) return std::unexpected(signature.error());
    const std::string signatureText = joinedOutput(*signature);
    // Only the certificate numbered 1 in the printed chain can match. From "1. Developer ID
    // Installer: Example (ABCDE12345)" group 1 is "ABCDE12345", which later becomes the installer
    // team identifier.
    static const Regex leaf = Regex::fromLiteral("(?m)^\\s*1\\. Developer ID Installer: .+ \\(([A-Z0-9]{10})\\)\\s*$");
    const auto leafMatch = leaf.firstMatch(signatureText);
    // All of these must hold at once. The timestamp field is set to a plain true at the end
    // because no package gets past this point without the timestamp line.
    if (!succeeded(*signature) ||
        signatureText.find("Status: signed by a developer certificate issued by Apple for distribution") == std::string::npos ||
        signatureText.find("Signed with a trusted timestamp on:") == std::string::npos ||
        signatureText.find("Notarization: trusted by the Apple notary service") == std::string::npos || !leafMatch ||
        leafMatch->group(1).size() != 10)
        return refused(ErrorKind::installerSignatureInvalid);

    auto assessment = run(tools_.spctl, {"--assess", "--type", "install", "--verbose=4", packageURL.string()}, 120);
    if (!assessment) return std::unexpected(assessment.error());
    if (!succeeded(*assessment)) return refused(ErrorKind::gatekeeperRejected);
    // A zero exit status alone is not enough: the assessment must also name a notarized source.
    // The two cases are refused with different kinds, so the caller can tell them apart.
    if (joinedOutput(*assessment).find("source=Notarized Developer ID") == std::string::npos)
        return refused(ErrorKind::notarizationRejected);

    const fs::path root = tools_.temporaryFolder / ("Tandrel-PackageInspection-" + toLower(operationID.text()));
    std::error_code error;
    // create_directories returns false for a folder that already exists, so a leftover from the
    // same operation has to go first. Success below then means that the folder is new.
    fs::remove_all(root, error);
    if (!fs::create_directories(root, error) || ::chmod(root.c_str(), 0700) != 0)
        return foreign("The inspection folder " + root.string() + " could not be created.");
    // Declared before the expansion so that the returns below also remove the folder. The staged
    // paths used further down are valid only while this object lives.
    RootRemoval removal{root};
    // A child that does not exist yet, because pkgutil creates the destination folder itself and
    // refuses one that is already there.
    const fs::path expansion = root / "Expanded";

    auto expanded = run(tools_.pkgutil, {"--expand-full", packageURL.string(), expansion.string()}, 300);
    if (!expanded) return std::unexpected(expanded.error());
    if (!succeeded(*expanded)) return refused(ErrorKind::packageRelationshipMismatch);
    // The steps that read the expansion take no stop token, so a cancellation is checked for
    // before they begin.
    if (stop.stop_requested()) return foreign(ProcessRunnerError::of(ProcessRunnerError::Kind::cancelled).description());

    const auto metadata = readPackageInfo(expansion);
    if (!metadata) return refused(ErrorKind::packageRelationshipMismatch);
    PackageArtifactInspection inspection;
    for (const PackageMetadata& component : *metadata) inspection.packageIdentifiers.insert(component.identifier);
    auto payloadPaths = collectPayloadPaths(*metadata, profile);
    if (!payloadPaths) return refused(ErrorKind::packageRelationshipMismatch);
    inspection.payloadPaths = std::move(*payloadPaths);
    inspection.containsInstallScripts = detectInstallScripts(expansion);

    // The one application this package installs for this Mac.
    const std::string sought = profile ? profile->targetBundleIdentifier : plan.expectedBundleIdentifier;
    const CPUArchitecture host = architectureContext.hostArch;
    std::vector<PackagedApplication> candidates;
    for (const PackagedApplication& candidate : locatePackagedApplication(*metadata, sought)) {
        const auto executable = BinarySlices::executableURL(candidate.stagedURL);
        // A package may carry one build per architecture under the same identifier. If it holds an
        // arm64 copy and an x86_64 copy, an arm64 host keeps only the first, and the package still
        // counts as having one target.
        if (executable && hasHostSlice(BinarySlices::detect(*executable, tools_.sliceTools), host)) candidates.push_back(candidate);
    }
    // Zero candidates and two or more are refused alike, since with several there would be no
    // telling which one the checks below should describe.
    if (candidates.size() != 1) return refused(ErrorKind::targetApplicationMissing);
    const PackagedApplication& application = candidates.front();
    const auto fingerprint = InstalledAppFingerprint::capture(application.stagedURL);
    if (!fingerprint) return refused(ErrorKind::targetApplicationMissing);

    const InstalledCodeIdentity identity = identity_->inspect(application.stagedURL);
    if (identity.kind != InstalledCodeIdentity::Case::appleSigned || !identity.teamIdentifier) {
        writeLog("Packaged target identity validation failed | identity=" + renderIdentity(identity), UpdateLogLevel::error, kCategory);
        return refused(ErrorKind::targetApplicationTrustValidationFailed);
    }
    // Upper case gives the strict check, the expected set and the recorded identifier one common
    // spelling. The members of the profile's set are compared as they stand, so they must be in
    // upper case to match.
    const std::string team = toUpper(*identity.teamIdentifier);
    const StrictAppleCodeInspectionResult strict = strict_->inspect(application.stagedURL, team);
    const AppleCodeNotarizationInspectionResult notarization = notarization_->inspect(application.stagedURL);
    // Without a profile the set holds just the application's own team, so the membership test is
    // met and the strict and notarization results decide.
    const std::set<std::string> expectedTeams = profile ? profile->expectedInstallerTeamIdentifiers : std::set<std::string>{team};
    const bool teamExpected = expectedTeams.contains(team);
    if (!teamExpected || strict.kind != StrictAppleCodeInspectionResult::Case::valid || strict.teamIdentifier != team ||
        notarization.kind != AppleCodeNotarizationInspectionResult::Case::notarized) {
        writeLog("Packaged target trust validation failed | identity=" + renderIdentity(identity) + " strict=" + renderStrict(strict) +
                     " notarization=" + renderNotarization(notarization) + " expectedTeamMatch=" + (teamExpected ? "true" : "false"),
                 UpdateLogLevel::error, kCategory);
        return refused(ErrorKind::targetApplicationTrustValidationFailed);
    }

    const ArtifactCompatibilityInspector compatibility(runner_, tools_.loadCommandTool, tools_.sliceTools);
    const OSVersionInfo& os = architectureContext.osVersion;
    auto report = compatibility.inspect(application.stagedURL, minimumOf(plan.minimumOSRequirement), host,
                                        ArtifactMinimumOSVersion{os.major, os.minor, os.patch}, operationID, stop);
    if (!report) return foreign(ProcessRunnerError::of(ProcessRunnerError::Kind::cancelled).description());

    inspection.artifactSHA256 = packageArtifact.sha256;
    inspection.artifactByteCount = packageArtifact.byteCount;
    inspection.sourceArtifactSHA256 = sourceArtifact.sha256;
    inspection.sourceArtifactByteCount = sourceArtifact.byteCount;
    inspection.installerTeamIdentifier = leafMatch->group(1);
    inspection.hasSecureTimestamp = true;
    inspection.gatekeeperAccepted = true;
    inspection.notarizationAccepted = true;
    // An incompatible application is not refused here. The inspection still succeeds with this
    // field false, so callers have to read it. The host slice is required in the report as well as
    // a compatible verdict.
    inspection.compatibilityAccepted =
        report->verdict.kind == ArtifactCompatibilityVerdict::Kind::compatible && hasHostSlice(report->observedArchitectures, host);
    inspection.targetApplicationBundleIdentifier = fingerprint->bundleIdentifier;
    inspection.targetApplicationTeamIdentifier = team;
    inspection.targetApplicationVersion = fingerprint->version;
    inspection.targetApplicationBuild = fingerprint->build;
    // The path the application will have once installed. The staged path would be useless to the
    // caller, because its folder is removed when this method returns.
    inspection.targetApplicationInstallationPath = application.installationURL.string();
    inspection.targetApplicationPassedStrictValidation = true;
    inspection.sourceIntegrity = sourceIntegrity;
    // The caller's mechanisms are kept and this one is added, as the installer signature was
    // proven above.
    inspection.sourceIntegrity.insert(PackageSourceIntegrityMechanism::installerSignature);
    // The expected digest is compared with the source artifact, not the package, because the two
    // can differ when the package came out of another download. A plan without a digest adds
    // nothing, and the Homebrew mechanism is added only together with a matching digest.
    if (plan.artifact.expectedSHA256 && *plan.artifact.expectedSHA256 == sourceArtifact.sha256) {
        inspection.sourceIntegrity.insert(PackageSourceIntegrityMechanism::authenticatedDigest);
        if (plan.identity.source == SourceIdentifier::homebrew()) inspection.sourceIntegrity.insert(PackageSourceIntegrityMechanism::homebrewChecksum);
    }
    return inspection;
}

}  // namespace tandrel
