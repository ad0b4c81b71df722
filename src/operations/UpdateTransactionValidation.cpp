// The checks the transaction ledger applies before it accepts an ending: each reads only its
// arguments, changes nothing and either passes or names the first broken rule.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/Crypto.h"
#include "base/Text.h"
#include "base/Url.h"
#include "model/HomebrewCaskReconciliation.h"
#include "model/VersionComparator.h"
#include "operations/UpdateTransactionCoordinator.h"

namespace tandrel {

namespace {

using Error = UpdateTransactionCoordinatorError;
using Kind = Error::Kind;
using Method = InstalledStateVerificationMethod;

// Takes a full Error, so a bare Kind converts on the way in and payload-carrying refusals pass
// through the same call. The result converts to the std::expected that each check returns.
std::unexpected<Error> refuse(Error error) { return std::unexpected(std::move(error)); }

// Versions are compared as parsed number lists, not as text, so surrounding whitespace in a
// bundle's version string cannot cause a mismatch.
std::vector<std::int64_t> componentsOf(std::string_view version) {
    return VersionComparator::parseComponents(trimWhitespace(version)).components;
}

// Explicit ranges instead of std::isalnum: the answer does not depend on the locale, and a
// negative char from a non-ASCII byte is simply outside the ranges.
bool isAsciiLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ^[A-Z0-9]{10}$
bool isTeamIdentifier(std::string_view text) {
    // The length test carries weight, since all_of is true for an empty range. "ABCDE12345"
    // passes; the same text in lower case, or with nine characters, does not.
    return text.size() == 10 && std::all_of(text.begin(), text.end(), isUpperOrDigit);
}

// ^[a-z0-9][a-z0-9@+._-]*$
bool isHomebrewToken(std::string_view token) {
    // Must come before front(), which is undefined on an empty view.
    if (token.empty()) return false;
    const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lowerOrDigit(token.front())) return false;
    // Starts after the first character, which has the stricter rule: "a" passes with nothing left
    // to test, "a-b" passes, "-ab" was refused above.
    return std::all_of(token.begin() + 1, token.end(),
                       [&](char c) { return lowerOrDigit(c) || std::string_view("@+._-").find(c) != std::string_view::npos; });
}

// A first letter or digit, then at most `maxRest` characters that are letters, digits or in
// `extra` (ASCII only).
bool hasIdentifierForm(std::string_view text, std::size_t maxRest, std::string_view extra) {
    // maxRest excludes the first character, hence the + 1: a maxRest of 255 admits 256 characters
    // in total. The empty test guards front().
    if (text.empty() || text.size() > maxRest + 1 || !isAsciiLetterOrDigit(text.front())) return false;
    return std::all_of(text.begin() + 1, text.end(), [&](char c) {
        return isAsciiLetterOrDigit(c) || extra.find(c) != std::string_view::npos;
    });
}

// With anyValue set, the value argument is ignored and an entry of the right kind is enough;
// otherwise kind and value must match in the same entry.
bool contains(const std::vector<SourceAuthenticationEvidence>& evidence, SourceAuthenticationEvidence::Kind kind,
              const std::optional<std::string>& value, bool anyValue) {
    return std::any_of(evidence.begin(), evidence.end(), [&](const SourceAuthenticationEvidence& entry) {
        return entry.kind == kind && (anyValue || entry.value == value);
    });
}

// The reconciliation confirms the plan's expected version or a newer one.
bool reconciliationReachesExpectedVersion(const HomebrewCaskReconciliation& reconciliation,
                                          const HomebrewExecutionPlan& plan) {
    // A precondition for both ways of passing below: Homebrew's own versions must agree with each
    // other before either one is measured against the plan.
    if (!homebrewVersionsMatch(reconciliation)) return false;
    if (componentsOf(reconciliation.installedVersion) == plan.expectedVersion.components) return true;
    // The expected version is the left operand, so -1 means the installed one is newer. With 5.1
    // expected, an installed 5.2 passes here, 5.1 has already passed on equal components, and 5.0
    // is refused.
    return VersionComparator::compare(plan.expectedVersion.sourceValue, trimWhitespace(reconciliation.installedVersion)) ==
           -1;
}

// Step 5 of the installed-evidence rules: the package installation, when there is one.
bool packageInstallationHolds(const InstalledStateEvidence& evidence, const SourceExecutionPlan& plan,
                              const UpdateTransactionCoordinator::Options& options) {
    // Receipt and method flag have to agree: a plan that involves no package must show neither,
    // and a package installation must show both. One without the other is refused on every path.
    const bool methodPresent = evidence.has(Method::verifiedPackage);
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    if (artifact == nullptr) return !evidence.packageInstallationReceipt && !methodPresent;
    const auto& authorization = artifact->packageVerificationAuthorization;
    // Reached when authorization or receipt is absent. A pkgInstall plan cannot pass without both.
    // An artifact installed in another way passes, but only if the evidence makes no package claim
    // at all.
    if (!authorization || !evidence.packageInstallationReceipt) {
        if (artifact->installStrategy == InstallStrategy::pkgInstall) return false;
        return !evidence.packageInstallationReceipt && !methodPresent;
    }
    const PackageInstallationReceipt& receipt = *evidence.packageInstallationReceipt;
    const ExecutionPlanIdentity& identity = artifact->identity;
    if (receipt.operationID != evidence.operationID) return false;
    if (receipt.candidateFingerprint != identity.candidateFingerprint) return false;
    if (receipt.artifactIdentifier != artifact->artifact.identifier) return false;
    // A receipt that names a separate source artifact digest is judged by that one, otherwise by
    // artifactSHA256. A plan without an expected digest skips the comparison.
    if (artifact->artifact.expectedSHA256 &&
        receipt.sourceArtifactSHA256.value_or(receipt.artifactSHA256) != *artifact->artifact.expectedSHA256)
        return false;
    if (receipt.packageIdentifiers.empty()) return false;
    // The receipt is tied at both ends: its starting state must be the one the plan was built on,
    // and its final state the one the evidence reports.
    if (receipt.beforeFingerprint != identity.installedFingerprint) return false;
    if (receipt.afterFingerprint != evidence.afterFingerprint) return false;
    if (receipt.installerExitCode != 0) return false;
    // Times must run authenticated, verified, evidence verified, with equal times allowed: 10, 12,
    // 12 passes, while 13, 12, 12 is refused.
    if (receipt.authenticatedAt > receipt.verifiedAt) return false;
    if (receipt.verifiedAt > evidence.verifiedAt) return false;
    if (!methodPresent) return false;

    if (authorization->kind == PackageVerificationAuthorization::Kind::registeredProfile) {
        if (artifact->installStrategy != InstallStrategy::pkgInstall) return false;
        // Looked up by the identifier in the plan, not the one in the receipt, which then has to
        // name the same profile. An unregistered identifier gives a null pointer and is refused.
        const PackageVerificationProfile* profile = options.packageProfiles.profile(authorization->identifier);
        if (profile == nullptr) return false;
        if (receipt.profileIdentifier != authorization->identifier) return false;
        if (!profile->expectedInstallerTeamIdentifiers.contains(receipt.installerTeamIdentifier)) return false;
        // The two loops test opposite directions. Each package in the receipt must be allowed by
        // the profile, so an extra one refuses; each receipt the profile requires must have been
        // observed, so a missing one refuses. Extra observed receipts do no harm.
        for (const std::string& package : receipt.packageIdentifiers)
            if (!profile->allowedPackageIdentifiers.contains(package)) return false;
        for (const std::string& required : profile->postcondition.requiredReceiptIdentifiers)
            if (!receipt.observedReceiptIdentifiers.contains(required)) return false;
        return true;
    }

    // Source-bound publisher continuity: first the source's own binding, then the profile's form.
    const SourceEvidence& source = artifact->sourceEvidence;
    using AuthKind = SourceAuthenticationEvidence::Kind;
    if (identity.source == SourceIdentifier::sparkle()) {
        // The presence of an Ed25519 entry is what counts here; its value is not compared.
        if (!contains(source.authentication, AuthKind::sparkleEd25519, std::nullopt, true)) return false;
    } else if (identity.source == SourceIdentifier::homebrew()) {
        if (!source.releaseIdentifier) return false;
        // The token is lower-cased and checked for form before it enters the address. A release
        // identifier "My-App" becomes "my-app" and leads to the path /api/cask/my-app.json on the
        // configured host.
        const std::string token = toLower(*source.releaseIdentifier);
        if (!isHomebrewToken(token)) return false;
        const auto caskURL = Url::parse("https://" + options.caskCatalogueHost + "/api/cask/" +
                                        Url::percentEncodePathSegment(token) + ".json");
        if (!caskURL) return false;
        // Source evidence and artifact must both come from exactly this cask's address, so
        // metadata of one cask cannot vouch for the artifact of another.
        if (source.metadataOrigin != caskURL) return false;
        if (artifact->artifact.metadataOrigin != *caskURL) return false;
        if (!contains(source.authentication, AuthKind::homebrewTransaction, token, false)) return false;
        if (!contains(source.authentication, AuthKind::httpsTransport, std::nullopt, true)) return false;
        // When the plan pins a digest, the source evidence must carry that same digest as well;
        // without a pinned digest there is nothing to match.
        if (artifact->artifact.expectedSHA256 &&
            !contains(source.authentication, AuthKind::artifactSHA256, artifact->artifact.expectedSHA256, false))
            return false;
    } else {
        // Publisher continuity is defined for Sparkle and Homebrew only, so a plan from another
        // source is refused here.
        return false;
    }
    if (receipt.profileIdentifier != "source-bound.publisher-continuity.v1") return false;
    if (!isTeamIdentifier(receipt.installerTeamIdentifier)) return false;
    // The loop below would pass on an empty set, so at least one observed receipt is demanded
    // first. Each observed receipt must then belong to a package the installation reported.
    if (receipt.observedReceiptIdentifiers.empty()) return false;
    for (const std::string& observed : receipt.observedReceiptIdentifiers)
        if (!receipt.packageIdentifiers.contains(observed)) return false;
    return true;
}

// Step 4: the promotion proof of an artifact of the unknown-source fallback, and its absence
// everywhere else.
bool promotionHolds(const InstalledStateEvidence& evidence, const SourceExecutionPlan& plan) {
    const ExecutionPlanIdentity& identity = identityOf(plan);
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    // Both conditions are needed. In all other cases a promotion receipt or its method flag is
    // itself a reason to refuse, so the proof cannot appear on a plan it does not belong to.
    const bool expected = identity.source == SourceIdentifier::unknownFallback() && artifact != nullptr;
    if (!expected) return !evidence.unknownPromotionReceipt && !evidence.has(Method::unknownPromotion);
    if (!evidence.unknownPromotionReceipt) return false;
    const UnknownPromotionReceipt& receipt = *evidence.unknownPromotionReceipt;
    const InstalledAppFingerprint& installed = identity.installedFingerprint;
    if (receipt.operationID != evidence.operationID) return false;
    if (receipt.candidateFingerprint != identity.candidateFingerprint) return false;
    if (receipt.artifactIdentifier != artifact->artifact.identifier) return false;
    const auto& release = artifact->sourceEvidence.releaseIdentifier;
    // For these plans the release identifier holds the raw value of the discovery origin, and the
    // receipt must name the same origin.
    if (!release || *release != rawValue(receipt.discoveryOrigin)) return false;
    // The expected identifier is compared with the application before the update, the observed one
    // with the application after it.
    if (receipt.expectedBundleIdentifier != installed.bundleIdentifier) return false;
    if (receipt.observedBundleIdentifier != evidence.afterFingerprint.bundleIdentifier) return false;
    if (receipt.expectedTeamIdentifier != receipt.observedTeamIdentifier) return false;
    if (!isLowerHexSHA256(receipt.observedArtifactSHA256)) return false;
    if (artifact->artifact.expectedSHA256 && *artifact->artifact.expectedSHA256 != receipt.observedArtifactSHA256)
        return false;
    // Testing the expected team alone is enough, because the observed one was found equal above.
    // Equality by itself would let two empty identifiers through.
    if (!isTeamIdentifier(receipt.expectedTeamIdentifier)) return false;
    if (receipt.verifiedAt > evidence.verifiedAt) return false;
    // All three mechanisms are required together; further ones in the receipt are ignored.
    for (auto mechanism : {UnknownPromotionTrustMechanism::appleTeamContinuity,
                           UnknownPromotionTrustMechanism::strictCodeValidation,
                           UnknownPromotionTrustMechanism::notarizationContinuity})
        if (!receipt.trustMechanisms.contains(mechanism)) return false;
    return evidence.has(Method::unknownPromotion);
}

// Step 3: an unchanged bundle identifier, or a publisher migration the plan carries and the
// evidence proves.
bool bundleIdentityHolds(const InstalledStateEvidence& evidence, const SourceExecutionPlan& plan) {
    const ExecutionPlanIdentity& identity = identityOf(plan);
    const InstalledAppFingerprint& installed = identity.installedFingerprint;
    std::optional<std::string> digest;
    // Payload and signature are hashed with length prefixes, so the boundary between them counts:
    // "ab" and "c" hash differently from "a" and "bc". The digest ties the receipt to this exact
    // envelope.
    if (const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan); artifact && artifact->publisherMigrationEnvelope)
        digest = lengthPrefixedSHA256Hex({artifact->publisherMigrationEnvelope->canonicalPayloadBase64,
                                          artifact->publisherMigrationEnvelope->oldTrustRootSignatureBase64});
    // Without an envelope the identifier must stay the same, and any sign of a migration in the
    // evidence is refused, even if the identifier did not change.
    if (!digest)
        return !evidence.publisherMigrationReceipt &&
               evidence.afterFingerprint.bundleIdentifier == installed.bundleIdentifier &&
               !evidence.has(Method::publisherMigration);
    if (!evidence.publisherMigrationReceipt) return false;
    const PublisherMigrationReceipt& receipt = *evidence.publisherMigrationReceipt;
    // The receipt must link the planned application's identifier to the one now on disk, for this
    // operation and candidate.
    return receipt.operationID == evidence.operationID && receipt.candidateFingerprint == identity.candidateFingerprint &&
           receipt.existingBundleIdentifier == installed.bundleIdentifier &&
           receipt.replacementBundleIdentifier == evidence.afterFingerprint.bundleIdentifier &&
           receipt.envelopeDigest == *digest && evidence.has(Method::publisherMigration);
}

