/*
 * Turns an update candidate and the caller's choices into one of four kinds of plan, or into an
 * error naming the first check that failed. Each make runs its checks before it builds anything,
 * so their order decides which refusal a request with several faults gets. What a plan expects to
 * find installed comes from the candidate, not from the caller. User-action texts pass through
 * singleLineRedactedText on their way in. Refusals become a sentence through description and a
 * category through updateErrorCategory, while identityOf reads the shared identity from whichever
 * plan a variant holds.
 */
#include "model/SourceExecutionPlan.h"

#include "base/Text.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "model/PlanURLRules.h"
#include "model/RecordCoding.h"
#include "base/SensitiveTextRedaction.h"

namespace tandrel {

namespace {

using Error = SourceExecutionPlanValidationError;

// Both parameters have the same type: the source the plan needs comes first, the candidate's own
// second.
Error unexpectedSource(const SourceIdentifier& expected, const SourceIdentifier& actual) {
    Error error(Error::Kind::unexpectedSource);
    error.expected = expected;
    error.actual = actual;
    return error;
}

// Takes a decoded scalar, not a byte. U+0085 is the two bytes C2 85 in UTF-8, and a lone 0x85 byte
// can also be the tail of an unrelated character.
bool isNewlineCharacter(char32_t c) {
    return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string SourceExecutionPlanValidationError::description() const {
    using K = SourceExecutionPlanValidationError::Kind;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a Kind added without a sentence. installedApplicationPathMismatch breaks out to the
    // final return, which also gives the function a value on every path.
    switch (kind) {
    case K::artifactNotInCandidate:
        return "The selected installer is not part of the authenticated update candidate.";
    case K::unsupportedArtifactInstallStrategy:
        return "The authenticated update cannot be installed with the selected installation method.";
    case K::artifactStrategyMismatch:
        return "The authenticated installer type does not match the approved installation method.";
    case K::unexpectedSource:
        return "The update source changed while Tandrel was preparing the installation.";
    case K::packageVerificationProfileRequired:
        return "Tandrel identified a package installer, but a qualified verification profile is not available for "
               "it yet. The installer was not opened, administrator access was not requested, and no system "
               "changes were made.";
    // Both Homebrew refusals read the same to the user; only kind tells them apart.
    case K::invalidHomebrewToken:
    case K::invalidHomebrewOperationSet:
        return "The Homebrew update plan is invalid and was blocked before installation.";
    case K::invalidAppStoreProductIdentifier:
        return "The App Store update does not contain a valid product identifier.";
    case K::appStoreUserActionForbidden:
        return "Tandrel cannot complete this App Store update with the approved in-app update path.";
    case K::unsafeUserActionURL:
        return "The update destination could not be authenticated and was not opened.";
    case K::installedApplicationPathMismatch:
        break;
    }
    return "The installed application moved or changed while Tandrel was preparing the update.";
}

// Filled by position. candidate.id and candidate.appID both land in Uuid members, so swapping them
// would compile and confuse the candidate with the application.
ExecutionPlanIdentity ExecutionPlanIdentity::of(const UpdateCandidate& candidate) {
    return ExecutionPlanIdentity{candidate.id, candidate.fingerprint(), candidate.appID, candidate.source,
                                 candidate.installedFingerprint};
}

std::expected<ArtifactExecutionPlan, SourceExecutionPlanValidationError> ArtifactExecutionPlan::make(
    const UpdateCandidate& candidate, std::string_view artifactIdentifier, InstallStrategy strategy,
    const std::optional<PackageVerificationAuthorization>& authorization) {
    // Points into candidate.artifacts and is copied into the plan at the end. If two artifacts
    // share an identifier, the first one is taken.
    const ArtifactCandidate* found = nullptr;
    for (const ArtifactCandidate& artifact : candidate.artifacts)
        if (artifact.identifier == artifactIdentifier) {
            found = &artifact;
            break;
        }
    if (found == nullptr) {
        Error error(Error::Kind::artifactNotInCandidate);
        error.artifactIdentifier = std::string(artifactIdentifier);
        return std::unexpected(std::move(error));
    }
    if (strategy != InstallStrategy::replaceApp && strategy != InstallStrategy::pkgInstall &&
        strategy != InstallStrategy::mountDmgCopy) {
        Error error(Error::Kind::unsupportedArtifactInstallStrategy);
        error.strategy = strategy;
        return std::unexpected(std::move(error));
    }
    // Either side can make this a package install. A pkg with replaceApp enters the block and is
    // refused as a mismatch; a dmg with pkgInstall enters and needs an authorisation; a dmg with
    // mountDmgCopy skips the block and needs none.
    const bool packageInvolved = found->kind == ArtifactType::pkg || strategy == InstallStrategy::pkgInstall;
    if (packageInvolved) {
        const bool installsPackage = (found->kind == ArtifactType::pkg || found->kind == ArtifactType::dmg) &&
                                     strategy == InstallStrategy::pkgInstall;
        if (!installsPackage) {
            Error error(Error::Kind::artifactStrategyMismatch);
            error.artifactKind = found->kind;
            error.strategy = strategy;
            return std::unexpected(std::move(error));
        }
        // Tested after the mismatch, so a pairing that could not work is reported as such rather
        // than as a lacking profile. Either kind of authorisation satisfies this check.
        if (!authorization) return std::unexpected(Error(Error::Kind::packageVerificationProfileRequired));
    }

    using R = ArtifactVerificationRequirement;
    // These seven apply to every artifact plan; the four below depend on the candidate and the
    // strategy. A Sparkle dmg with a SHA-256 but no byte count, installed by mountDmgCopy, ends
    // with nine: the seven, sha256 and sparkleEd25519.
    std::set<R> requirements{R::sourceEvidence,         R::minimumOS,    R::architecture,     R::bundleIdentifier,
                             R::codeIdentityContinuity, R::notarization, R::postInstallState};
    if (found->expectedByteCount) requirements.insert(R::expectedByteCount);
    if (found->expectedSHA256) requirements.insert(R::sha256);
    if (candidate.source == SourceIdentifier::sparkle()) requirements.insert(R::sparkleEd25519);
    // Depends on the strategy, not the artifact kind, so a dmg installed with pkgInstall gets it
    // too. A pkg artifact can only reach this line with pkgInstall.
    if (strategy == InstallStrategy::pkgInstall) requirements.insert(R::packageProfile);

    return ArtifactExecutionPlan{ExecutionPlanIdentity::of(candidate),
                                 *found,
                                 strategy,
                                 candidate.installedFingerprint.bundleIdentifier,
                                 candidate.version,
                                 candidate.build,
                                 candidate.minimumOSRequirement,
                                 candidate.sourceEvidence,
                                 candidate.publisherMigrationEnvelope,
                                 authorization,
                                 std::move(requirements)};
}

std::expected<HomebrewExecutionPlan, SourceExecutionPlanValidationError> HomebrewExecutionPlan::make(
    const UpdateCandidate& candidate, HomebrewOperation operation, std::set<HomebrewOperation> permittedOperations,
    std::string_view token, HomebrewArtifactProfile artifactProfile) {
    if (candidate.source != SourceIdentifier::homebrew())
        return std::unexpected(unexpectedSource(SourceIdentifier::homebrew(), candidate.source));
    // The plan keeps the normalised token, not the caller's spelling: " Example-App " is stored as
    // "example-app".
    auto normalizedToken = normalizedHomebrewCaskToken(std::string(token));
    if (!normalizedToken) return std::unexpected(Error(Error::Kind::invalidHomebrewToken));
    if (permittedOperations.empty() || !permittedOperations.contains(operation))
        return std::unexpected(Error(Error::Kind::invalidHomebrewOperationSet));
    // permittedOperations is moved only now, after the membership check has read it.
    return HomebrewExecutionPlan{ExecutionPlanIdentity::of(candidate),
                                 operation,
                                 std::move(permittedOperations),
                                 std::move(*normalizedToken),
                                 std::move(artifactProfile),
                                 candidate.installedFingerprint.bundleIdentifier,
                                 candidate.version,
                                 candidate.build};
}

std::expected<AppStoreExecutionPlan, SourceExecutionPlanValidationError> AppStoreExecutionPlan::make(
    const UpdateCandidate& candidate, std::uint64_t productIdentifier) {
    if (candidate.source != SourceIdentifier::appStore())
        return std::unexpected(unexpectedSource(SourceIdentifier::appStore(), candidate.source));
    // The source is checked first, so a candidate from elsewhere with product 0 is reported as
    // unexpectedSource.
    if (productIdentifier == 0) return std::unexpected(Error(Error::Kind::invalidAppStoreProductIdentifier));
    return AppStoreExecutionPlan{ExecutionPlanIdentity::of(candidate), productIdentifier,
                                 candidate.installedFingerprint.bundleIdentifier, candidate.version,
                                 candidate.build};
}

std::expected<UserActionPlan, SourceExecutionPlanValidationError> UserActionPlan::make(
    const UpdateCandidate& candidate, std::string_view code, UserActionPlanKind kind, std::string_view title,
    std::string_view message, const std::optional<std::string>& actionTitle, UserActionDestination destination,
    std::span<const std::string> storefrontHosts) {
    // Applies whatever the destination: even plain instructions are refused for an App Store
    // candidate.
    if (candidate.source == SourceIdentifier::appStore())
        return std::unexpected(Error(Error::Kind::appStoreUserActionForbidden));
    switch (destination.kind) {
    case UserActionDestination::Kind::publisherWebsite:
    case UserActionDestination::Kind::instructions:
        // Both web kinds validate a URL that is present, but only publisherWebsite must have one.
        // Instructions without a URL pass both tests.
        if (destination.url && !validatedWebsiteURL(*destination.url, storefrontHosts))
            return std::unexpected(Error(Error::Kind::unsafeUserActionURL));
        if (!destination.url && destination.kind == UserActionDestination::Kind::publisherWebsite)
            return std::unexpected(Error(Error::Kind::unsafeUserActionURL));
        break;
    case UserActionDestination::Kind::installedApplication: {
        const auto path = destination.url ? pathFromFileURLText(destination.url->absoluteString()) : std::nullopt;
        if (!path || canonicalBundlePath(path->string()) != candidate.installedFingerprint.canonicalPath)
            return std::unexpected(Error(Error::Kind::installedApplicationPathMismatch));
        break;
    }
    }
    // An absent action title stays absent instead of becoming an empty text.
    std::optional<std::string> storedActionTitle;
    if (actionTitle) storedActionTitle = singleLineRedactedText(*actionTitle);
    return UserActionPlan{ExecutionPlanIdentity::of(candidate),
                          singleLineRedactedText(code),
                          kind,
                          singleLineRedactedText(title),
                          singleLineRedactedText(message),
                          std::move(storedActionTitle),
                          std::move(destination)};
}

// The explicit return type keeps the lambda from returning a copy, which would leave the reference
// dangling. The result refers into plan and lasts no longer than it. A new plan type needs an
// identity member for this to compile.
const ExecutionPlanIdentity& identityOf(const SourceExecutionPlan& plan) {
    return std::visit([](const auto& p) -> const ExecutionPlanIdentity& { return p.identity; }, plan);
}

std::string singleLineRedactedText(std::string_view text) {
    // Redaction comes first, so it sees the text with its line breaks still in place.
    const std::string redacted = redactSensitiveText(text);
    std::string result;
    result.reserve(redacted.size());
    std::size_t index = 0;
    while (index < redacted.size()) {
        // Decode one UTF-8 scalar (the redacted text is valid UTF-8) to test it.
        const unsigned char lead = static_cast<unsigned char>(redacted[index]);
        // The lead byte gives the length of the sequence. LS is E2 80 A8: 0xE2 is at least 0xE0
        // and below 0xF0, so three bytes are taken together and become one space.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string_view piece = std::string_view(redacted).substr(index, length);
        const std::u32string scalar = codePoints(piece);
        // Each scalar is replaced on its own, so CR followed by LF leaves two spaces. Other pieces
        // are copied byte for byte.
        if (scalar.size() == 1 && isNewlineCharacter(scalar[0])) result += ' ';
        else result += piece;
        index += length;
    }
    return result;
}

// The comparison takes the Kind overload, so payloads play no part in the category.
UpdateErrorCategory updateErrorCategory(const SourceExecutionPlanValidationError& error) {
    return error == SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired
               ? UpdateErrorCategory::pkgVerificationRequired
               : UpdateErrorCategory::installationFailed;
}

}  // namespace tandrel
