/*
 * Checks the rules under which an update candidate can be turned into a plan. Artifact, App Store,
 * Homebrew and user action plans each have a make function that takes the candidate first and
 * returns a plan or an error with a kind. The builders at the top supply the candidates and
 * artifacts, so a test varies just the combination it examines. Two further tests cover web
 * addresses, where the website check is stricter than the general https check.
 */
#include "model/SourceExecutionPlan.h"

#include <gtest/gtest.h>

#include "model/PlanURLRules.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using K = SourceExecutionPlanValidationError::Kind;
const std::vector<std::string> kStorefronts{"apps.store.test", "itunes.store.test"};

// Dereferences without a check, so the text must parse. Even addresses that the rules are meant to
// refuse have to be well formed enough for that.
Url url(std::string_view text) { return *Url::parse(text); }

// The identifiers are random, so two calls with equal arguments give candidates with different
// ids; a test that compares identities must keep one and reuse it. The default installed path need
// not exist, and the user action test passes a real one instead.
UpdateCandidate candidateWith(SourceIdentifier source, std::vector<ArtifactCandidate> artifacts,
                              std::string installedPath = "/nonexistent/App.app") {
    auto candidate = UpdateCandidate::make(
        Uuid::random(), Uuid::random(), source,
        InstalledAppFingerprint::make(installedPath, "com.example.app", "1.0", std::nullopt, std::nullopt, "ab"),
        NormalizedVersion::make("2.0"), std::nullopt, MinimumOSRequirementEvidence::absent(), std::nullopt,
        std::nullopt, 700'000'000.0, std::nullopt, std::nullopt, std::move(artifacts),
        SourceEvidence::make(source, std::nullopt, std::nullopt, std::nullopt, {}));
    return *candidate;
}

// The identifier is fixed to art, the name under which the tests ask for it. Size and digest stay
// absent unless given, because their presence changes the set of requirements.
ArtifactCandidate artifactOf(ArtifactType kind, std::optional<std::int64_t> size = std::nullopt,
                             std::optional<std::string> digest = std::nullopt) {
    return ArtifactCandidate::make("art", url("https://h.test/a"), kind, {}, size, digest, std::nullopt,
                                   url("https://h.test/feed"));
}