// Step 2: the planned path, or the path a verified package installation put the application at.
bool locationHolds(const InstalledStateEvidence& evidence, const SourceExecutionPlan& plan) {
    const InstalledAppFingerprint& installed = identityOf(plan).installedFingerprint;
    // An unmoved application needs no further proof; everything below concerns one that ended up
    // elsewhere.
    if (evidence.afterFingerprint.canonicalPath == installed.canonicalPath) return true;
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    if (artifact == nullptr || !artifact->packageVerificationAuthorization) return false;
    if (!evidence.packageInstallationReceipt || !evidence.packageInstallationReceipt->targetApplicationInstallationPath)
        return false;
    if (!evidence.has(Method::verifiedPackage)) return false;
    // The receipt's path is brought into canonical form first, since the fingerprint stores a
    // canonical path. The receipt's other fields are not examined here; packageInstallationHolds
    // does that later, so a new location stands only if both checks pass.
    return canonicalBundlePath(*evidence.packageInstallationReceipt->targetApplicationInstallationPath) ==
           evidence.afterFingerprint.canonicalPath;
}

}  // namespace

bool isValidTransactionIdentifier(std::string_view text) { return hasIdentifierForm(text, 255, "._:@+-"); }

bool isValidUserActionCode(std::string_view code) {
    constexpr std::string_view prefix = "update.";
    if (!code.starts_with(prefix)) return false;
    // The form applies to what follows the prefix, so "update." alone is refused for its empty
    // rest. The longest accepted code has 7 + 128 = 135 characters.
    return hasIdentifierForm(code.substr(prefix.size()), 127, "._-");
}

