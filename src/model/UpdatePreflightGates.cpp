/*
 * Decides from an operation's metadata whether an update run may go on, and builds the failure to
 * report when it may not. The package gate first looks for an authorisation in the execution plan
 * and only then asks whether a package is involved at all; the other two gates judge the
 * candidate's minimum system version and its version against the installed one. Refusals go
 * through one helper that attaches the operation's context. Version text taken from metadata is
 * redacted and flattened to one line before it enters a message.
 */
#include "model/UpdatePreflightGates.h"

#include <algorithm>
#include <vector>

#include "base/Regex.h"
#include "base/Text.h"
#include "base/SensitiveTextRedaction.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "model/UpdateFailureTexts.h"

namespace tandrel::UpdatePreflightGates {

namespace {

// The byte length of a line break starting at i (LF, VT, FF, CR, NEL, U+2028, U+2029), or 0.
std::size_t lineBreakLength(std::string_view text, std::size_t i) {
    // Reads past the end give 0, which matches none of the tests below, so a multi-byte break cut
    // off at the end of the text counts as ordinary bytes.
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
    if (byte(i) >= 0x0A && byte(i) <= 0x0D) return 1;
    // The multi-byte breaks are matched in their UTF-8 form: U+0085 is C2 85, and U+2028 and
    // U+2029 are E2 80 A8 and E2 80 A9.
    if (byte(i) == 0xC2 && byte(i + 1) == 0x85) return 2;
    if (byte(i) == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;
    return 0;
}

// Redacted, then on one line: the pieces between line breaks, trimmed, blank ones dropped, joined
// by single spaces (so a text of white space alone becomes empty).
std::string redactedOneLine(std::string_view text) {
    // Redaction sees the whole text before it is split, so a secret is looked for with its line
    // breaks still in place. The result needs a named local because the view below points into it.
    const std::string redacted = redactSensitiveText(text);
    const std::string_view view = redacted;
    std::string out;
    std::size_t pieceStart = 0;
    // Adds the piece from pieceStart up to, but not including, end. The separator goes in only
    // before a later non-blank piece, so the result has no leading or trailing space: "a", CR, LF,
    // " b" gives the pieces "a", "" and "b", and so "a b".
    auto flush = [&](std::size_t end) {
        const std::string piece = trimWhitespace(view.substr(pieceStart, end - pieceStart));
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
    };
    for (std::size_t i = 0; i < view.size();) {
        if (const std::size_t length = lineBreakLength(view, i)) {
            flush(i);
            i += length;
            pieceStart = i;
        } else {
            // Stepping by single bytes cannot split a character wrongly in valid UTF-8, since the
            // bytes that start a break never occur as continuation bytes.
            ++i;
        }
    }
    // The last piece has no break after it to trigger a flush.
    flush(view.size());
    return out;
}

// Passes no selected address, so the context falls back to the candidate's download URL.
UpdateFailure gateFailure(const UpdateOperationSubject& operation, UpdateErrorCategory category, std::string message,
                          std::optional<ArtifactType> artifactType = std::nullopt) {
    return UpdateFailure{category, std::move(message), failureContextForOperation(operation, std::nullopt, artifactType)};
}

// Without a value, one item of the kind is enough; with a value, a single item must match both
// kind and value.
bool hasEvidence(const SourceEvidence& evidence, SourceAuthenticationEvidence::Kind kind,
                 const std::optional<std::string>& value) {
    return std::ranges::any_of(evidence.authentication, [&](const SourceAuthenticationEvidence& item) {
        return item.kind == kind && (!value || item.value == value);
    });
}

// The profile identifier a plan names, if any.
std::optional<std::string> registeredProfileIdentifier(const SourceExecutionPlan& plan) {
    // An artifact plan counts only if it installs a package under a registeredProfile
    // authorisation; a Homebrew plan counts only with a verifiedPackage profile. Everything else
    // yields no identifier and gets no profile lookup.
    if (const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan)) {
        if (artifact->installStrategy == InstallStrategy::pkgInstall && artifact->packageVerificationAuthorization &&
            artifact->packageVerificationAuthorization->kind ==
                PackageVerificationAuthorization::Kind::registeredProfile)
            return artifact->packageVerificationAuthorization->identifier;
    } else if (const auto* brew = std::get_if<HomebrewExecutionPlan>(&plan)) {
        if (brew->artifactProfile.kind == HomebrewArtifactProfile::Kind::verifiedPackage)
            return brew->artifactProfile.profileIdentifier;
    }
    return std::nullopt;
}

}  // namespace

UpdateFailureContext failureContextForOperation(const UpdateOperationSubject& operation,
                                                const std::optional<Url>& selectedURL,
                                                std::optional<ArtifactType> artifactType) {
    const AppUpdateInfo& candidate = operation.updateInfo;
    UpdateFailureContext context;
    context.hardwareArch = operation.architectureContext.hostArch;
    context.processArch = operation.architectureContext.processArch;
    context.isRosetta = operation.architectureContext.isRosetta;
    context.selectedURL = selectedURL ? selectedURL : candidate.downloadURL;
    context.sourceIdentifier = candidate.providerIdentifier.value_or(std::string(rawValue(AppSourceType::unknown)));
    // The raw identifier and the derived type can differ: a missing identifier gives unknown for
    // both, while an unregistered one keeps its own text as sourceIdentifier and gets the type
    // custom.
    context.sourceType = UpdateSourceAdapterRegistry::sourceType(candidate.providerIdentifier, AppSourceType::custom);
    context.sourceMetadata = candidate.actionPayload;
    // A type given by the caller wins over the extension, which matters for addresses whose path
    // does not end in the real file type. With neither a type nor an address, the field keeps its
    // default.
    if (artifactType) context.artifactType = artifactType;
    else if (context.selectedURL) context.artifactType = artifactTypeFromExtension(context.selectedURL->pathExtension());
    return context;
}

std::string versionLabel(std::string_view label, std::string_view version, const std::optional<std::string>& build) {
    std::string text = std::string(label) + " " + redactedOneLine(version);
    if (build) {
        // Blankness is judged before redaction. Label "version", version "2.1" and build " 45 "
        // give "version 2.1 (build 45)"; a build of spaces adds nothing.
        const std::string trimmed = trimWhitespace(*build);
        if (!trimmed.empty()) text += " (build " + redactedOneLine(trimmed) + ")";
    }
    return text;
}

// Works by elimination: each fact of the plan is compared with the catalogue address rebuilt from
// the cask token, and the first mismatch ends the check with false.
bool isAuthenticatedHomebrewCaskPackagePlan(const SourceExecutionPlan& plan) {
    static const Regex kCaskToken = Regex::fromLiteral("^[a-z0-9][a-z0-9@+._-]*$");
    using Evidence = SourceAuthenticationEvidence::Kind;

    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    if (artifact == nullptr) return false;
    if (artifact->installStrategy != InstallStrategy::pkgInstall) return false;
    if (!artifact->packageVerificationAuthorization ||
        artifact->packageVerificationAuthorization->kind !=
            PackageVerificationAuthorization::Kind::sourceBoundPublisherContinuity)
        return false;
    if (artifact->identity.source != SourceIdentifier::homebrew()) return false;

    const SourceEvidence& evidence = artifact->sourceEvidence;
    if (!evidence.releaseIdentifier) return false;
    const std::string token = toLower(*evidence.releaseIdentifier);
    // The token becomes part of a path below. The pattern allows no slash, question mark, hash or
    // percent sign, so a token cannot change which catalogue entry the address names.
    if (!kCaskToken.matchesWhole(token)) return false;

    const auto caskAddress =
        Url::parse("https://" + std::string(kHomebrewCatalogueHost) + "/api/cask/" + token + ".json");
    if (!caskAddress) return false;
    // Both origins, that of the evidence and that of the artifact, must equal the rebuilt address
    // as text. Checking only one would let the evidence describe another cask than the artifact.
    if (!evidence.metadataOrigin || evidence.metadataOrigin->absoluteString() != caskAddress->absoluteString())
        return false;
    if (artifact->artifact.metadataOrigin.absoluteString() != caskAddress->absoluteString()) return false;
    // The transaction is compared with the lower-cased token, so its recorded value must be in
    // lower case too.
    if (!hasEvidence(evidence, Evidence::homebrewTransaction, token)) return false;
    if (!hasEvidence(evidence, Evidence::httpsTransport, std::nullopt)) return false;
    if (!artifact->artifact.url || toLower(artifact->artifact.url->scheme()) != "https") return false;
    // A checksum is compared only when the plan carries one; it must then also appear among the
    // evidence with the same value.
    if (artifact->artifact.expectedSHA256 &&
        !hasEvidence(evidence, Evidence::artifactSHA256, artifact->artifact.expectedSHA256))
        return false;
    return true;
}

std::expected<void, UpdateFailure> packageVerificationRequired(const UpdateOperationSubject& operation,
                                                               const std::optional<SourceExecutionPlan>& plan,
                                                               const PackageVerificationRegistry& registry,
                                                               const UpdatePlanBuilder& buildPlan) {
    if (plan) {
        // A missing or mismatched profile does not fail here. Control falls through to the checks
        // below, so an operation that involves no package can still pass.
        if (auto identifier = registeredProfileIdentifier(*plan)) {
            const ExecutionPlanIdentity& identity = identityOf(*plan);
            const PackageVerificationProfile* profile = registry.profile(*identifier);
            if (profile != nullptr && profile->allowedSources.contains(identity.source) &&
                profile->targetBundleIdentifier == identity.installedFingerprint.bundleIdentifier)
                return {};
        }
        if (isAuthenticatedHomebrewCaskPackagePlan(*plan)) return {};
    }

    const AppUpdateInfo& candidate = operation.updateInfo;
    // Reached only when the plan gave no authorisation. The builder must hold a callable, since
    // calling an empty std::function throws.
    const UpdatePlan updatePlan = buildPlan(operation.installation, candidate, operation.architectureContext);
    const UpdateAction action =
        UpdateSourceAdapterRegistry::updateAction(candidate.providerIdentifier, candidate.actionPayload);
    std::optional<Url> address = candidate.downloadURL;
    // A download action's address replaces the candidate's, so the type is inferred from what that
    // action would fetch.
    if (const auto* download = std::get_if<UpdateAction::DownloadAndInstall>(&action.value)) address = download->url;
    const bool addressSaysPackage = address && inferArtifactType(*address) == ArtifactType::pkg;
    const bool selectedPackage =
        updatePlan.selectedArtifact && updatePlan.selectedArtifact->containerType == ArtifactType::pkg;
    // Either sign is enough to stop: a selected disk image whose address is inferred to be a
    // package is refused, as is a selected package whose address does not show it.
    if (!selectedPackage && !addressSaysPackage) return {};

    return std::unexpected(gateFailure(operation, UpdateErrorCategory::pkgVerificationRequired,
                                       UpdateFailureTexts::packageVerificationRequiredMessage(), ArtifactType::pkg));
}

std::expected<bool, UpdateFailure> minimumOSIncompatible(const UpdateOperationSubject& operation,
                                                         bool deferToStagedArtifact) {
    // Returns before the metadata is parsed, so a malformed minimum is not reported here when the
    // check is deferred. Both true and false let the run go on; only the error stops it.
    if (deferToStagedArtifact) return true;
    const AppUpdateInfo& candidate = operation.updateInfo;
    const MinimumOSMetadata minimum = MinimumOSMetadata::parse(candidate.minimumOSVersion);
    switch (minimum.kind) {
        case MinimumOSMetadata::Kind::absent: return false;
        case MinimumOSMetadata::Kind::valid:
            if (candidate.isMinimumOSSatisfied(operation.architectureContext.osVersion)) return false;
            return std::unexpected(gateFailure(operation, UpdateErrorCategory::minimumOSIncompatible,
                                               UpdateFailureTexts::minimumOSIncompatibleMessage(
                                                   operation.installation.name, redactedOneLine(minimum.rawValue))));
        case MinimumOSMetadata::Kind::malformed: {
            // The value may be empty after redaction and trimming; the message then gets an empty
            // string instead of a bare pair of quotes.
            const std::string value = redactedOneLine(minimum.rawValue);
            return std::unexpected(gateFailure(operation, UpdateErrorCategory::minimumOSMetadataMalformed,
                                               UpdateFailureTexts::minimumOSMetadataMalformedMessage(
                                                   value.empty() ? std::string() : "'" + value + "'",
                                                   operation.installation.name)));
        }
    }
    return false;
}

std::expected<UpdateVersionTransition, UpdateFailure> versionTransitionBlocked(const UpdateOperationSubject& operation,
                                                                               bool downgradePermitted) {
    const AppUpdateInfo& candidate = operation.updateInfo;
    const AppInstallation& installation = operation.installation;
    const UpdateVersionTransition transition = candidate.versionTransition(installation);
    // The labels are lambdas so that redaction and formatting run only when a failure message is
    // needed.
    const auto candidateLabel = [&] { return versionLabel("version", candidate.latestVersion, candidate.latestBuildNumber); };
    const auto installedLabel = [&] {
        return versionLabel("version", installation.currentVersion, installation.buildNumber);
    };
    switch (transition) {
        case UpdateVersionTransition::upgrade:
        case UpdateVersionTransition::buildOnlyUpgrade:
        case UpdateVersionTransition::sameVersionRevision:
        case UpdateVersionTransition::channelTransition: return transition;
        case UpdateVersionTransition::downgrade:
            if (downgradePermitted) return transition;
            return std::unexpected(gateFailure(
                operation, UpdateErrorCategory::downgradeBlocked,
                UpdateFailureTexts::downgradeBlockedMessage(candidateLabel(), installation.name, installedLabel())));
        // The permission flag is not consulted here. The message takes the installed label first,
        // the reverse of the downgrade message; both are strings, so a swap would compile.
        case UpdateVersionTransition::ambiguous:
            return std::unexpected(
                gateFailure(operation, UpdateErrorCategory::versionTransitionAmbiguous,
                            UpdateFailureTexts::versionTransitionAmbiguousMessage(installedLabel(), candidateLabel())));
    }
    return transition;
}

}  // namespace tandrel::UpdatePreflightGates