TEST(SourceExecutionPlan, ArtifactKindAgainstStrategy) {
    const auto authorised = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
    struct Row {
        ArtifactType kind;
        InstallStrategy strategy;
        bool authorisation;
        std::optional<K> error;
    };
    // The rows fix which error wins. A strategy such as masUpgrade is reported as unsupported even
    // for a pkg. Next the kind must fit, so tar with pkgInstall is a mismatch although the
    // authorisation is missing too. Only pkg and dmg with pkgInstall get as far as needing an
    // authorisation, and having one does not rescue an unfit pair, as pkg with replaceApp shows.
    const std::vector<Row> rows{
        {ArtifactType::zip, InstallStrategy::replaceApp, false, std::nullopt},
        {ArtifactType::zip, InstallStrategy::mountDmgCopy, false, std::nullopt},
        {ArtifactType::dmg, InstallStrategy::replaceApp, false, std::nullopt},
        {ArtifactType::dmg, InstallStrategy::pkgInstall, true, std::nullopt},
        {ArtifactType::dmg, InstallStrategy::pkgInstall, false, K::packageVerificationProfileRequired},
        {ArtifactType::pkg, InstallStrategy::pkgInstall, true, std::nullopt},
        {ArtifactType::pkg, InstallStrategy::pkgInstall, false, K::packageVerificationProfileRequired},
        {ArtifactType::pkg, InstallStrategy::replaceApp, true, K::artifactStrategyMismatch},
        {ArtifactType::pkg, InstallStrategy::mountDmgCopy, false, K::artifactStrategyMismatch},
        {ArtifactType::zip, InstallStrategy::pkgInstall, true, K::artifactStrategyMismatch},
        {ArtifactType::tar, InstallStrategy::pkgInstall, false, K::artifactStrategyMismatch},
        {ArtifactType::app, InstallStrategy::pkgInstall, true, K::artifactStrategyMismatch},
        {ArtifactType::unknown, InstallStrategy::pkgInstall, true, K::artifactStrategyMismatch},
        {ArtifactType::pkg, InstallStrategy::masUpgrade, false, K::unsupportedArtifactInstallStrategy},
        {ArtifactType::zip, InstallStrategy::brewUpgrade, true, K::unsupportedArtifactInstallStrategy},
        {ArtifactType::zip, InstallStrategy::openApp, false, K::unsupportedArtifactInstallStrategy},
    };
    for (const Row& row : rows) {
        const auto candidate = candidateWith(SourceIdentifier::github(), {artifactOf(row.kind)});
        const auto plan = ArtifactExecutionPlan::make(candidate, "art", row.strategy,
                                                      row.authorisation ? std::optional(authorised) : std::nullopt);
        const std::string label = std::string(rawValue(row.kind)) + "+" + std::string(enumRawValue(row.strategy));
        if (!row.error) {
            ASSERT_TRUE(plan.has_value()) << label;
            // The package profile requirement must appear with pkgInstall and with no other
            // accepted strategy, so a dmg whose app is merely copied does not ask for it.
            EXPECT_EQ(plan->verificationRequirements.contains(ArtifactVerificationRequirement::packageProfile),
                      row.strategy == InstallStrategy::pkgInstall)
                << label;
            continue;
        }
        ASSERT_FALSE(plan.has_value()) << label;
        EXPECT_EQ(plan.error().kind, *row.error) << label;
        if (*row.error == K::artifactStrategyMismatch) {
            EXPECT_EQ(plan.error().artifactKind, row.kind);
            EXPECT_EQ(plan.error().strategy, row.strategy);
        }
    }

    const auto candidate = candidateWith(SourceIdentifier::github(), {artifactOf(ArtifactType::zip)});
    // Identifiers are matched exactly: neither case nor a leading blank is forgiven, and the error
    // returns the text just as it was asked for.
    for (const char* identifier : {"Art", " art", "other"}) {
        const auto plan = ArtifactExecutionPlan::make(candidate, identifier, InstallStrategy::replaceApp, std::nullopt);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().kind, K::artifactNotInCandidate);
        EXPECT_EQ(plan.error().artifactIdentifier, identifier);
    }
}

TEST(SourceExecutionPlan, VerificationRequirementsAndIdentity) {
    using R = ArtifactVerificationRequirement;
    // A zip from github with neither size nor digest gets exactly these seven requirements, which
    // also serve as the base for the second candidate.
    const std::set<R> fixed{R::sourceEvidence, R::minimumOS,    R::architecture,    R::bundleIdentifier,
                            R::codeIdentityContinuity, R::notarization, R::postInstallState};
    const auto github = candidateWith(SourceIdentifier::github(), {artifactOf(ArtifactType::zip)});
    const auto plain = ArtifactExecutionPlan::make(github, "art", InstallStrategy::replaceApp, std::nullopt);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->verificationRequirements, fixed);
    EXPECT_EQ(plain->identity.candidateFingerprint, github.fingerprint());
    EXPECT_EQ(plain->identity.candidateID, github.id);
    EXPECT_EQ(plain->expectedBundleIdentifier, "com.example.app");
    // Making the plan again from the same candidate gives an equal value, so nothing random or
    // time-dependent may enter it.
    EXPECT_EQ(ArtifactExecutionPlan::make(github, "art", InstallStrategy::replaceApp, std::nullopt), plain);

    const auto sparkle = candidateWith(SourceIdentifier::sparkle(), {artifactOf(ArtifactType::zip, 10, "AB")});
    const auto signedPlan = ArtifactExecutionPlan::make(sparkle, "art", InstallStrategy::replaceApp, std::nullopt);
    ASSERT_TRUE(signedPlan.has_value());
    std::set<R> expected = fixed;
    // This candidate differs in its source, a size of 10 and a digest, and three requirements join
    // the seven, ten in all.
    expected.insert({R::sparkleEd25519, R::expectedByteCount, R::sha256});
    EXPECT_EQ(signedPlan->verificationRequirements, expected);

    EXPECT_EQ(enumFromRawValue<UserActionPlanKind>("vendorUpdater"), UserActionPlanKind::vendorUpdater);
    EXPECT_EQ(enumFromRawValue<HomebrewOperation>("upgrade"), std::nullopt);
    EXPECT_EQ(enumFromRawValue<ArtifactVerificationRequirement>("SHA256"), std::nullopt);
}