std::expected<void, Error> UpdateTransactionCoordinator::requireNoTerminalResult(const Record& record) {
    // A stored result and a terminal machine state each suffice to refuse, so neither has to be
    // set before the other for the guard to work.
    if (record.terminalResult || isTerminal(record.machine.state)) return refuse(Kind::terminalOutcomeAlreadyAccepted);
    return {};
}

// Judges the receipt already stored in the record, not one in the evidence being checked. For
// other plans, or before a receipt is stored, it is false, and validateInstalledEvidence then
// demands the exact planned version.
bool UpdateTransactionCoordinator::homebrewReconciliationConfirmsExpectedVersion(const Record& record) {
    const auto* plan = std::get_if<HomebrewExecutionPlan>(&record.plan);
    if (plan == nullptr || !record.sourceTransaction) return false;
    const auto* receipt = std::get_if<HomebrewTransactionReceipt>(&record.sourceTransaction->receipt);
    if (receipt == nullptr || receipt->token != plan->token) return false;
    return reconciliationReachesExpectedVersion(receipt->reconciliation, *plan);
}

// Judges the receipt before it becomes part of the record. The plan decides which receipt type is
// valid; an artifact plan has none and is refused.
std::expected<void, Error> UpdateTransactionCoordinator::validateSourceTransaction(
    const SourceTransactionReceipt& receipt, std::string_view transactionIdentifier, const Record& record) {
    if (const auto* plan = std::get_if<AppStoreExecutionPlan>(&record.plan)) {
        const auto* store = std::get_if<AppStoreTransactionReceipt>(&receipt);
        // The transaction identifier must be the one derived from the receipt's own product and
        // driver session, so an identifier from a different session is refused. The null test
        // comes first because the later operands dereference store.
        if (store == nullptr || store->productIdentifier != plan->productIdentifier ||
            transactionIdentifier != appStoreTransactionIdentifier(store->productIdentifier, store->driverSessionIdentifier))
            return refuse(Kind::sourceTransactionReceiptMismatch);
        return {};
    }
    const auto* plan = std::get_if<HomebrewExecutionPlan>(&record.plan);
    if (plan == nullptr) return refuse(Kind::sourceTransactionReceiptMismatch);
    const auto* brew = std::get_if<HomebrewTransactionReceipt>(&receipt);
    if (brew == nullptr) return refuse(Kind::sourceTransactionReceiptMismatch);
    if (brew->token != plan->token) return refuse(Kind::homebrewTransactionTokenMismatch);
    // One to eight steps, the first being the planned operation. The empty test protects front()
    // here and back() below.
    if (brew->steps.empty() || brew->steps.size() > 8 || brew->steps.front().operation != plan->operation)
        return refuse(Kind::homebrewTransactionStepsInvalid);
    // Every step is checked, not just the first; the refusal carries the offending operation.
    for (const HomebrewTransactionStep& step : brew->steps)
        if (!plan->permittedOperations.contains(step.operation))
            return refuse(Error::homebrewOperationNotPermitted(step.operation));
    // The last step's exit code decides whether the transaction succeeded.
    if (brew->steps.back().exitCode != 0) return refuse(Kind::homebrewTransactionFailed);
    if (!reconciliationReachesExpectedVersion(brew->reconciliation, *plan))
        return refuse(Kind::sourceTransactionReceiptMismatch);
    return {};
}

