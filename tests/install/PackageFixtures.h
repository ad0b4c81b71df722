/*
 * Supplies the package tests with a complete update whose plan, trust and inspection agree with
 * each other. The plan is built first, and the constructor copies its identity into the trust
 * profile and fills the inspection with matching values. A test then changes a single member, and
 * the disagreement is what the authentication has to notice. The members are plain copies, so a
 * change to one is not carried to the others.
 */
#pragma once

#include "base/Url.h"
#include "base/Uuid.h"
#include "install/PackageArtifactInspection.h"
#include "model/SourceExecutionPlan.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel::test {

// One package update that authenticates on both routes: Zoom 6.0.0 (6.0.0.38000) installed, 6.0.11
// (39959) announced by the Homebrew cask "zoom" with its digest and size, the accepted trust
// profile bound to the plan, and an inspection of the package that proved everything.
struct PackageCase {
    // Already in lower case and without blanks, so a normalized digest can be compared with it
    // directly.
    static constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    static constexpr const char* kTeam = "BJ4HAAB9B3";

    // Used for both the plan and the trust profile, which have to describe the same installed
    // state.
    static InstalledAppFingerprint installed() {
        return {"/Applications/zoom.us.app", "us.zoom.xos", "6.0.0", "6.0.0.38000", std::nullopt, std::string(40, 'a')};
    }

    // Static because it initializes a member, before the constructor's body has run. The
    // designated initializers have to stay in the order in which the plan declares its fields, as
    // the language requires.
    static ArtifactExecutionPlan makePlan() {
        // One address serves the artifact and the source evidence, so both point to the same
        // catalogue.
        const Url catalogue = *Url::parse("https://formulae.brew.sh/api/cask/zoom.json");
        return ArtifactExecutionPlan{
            .identity = ExecutionPlanIdentity{*Uuid::parse("11111111-1111-1111-1111-111111111111"), {std::string(64, 'f')},
                                              *Uuid::parse("22222222-2222-2222-2222-222222222222"), SourceIdentifier::homebrew(),
                                              installed()},
            .artifact = ArtifactCandidate::make("zoom.pkg", Url::parse("https://cdn.zoom.us/prod/zoom.pkg"), ArtifactType::pkg, {}, 4096,
                                                std::string(kDigest), std::nullopt, catalogue),
            .installStrategy = InstallStrategy::pkgInstall,
            .expectedBundleIdentifier = "us.zoom.xos",
            .expectedVersion = NormalizedVersion::make("6.0.11 (39959)"),
            .expectedBuild = "6.0.11.39959",
            .minimumOSRequirement = MinimumOSRequirementEvidence::absent(),
            .sourceEvidence = SourceEvidence::make(SourceIdentifier::homebrew(), "zoom", std::nullopt, catalogue,
                                                   {SourceAuthenticationEvidence::httpsTransport(),
                                                    SourceAuthenticationEvidence::homebrewTransaction("zoom"),
                                                    SourceAuthenticationEvidence::artifactSHA256(kDigest)}),
            .publisherMigrationEnvelope = std::nullopt,
            .packageVerificationAuthorization = PackageVerificationAuthorization::registeredProfile("homebrew.zoom.v1"),
            .verificationRequirements = {},
        };
    }

    Uuid operationID = *Uuid::parse("33333333-3333-3333-3333-333333333333");
    // Initialized before the constructor's body, which reads the identity from it.
    ArtifactExecutionPlan plan = makePlan();
    ApplicationTrustProfile trust;
    PackageArtifactInspection inspection;

    PackageCase() {
        // Copied from the plan instead of written again, so that a new identity in the plan
        // reaches the trust profile too. Changing the plan after construction does not.
        trust.applicationID = plan.identity.appID;
        trust.candidateID = plan.identity.candidateID;
        trust.candidateFingerprint = plan.identity.candidateFingerprint;
        trust.source = plan.identity.source;
        trust.installedFingerprint = installed();
        trust.expectedBundleIdentifier = "us.zoom.xos";
        // The signed identity carries the team that the source-bound route compares with the
        // installer; an ad-hoc identity is refused there.
        trust.installedCodeIdentity = InstalledCodeIdentity::appleSigned(kTeam, "us.zoom.xos", std::nullopt);
        trust.sourceEvidence.usesHTTPSTransport = true;
        trust.sourceEvidence.authentication = {
            AcceptedSourceAuthentication::of(AcceptedSourceAuthentication::Kind::homebrewTransaction, "zoom"),
            AcceptedSourceAuthentication::of(AcceptedSourceAuthentication::Kind::artifactSHA256, kDigest)};

        // Digest and size equal those in the plan, and the source values equal the package's own,
        // as for a package downloaded directly.
        inspection.artifactSHA256 = kDigest;
        inspection.artifactByteCount = 4096;
        inspection.sourceArtifactSHA256 = kDigest;
        inspection.sourceArtifactByteCount = 4096;
        inspection.installerTeamIdentifier = kTeam;
        inspection.hasSecureTimestamp = true;
        inspection.gatekeeperAccepted = true;
        inspection.notarizationAccepted = true;
        inspection.compatibilityAccepted = true;
        inspection.packageIdentifiers = {"us.zoom.pkg.videomeeting"};
        // Every path is the allowed bundle or lies inside it, so the profile's prefix check
        // passes.
        inspection.payloadPaths = {"/Applications/zoom.us.app", "/Applications/zoom.us.app/Contents",
                                   "/Applications/zoom.us.app/Contents/Info.plist"};
        // Set although both routes admit it, so that a profile forbidding scripts refuses this
        // case without any other change.
        inspection.containsInstallScripts = true;
        inspection.targetApplicationBundleIdentifier = "us.zoom.xos";
        inspection.targetApplicationTeamIdentifier = kTeam;
        // The same text as the version in the plan, with the build in brackets; the separate build
        // below is compared on its own.
        inspection.targetApplicationVersion = "6.0.11 (39959)";
        inspection.targetApplicationBuild = "6.0.11.39959";
        inspection.targetApplicationInstallationPath = "/Applications/zoom.us.app";
        inspection.targetApplicationPassedStrictValidation = true;
        // With a digest in the plan, the authenticated digest is the entry that counts: a test
        // removes it alone and is refused, though the checksum and the signature remain.
        inspection.sourceIntegrity = {PackageSourceIntegrityMechanism::installerSignature,
                                      PackageSourceIntegrityMechanism::authenticatedDigest,
                                      PackageSourceIntegrityMechanism::homebrewChecksum};
    }

    // The same update admitted on publisher continuity instead of a profile.
    PackageCase& sourceBound() {
        // Changes nothing but the plan's authorization, so the rest of the case must satisfy both
        // routes. A test that sets its own authorization has to call this first.
        plan.packageVerificationAuthorization = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
        return *this;
    }
};

}  // namespace tandrel::test