TEST(SourceExecutionPlan, AppStoreAndHomebrewPlans) {
    const auto store = candidateWith(SourceIdentifier::appStore(), {});
    EXPECT_EQ(AppStoreExecutionPlan::make(store, 497)->productIdentifier, 497u);
    EXPECT_EQ(AppStoreExecutionPlan::make(store, 0).error().kind, K::invalidAppStoreProductIdentifier);
    // The product number is valid here, so the refusal comes from the source alone. The error
    // holds both the expected and the actual one.
    const auto wrong = AppStoreExecutionPlan::make(candidateWith(SourceIdentifier::sparkle(), {}), 497);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, K::unexpectedSource);
    EXPECT_EQ(wrong.error().expected, SourceIdentifier::appStore());
    EXPECT_EQ(wrong.error().actual, SourceIdentifier::sparkle());

    const auto brew = candidateWith(SourceIdentifier::homebrew(), {});
    const auto profile = HomebrewArtifactProfile::applicationBundle();
    // The operation has to be a member of the set that follows it. The cases further down pass an
    // empty set and one that holds another operation, and both are refused.
    const auto plan = HomebrewExecutionPlan::make(brew, HomebrewOperation::upgradeCask,
                                                  {HomebrewOperation::upgradeCask}, "  Foo-Bar@2 \n", profile);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->token, "foo-bar@2");
    // Blanks around a token are trimmed, blanks inside are not, and a token of blanks ends up
    // empty and is refused. A leading dash would read as an option on a command line.
    for (const char* token : {"-foo", "foo bar", "", "  "})
        EXPECT_EQ(HomebrewExecutionPlan::make(brew, HomebrewOperation::upgradeCask, {HomebrewOperation::upgradeCask},
                                              token, profile)
                      .error()
                      .kind,
                  K::invalidHomebrewToken)
            << token;
    EXPECT_EQ(HomebrewExecutionPlan::make(brew, HomebrewOperation::upgradeCask, {}, "foo", profile).error().kind,
              K::invalidHomebrewOperationSet);
    EXPECT_EQ(HomebrewExecutionPlan::make(brew, HomebrewOperation::upgradeCask, {HomebrewOperation::installCask},
                                          "foo", profile)
                  .error()
                  .kind,
              K::invalidHomebrewOperationSet);
    // Two kinds share one text, so code that has to tell them apart must look at the kind.
    EXPECT_EQ(SourceExecutionPlanValidationError(K::invalidHomebrewToken).description(),
              SourceExecutionPlanValidationError(K::invalidHomebrewOperationSet).description());
}

