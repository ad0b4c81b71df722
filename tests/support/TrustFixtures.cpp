/*
 * Builds a trust profile, a plan and an operation subject that agree with each other. The plan
 * starts with an empty identity, because that needs the application and candidate identifiers,
 * which exist only once the constructor body has made the installation and the candidate. The body
 * copies those into the profile, then fills in the plan's identity from the profile.
 */
#include "support/TrustFixtures.h"

#include "support/ModelFixtures.h"

namespace tandrel::test {

namespace {

// Version 2.0 and build 200 repeat what the constructor passes to makeCandidate, so change both
// places together.
ArtifactExecutionPlan zipPlan(SourceIdentifier source) {
    const Url metadata = *Url::parse("https://downloads.example.com/appcast.xml");
    ArtifactCandidate artifact = ArtifactCandidate::make("app-2.0", Url::parse("https://downloads.example.com/app-2.0.zip"),
                                                         ArtifactType::zip, {}, std::nullopt, std::nullopt,
                                                         std::nullopt, metadata);
    SourceEvidence evidence = SourceEvidence::make(source, std::nullopt, std::nullopt, metadata, {});
    return ArtifactExecutionPlan{ExecutionPlanIdentity{}, std::move(artifact), InstallStrategy::replaceApp,
                                 "com.example.fixture", NormalizedVersion::make("2.0"), "200",
                                 MinimumOSRequirementEvidence{}, std::move(evidence), std::nullopt, std::nullopt, {}};
}

}  // namespace

TrustFixture::TrustFixture(const std::filesystem::path& installed, SourceIdentifier source) : plan(zipPlan(source)) {
    operation.installation = makeInstallation("1.0", "100", "com.example.fixture", installed);
    operation.updateInfo = makeCandidate("2.0", "200");
    operationID = Uuid::random();

    InstalledAppFingerprint fingerprint;
    fingerprint.canonicalPath = installed.string();
    fingerprint.bundleIdentifier = "com.example.fixture";
    fingerprint.version = "1.0";
    fingerprint.build = "100";

    profile.applicationID = operation.installation.id;
    profile.candidateID = operation.updateInfo.id;
    // A fixed text, not computed from the candidate, so two fixtures have the same one.
    profile.candidateFingerprint = UpdateCandidateFingerprint{std::string(64, 'c')};
    profile.source = source;
    profile.installedFingerprint = fingerprint;
    profile.expectedBundleIdentifier = "com.example.fixture";
    profile.installedCodeIdentity = InstalledCodeIdentity::appleSigned("ABCDE12345", "com.example.fixture", std::nullopt);

    // Has to follow the profile's assignments above, since it copies their values; moved up, it
    // would hold empty ones.
    plan.identity = ExecutionPlanIdentity{profile.candidateID, profile.candidateFingerprint, profile.applicationID, source,
                                          fingerprint};
}

}  // namespace tandrel::test