// The order is part of the behaviour: when several rules are broken, the caller sees the first.
// Later rules also build on earlier ones, for example the expected version may be read from a
// package receipt that step 5 has already tied to this evidence.
std::expected<void, Error> UpdateTransactionCoordinator::validateInstalledEvidence(const InstalledStateEvidence& evidence,
                                                                                   const Record& record,
                                                                                   const Options& options) {
    const SourceExecutionPlan& plan = record.plan;
    const ExecutionPlanIdentity& identity = identityOf(plan);
    const InstalledAppFingerprint& after = evidence.afterFingerprint;

    // The plan was made for one particular installed state. If the application differed when
    // execution began, the plan no longer describes what was replaced.
    if (evidence.beforeFingerprint != identity.installedFingerprint)
        return refuse(Kind::installedFingerprintChangedBeforeExecution);
    if (!locationHolds(evidence, plan)) return refuse(Kind::installedPathMismatch);
    if (!bundleIdentityHolds(evidence, plan)) return refuse(Kind::installedBundleIdentifierMismatch);
    if (!promotionHolds(evidence, plan)) return refuse(Kind::incompleteInstalledStateEvidence);
    if (!packageInstallationHolds(evidence, plan, options)) return refuse(Kind::packageInstallationReceiptMismatch);

    // The observed version and build must agree with the fingerprint taken afterwards, because the
    // rules below read the observed values. Versions compare by components, builds as trimmed
    // text, so " 120 " and "120" are equal.
    if (componentsOf(after.version) != evidence.observedVersion.components ||
        nonEmptyTrimmed(evidence.observedBuild) != nonEmptyTrimmed(after.build))
        return refuse(Kind::installedObservationMismatch);

    std::vector<std::int64_t> expectedComponents;
    std::optional<std::string> expectedBuild;
    if (const auto* brew = std::get_if<HomebrewExecutionPlan>(&plan)) {
        expectedComponents = brew->expectedVersion.components;
        expectedBuild = brew->expectedBuild;
    } else if (const auto* store = std::get_if<AppStoreExecutionPlan>(&plan)) {
        expectedComponents = store->expectedVersion.components;
        expectedBuild = store->expectedBuild;
    } else if (const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan)) {
        const bool sourceBound = artifact->packageVerificationAuthorization &&
                                 artifact->packageVerificationAuthorization->kind ==
                                     PackageVerificationAuthorization::Kind::sourceBoundPublisherContinuity;
        // For a source-bound package, the version the installation put in place is the expected
        // one, instead of the plan's. Step 5 has already required this fingerprint to equal the
        // evidence's.
        if (sourceBound && evidence.packageInstallationReceipt) {
            expectedComponents = componentsOf(evidence.packageInstallationReceipt->afterFingerprint.version);
            expectedBuild = evidence.packageInstallationReceipt->afterFingerprint.build;
        } else {
            expectedComponents = artifact->expectedVersion.components;
            expectedBuild = artifact->expectedBuild;
        }
    } else {
        // The remaining plan kinds have no expected version to compare, so installed-state
        // evidence cannot complete them.
        return refuse(Kind::incompleteInstalledStateEvidence);
    }
    const bool confirmedByHomebrew = homebrewReconciliationConfirmsExpectedVersion(record);
    // Homebrew may install something newer than planned. With 5.1 planned and 5.2 confirmed by the
    // stored receipt, the exact comparison would refuse a good update, so version and build are
    // both skipped.
    if (!confirmedByHomebrew) {
        if (evidence.observedVersion.components != expectedComponents) return refuse(Kind::expectedVersionNotInstalled);
        // The build is compared only if the plan names one; a blank expected build counts as none.
        if (const auto build = nonEmptyTrimmed(expectedBuild); build && nonEmptyTrimmed(evidence.observedBuild) != build)
            return refuse(Kind::expectedBuildNotInstalled);
    }

    // These two observations are required whatever the plan, on top of the methods particular to
    // each kind.
    if (!evidence.has(Method::onDiskBundle) || !evidence.has(Method::bundleIdentifier))
        return refuse(Kind::incompleteInstalledStateEvidence);

    // A revision means neither version nor build moved: 2.0 (200) to 2.0 (200) is one, 2.0 (200)
    // to 2.0 (201) is a transition. It is computed afresh here, and the flag in the evidence must
    // agree with it.
    const bool revision = componentsOf(evidence.beforeFingerprint.version) == evidence.observedVersion.components &&
                          nonEmptyTrimmed(evidence.beforeFingerprint.build) == nonEmptyTrimmed(evidence.observedBuild);
    if (evidence.sameVersionRevision != revision) return refuse(Kind::revisionClassificationMismatch);
    if (!evidence.has(revision ? Method::sameVersionRevision : Method::versionBuildTransition))
        return refuse(Kind::incompleteInstalledStateEvidence);

    // A same-version revision passed the rules above without a new version, so the fingerprint
    // digest has to show that something else changed. A Homebrew result confirmed by its receipt
    // is exempt and may leave the fingerprint as it was.
    if (!confirmedByHomebrew && evidence.beforeFingerprint.canonicalDigest() == after.canonicalDigest())
        return refuse(Kind::installedStateDidNotChange);

    const bool sourceDriven = std::holds_alternative<HomebrewExecutionPlan>(plan) ||
                              std::holds_alternative<AppStoreExecutionPlan>(plan);
    // Homebrew and the App Store do the installing themselves, so the evidence alone is not
    // enough: their receipt must already be in the record, from the same source. A manager must
    // therefore have the source transaction accepted before it offers this evidence.
    if (sourceDriven && (!record.sourceTransaction || record.sourceTransaction->source != evidence.source ||
                         !evidence.has(Method::sourceReconciliation)))
        return refuse(Kind::sourceTransactionRequired);
    return {};
}

}  // namespace tandrel