TEST(SourceExecutionPlan, WebsiteCheck) {
    // An empty query or fragment is enough for a refusal: what counts is whether ? or # is
    // present, not whether something follows. Hosts are compared without regard to case and at a
    // dot boundary. eu.itunes.store.test falls under itunes.store.test, while notapps.store.test
    // ends with apps.store.test but has a t before it and not a dot.
    const std::vector<std::pair<const char*, bool>> rows{
        {"https://publisher.test/download", true},
        {"HTTPS://publisher.test:8443/a", true},
        {"https://notapps.store.test/", true},  // ends with the name, no dot boundary
        {"http://publisher.test/", false},
        {"https://publisher.test/?", false},
        {"https://publisher.test/?a=1", false},
        {"https://publisher.test/#", false},
        {"https://me@publisher.test/", false},
        {"https://me:pw@publisher.test/", false},
        {"https://apps.store.test/app/1", false},
        {"https://APPS.Store.TEST/app/1", false},
        {"https://eu.itunes.store.test/x", false},
        {"mailto:me@publisher.test", false},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(validatedWebsiteURL(url(text), kStorefronts), expected) << text;
}

TEST(SourceExecutionPlan, UserActionPlans) {
    // A real bundle directory and a link to it are needed, because the destination is compared
    // with the installed path after links are resolved.
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "App.app");
    std::filesystem::create_directory_symlink(dir.path() / "App.app", dir.path() / "Link.app");
    const auto candidate = candidateWith(SourceIdentifier::github(), {}, (dir.path() / "App.app").string());
    const auto make = [&](const UpdateCandidate& c, UserActionDestination destination) {
        return UserActionPlan::make(c, "update.requiresUserAction.vendorUpdater", UserActionPlanKind::vendorUpdater,
                                    "Update", "Line one\r\nLine two\u2028three", std::string("Open\nApp"),
                                    std::move(destination), kStorefronts);
    };
    // The path goes into the address without percent-encoding, so it works only for directories
    // whose names need none.
    const auto fileURL = [](const std::filesystem::path& path) { return url("file://" + path.string()); };

    const auto plan = make(candidate, UserActionDestination::installedApplication(fileURL(dir.path() / "Link.app")));
    ASSERT_TRUE(plan.has_value());
    // Each break character becomes a space of its own: the carriage return and line feed leave two
    // spaces after "one", and U+2028 leaves one after "two".
    EXPECT_EQ(plan->message, "Line one  Line two three");
    EXPECT_EQ(plan->actionTitle, "Open App");

    // Instructions may come without an address; when there is one, the website rules apply, and
    // help?x fails on its query. An installed application must be a file address that leads to the
    // candidate's own path, so Other/App.app fails in spite of its matching name.
    const std::vector<std::pair<UserActionDestination, std::optional<K>>> rows{
        {UserActionDestination::instructions(), std::nullopt},
        {UserActionDestination::instructions(url("https://publisher.test/help")), std::nullopt},
        {UserActionDestination::instructions(url("https://publisher.test/help?x")), K::unsafeUserActionURL},
        {UserActionDestination::publisherWebsite(url("https://apps.store.test/a")), K::unsafeUserActionURL},
        {UserActionDestination::installedApplication(url("https://publisher.test/App.app")),
         K::installedApplicationPathMismatch},
        {UserActionDestination::installedApplication(fileURL(dir.path() / "Other" / "App.app")),
         K::installedApplicationPathMismatch},
    };
    for (const auto& [destination, error] : rows) {
        const auto result = make(candidate, destination);
        if (error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, *error);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
    // An App Store candidate is refused before the destination is looked at.
    const auto store = candidateWith(SourceIdentifier::appStore(), {});
    // The address is wrong as well, being plain http, so the kind returned tells which check ran
    // first.
    EXPECT_EQ(make(store, UserActionDestination::publisherWebsite(url("http://bad"))).error().kind,
              K::appStoreUserActionForbidden);

    // A web address inside a message is redacted.
    const auto redacted = UserActionPlan::make(candidate, "c", UserActionPlanKind::manualInstallation, "t",
                                               "See https://publisher.test/x?token=1", std::nullopt,
                                               UserActionDestination::instructions(), kStorefronts);
    ASSERT_TRUE(redacted.has_value());
    // Looks for the host name, so hiding just the token in the query would not be enough.
    EXPECT_EQ(redacted->message.find("publisher.test"), std::string::npos) << redacted->message;
}

TEST(SourceExecutionPlan, StrictHttpsTest) {
    // Unlike the website check, this one lets a query through. It still refuses user names,
    // fragments and an address without a host, such as https:/a, and it accepts the scheme in
    // capitals.
    const std::vector<std::pair<const char*, bool>> rows{
        {"HTTPS://h.test/a", true},        {"https://h.test/a?q=1", true}, {"https://h.test:8443/a", true},
        {"http://h.test/a", false},        {"https:/a", false},            {"https://u@h.test/", false},
        {"https://u:p@h.test/", false},    {"https://h.test/a#f", false},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(isStrictHTTPSURL(url(text)), expected) << text;
}

}  // namespace
}  // namespace tandrel
