/*
 * Pins the update candidate and the action attached to it: their JSON forms, the install strategy
 * chosen for an action, and the rules for size, architecture, system version and newness. Much of
 * a candidate's state lives in a payload map of strings, so many checks concern which exact
 * strings count. Architecture plans are written into that map as annotations, and an approval then
 * builds on the annotated candidate; each step returns a new candidate and leaves its input alone.
 */
#include "model/AppUpdateInfo.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "model/UpdatePlan.h"
#include "model/UpdateInfo.h"
#include "model/UpdateActionInstallStrategy.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::makeCandidate;
using test::makeInstallation;

// The date encoding is needed by the call but has no effect here, since no action in these tests
// carries a date.
std::expected<UpdateAction, JsonError> decodeAction(std::string_view text) {
    return decodeRecordText<UpdateAction>(text, DateEncoding::secondsSince2001);
}

TEST(UpdateAction, JsonFormsAndTheSingleCaseKeyRule) {
    // An action is an object whose one key names the case and whose value holds the parameters. An
    // absent appStoreID is left out, which gives an empty object rather than null.
    const struct {
        UpdateAction action;
        const char* json;
        const char* display;
    } rows[] = {
        {UpdateAction::appStore(497799835), R"({"appStore":{"appStoreID":497799835}})", "Update with Tandrel"},
        {UpdateAction::appStore(), R"({"appStore":{}})", "Update with Tandrel"},
        {UpdateAction::openSparkleApp(), R"({"openSparkleApp":{}})", "Update via Sparkle"},
        {UpdateAction::runHomebrewCommand("firefox"), R"({"runHomebrewCommand":{"token":"firefox"}})",
         "Update via Homebrew"},
        {UpdateAction::downloadAndInstall(*Url::parse("https://ex.test/a.dmg")),
         R"({"downloadAndInstall":{"url":"https://ex.test/a.dmg"}})", "Download and Install"},
        {UpdateAction::openWebsite(*Url::parse("https://ex.test/")), R"({"openWebsite":{"url":"https://ex.test/"}})",
         "Open Website"},
        {UpdateAction::manualUpdate(), R"({"manualUpdate":{}})", "Manual Update"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(*encodeRecordText(row.action, DateEncoding::secondsSince2001), row.json);
        // Comparing the expected result with a plain action is false when decoding failed, so a
        // decoding error fails the check instead of reading a missing value.
        EXPECT_EQ(decodeAction(row.json), row.action) << row.json;
        EXPECT_EQ(row.action.displayName(), row.display);
    }
    EXPECT_NE(UpdateAction::appStore(), UpdateAction::appStore(1));
    // A null parameter reads the same as a missing one.
    EXPECT_EQ(decodeAction(R"({"appStore":{"appStoreID":null}})"), UpdateAction::appStore());

    // Only known case keys are counted. The first text has two, the others have none, and each
    // gets the same message. That is also why the extra "note" key further down does no harm.
    for (const char* text : {R"({"appStore":{},"manualUpdate":{}})", R"({"somethingElse":{}})", R"({})"}) {
        const auto decoded = decodeAction(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().description(), "Invalid number of keys found, expected one.");
        EXPECT_EQ(decoded.error().kind, JsonError::Kind::typeMismatch);
    }
    EXPECT_EQ(decodeAction(R"({"manualUpdate":{},"note":{}})"), UpdateAction::manualUpdate());
    // The case key alone is not enough: a required parameter must be present, of the right type
    // and, for a URL, parseable.
    EXPECT_FALSE(decodeAction(R"({"runHomebrewCommand":{}})").has_value());
    EXPECT_FALSE(decodeAction(R"({"openWebsite":{"url":"not a url"}})").has_value());
    EXPECT_FALSE(decodeAction(R"({"openWebsite":{"url":5}})").has_value());
}

// Fills in the optional fields so that a round trip has something to lose in each of them. The
// quarter second in the date is exact in a double, so changing the epoch does not disturb
// equality.
AppUpdateInfo fullCandidate() {
    AppUpdateInfo info = makeCandidate("2.0", "200", "sparkle", {{"downloadSize", "1500"}});
    info.releaseNotes = "Fixes";
    info.releaseNotesURL = Url::parse("https://ex.test/notes");
    info.releaseNotesResult = ReleaseNotesResult{"Fixes", std::nullopt, ReleaseNotesSourceType::sparkle, true, 0.75,
                                                 {"Accepted: feed"}, std::nullopt};
    info.downloadURL = Url::parse("https://ex.test/a.zip");
    info.homepageURL = Url::parse("https://ex.test/");
    info.minimumOSVersion = "13.0";
    info.isPreRelease = true;
    info.stability = UpdateStability::beta;
    info.publishedDate = 1'700'000'000.25;
    return info;
}

TEST(UpdateAction, InstallStrategyByActionAndContainer) {
    const Url url = *Url::parse("https://h.example/a.pkg");
    struct Case {
        UpdateAction action;
        ArtifactType container;
        InstallStrategy expected;
    };
    // The container matters only for downloadAndInstall. There a disk image is mounted, a package
    // is installed, and the rest, unknown included, replaces the app. For the other actions it is
    // ignored: a Homebrew command with a pkg still gives brewUpgrade, and a website with a pkg
    // still gives openApp.
    const Case cases[] = {
        {UpdateAction::downloadAndInstall(url), ArtifactType::dmg, InstallStrategy::mountDmgCopy},
        {UpdateAction::downloadAndInstall(url), ArtifactType::pkg, InstallStrategy::pkgInstall},
        {UpdateAction::downloadAndInstall(url), ArtifactType::zip, InstallStrategy::replaceApp},
        {UpdateAction::downloadAndInstall(url), ArtifactType::tar, InstallStrategy::replaceApp},
        {UpdateAction::downloadAndInstall(url), ArtifactType::app, InstallStrategy::replaceApp},
        {UpdateAction::downloadAndInstall(url), ArtifactType::unknown, InstallStrategy::replaceApp},
        {UpdateAction::runHomebrewCommand("x"), ArtifactType::pkg, InstallStrategy::brewUpgrade},
        {UpdateAction::appStore(42), ArtifactType::pkg, InstallStrategy::openApp},
        {UpdateAction::appStore(), ArtifactType::dmg, InstallStrategy::openApp},
        {UpdateAction::openWebsite(url), ArtifactType::pkg, InstallStrategy::openApp},
        {UpdateAction::openSparkleApp(), ArtifactType::zip, InstallStrategy::openApp},
        {UpdateAction::manualUpdate(), ArtifactType::dmg, InstallStrategy::openApp},
    };
    for (const Case& c : cases)
        EXPECT_EQ(installStrategy(c.action, c.container), c.expected)
            << c.action.displayName() << " " << static_cast<int>(c.container);
}

TEST(AppUpdateInfo, JsonRoundTripAndStrictness) {
    const AppUpdateInfo bare = makeCandidate("1.0");
    const auto bareJson = encodeRecord(bare, DateEncoding::secondsSince1970);
    // The six are the keys that the loop below removes one by one.
    EXPECT_EQ(bareJson.size(), 6u) << bareJson.dump();  // required keys only, payload written though empty
    EXPECT_EQ(bareJson["actionPayload"], nlohmann::json::object());

    for (const auto encoding : {DateEncoding::secondsSince2001, DateEncoding::secondsSince1970}) {
        const auto text = encodeRecordText(fullCandidate(), encoding);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->find("null"), std::string::npos);
        // The candidate is built a second time for the comparison, so this relies on makeCandidate
        // giving the same ids on each call.
        EXPECT_EQ(decodeRecordText<AppUpdateInfo>(*text, encoding), fullCandidate());
    }
    for (const char* key : {"id", "appInstallationId", "latestVersion", "isPreRelease", "stability", "actionPayload"}) {
        auto json = bareJson;
        json.erase(key);
        EXPECT_FALSE(decodeRecord<AppUpdateInfo>(json, DateEncoding::secondsSince1970).has_value()) << key;
    }
    auto unknownStability = bareJson;
    // Stability is matched with its letter case, and an unknown value is an error rather than a
    // default.
    unknownStability["stability"] = "Stable";
    EXPECT_FALSE(decodeRecord<AppUpdateInfo>(unknownStability, DateEncoding::secondsSince1970).has_value());
    auto extra = bareJson;
    // Unknown keys are ignored, so records with additional fields still load.
    extra["somethingNew"] = 1;
    EXPECT_EQ(decodeRecord<AppUpdateInfo>(extra, DateEncoding::secondsSince1970), bare);
}

TEST(AppUpdateInfo, ConversionFromProviderAnswerDerivesStability) {
    UpdateInfo answer;
    // Two random ids differ, so swapping the candidate's id with the installation's id would be
    // noticed.
    answer.id = Uuid::random();
    answer.appId = Uuid::random();
    answer.providerIdentifier = "github";
    answer.latestVersion = "3.0-rc.1";
    answer.isPreRelease = true;
    answer.actionPayload = {{"token", "x"}};
    const auto info = AppUpdateInfo::fromUpdateInfo(answer);
    EXPECT_EQ(info.id, answer.id);
    EXPECT_EQ(info.appInstallationId, answer.appId);
    EXPECT_EQ(info.providerIdentifier, "github");
    // The provider answer is given no stability here; "3.0-rc.1" marked as a pre-release becomes
    // beta.
    EXPECT_EQ(info.stability, UpdateStability::beta);
    EXPECT_EQ(info.actionPayload, answer.actionPayload);
}

TEST(AppUpdateInfo, PayloadReaders) {
    // The whole string must be a positive integer that fits into 64 bits, with a leading plus
    // allowed. Zero gives no size, as do a unit, a leading space and a number above
    // 9223372036854775807.
    const struct {
        const char* value;
        std::optional<std::int64_t> bytes;
    } sizes[] = {{"1500", 1500}, {"+1500", 1500}, {"0", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt},
                 {"12 MB", std::nullopt}, {" 12", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& row : sizes)
        EXPECT_EQ(makeCandidate("1", {}, {}, {{"downloadSize", row.value}}).downloadSizeBytes(), row.bytes) << row.value;

    // Compatible is the default: only the exact text "false" blocks a candidate, so a missing key
    // or "FALSE" does not.
    EXPECT_TRUE(makeCandidate("1").isArchitectureCompatible());
    EXPECT_TRUE(makeCandidate("1", {}, {}, {{"archCompatible", "FALSE"}}).isArchitectureCompatible());
    EXPECT_FALSE(makeCandidate("1", {}, {}, {{"archCompatible", "false"}}).isArchitectureCompatible());

    // Both flags must be exactly "true" to count. "TRUE" is therefore no approval, and the
    // confirmation is still asked for.
    EXPECT_TRUE(makeCandidate("1", {}, {}, {{"archMigrationRequiresConfirmation", "true"},
                                            {"archMigrationApproved", "TRUE"}})
                    .archMigrationNeedsConfirmation());
    EXPECT_FALSE(makeCandidate("1", {}, {}, {{"archMigrationRequiresConfirmation", "true"},
                                             {"archMigrationApproved", "true"}})
                     .archMigrationNeedsConfirmation());
    // The readers give no value for text they do not recognise. "arm64e" is not taken as arm64,
    // and a bad URL is not passed on.
    const auto arch = makeCandidate("1", {}, {}, {{"archMigrationFromArch", "x86_64"}, {"archMigrationToArch", "arm64e"},
                                                  {"archMigrationSelectedURL", "not a url"}});
    EXPECT_EQ(arch.archMigrationFromArch(), CPUArchitecture::x86_64);
    EXPECT_EQ(arch.archMigrationToArch(), std::nullopt);
    EXPECT_EQ(arch.archMigrationSelectedURL(), std::nullopt);
}

// The reason differs with compatibility so that the test can tell whether the annotation copied
// it.
UpdatePlan planWith(bool compatible, std::optional<ArchitectureMigrationProposal> proposal) {
    UpdatePlan plan;
    plan.isCompatible = compatible;
    plan.selectionReason = compatible ? "Selected arm64 artifact for arm64." : "No compatible artifacts for arm64.";
    plan.architectureMigrationProposal = std::move(proposal);
    return plan;
}

// Sets only the artifacts. The direction from x86_64 to arm64, which the test reads later, is not
// set here.
ArchitectureMigrationProposal proposal(bool withFallback) {
    ArchitectureMigrationProposal p;
    p.selectedArtifact = UpdateArtifactCandidate::fromURL(*Url::parse("https://ex.test/App-arm64.zip"));
    if (withFallback) p.fallbackArtifact = UpdateArtifactCandidate::fromURL(*Url::parse("https://ex.test/App-x64.zip"));
    return p;
}

TEST(AppUpdateInfo, ArchitectureAnnotationAndMigrationApproval) {
    // The download address is held twice, in the payload and in the field set on the next line. An
    // approval has to change both, or the two would disagree.
    AppUpdateInfo candidate = makeCandidate("2.0", {}, "sparkle", {{"downloadURL", "https://ex.test/App-x64.zip"}});
    candidate.downloadURL = Url::parse("https://ex.test/App-x64.zip");
    candidate.stability = UpdateStability::experimental;

    const auto incompatible = candidate.annotateArchitectureCompatibility(planWith(false, std::nullopt));
    // The verdict is stored as text, in the form that isArchitectureCompatible reads.
    EXPECT_EQ(incompatible.payloadValue("archCompatible"), "false");
    EXPECT_EQ(incompatible.payloadValue("archIncompatibleReason"), "No compatible artifacts for arm64.");
    EXPECT_EQ(incompatible.stability, UpdateStability::stable);  // re-derived
    EXPECT_EQ(candidate.stability, UpdateStability::experimental);  // the input is unchanged

    // Annotating the incompatible result again shows that old entries are replaced: the verdict
    // flips and the earlier reason is removed.
    const auto proposed = incompatible.annotateArchitectureCompatibility(planWith(true, proposal(true)));
    EXPECT_EQ(proposed.payloadValue("archCompatible"), "true");
    EXPECT_EQ(proposed.payloadValue("archIncompatibleReason"), std::nullopt);
    EXPECT_TRUE(proposed.archMigrationNeedsConfirmation());
    EXPECT_EQ(proposed.archMigrationFromArch(), CPUArchitecture::x86_64);
    EXPECT_EQ(proposed.archMigrationToArch(), CPUArchitecture::arm64);
    EXPECT_EQ(proposed.archMigrationReason(), std::string(ArchitectureMigrationProposal::kReason));

    // Choosing the selected artifact records the approval and moves both copies of the address to
    // the arm64 file.
    const auto approved = proposed.approvingArchMigration(AppUpdateInfo::MigrationChoice::selected);
    EXPECT_FALSE(approved.archMigrationNeedsConfirmation());
    EXPECT_EQ(approved.downloadURL, Url::parse("https://ex.test/App-arm64.zip"));
    EXPECT_EQ(approved.payloadValue("downloadURL"), "https://ex.test/App-arm64.zip");

    // A new annotation keeps the approval while the migration is still proposed...
    const auto again = approved.annotateArchitectureCompatibility(planWith(true, proposal(false)));
    EXPECT_EQ(again.payloadValue("archMigrationApproved"), "true");
    // The first proposal had a fallback and this one has none, so the old address must not linger
    // in the payload.
    EXPECT_EQ(again.payloadValue("archMigrationFallbackURL"), std::nullopt);
    // ...and a plan without a proposal removes all seven migration keys.
    const auto cleared = again.annotateArchitectureCompatibility(planWith(true, std::nullopt));
    for (const char* key : {"archMigrationRequiresConfirmation", "archMigrationFromArch", "archMigrationToArch",
                            "archMigrationSelectedURL", "archMigrationFallbackURL", "archMigrationReason",
                            "archMigrationApproved"})
        EXPECT_EQ(cleared.payloadValue(key), std::nullopt) << key;

    // Choosing a fallback that was never offered changes nothing but the approval.
    const auto noFallback = candidate.annotateArchitectureCompatibility(planWith(true, proposal(false)))
                                .approvingArchMigration(AppUpdateInfo::MigrationChoice::fallback);
    // The approval is recorded, and both copies of the address keep the x64 file because there is
    // no fallback to switch to.
    EXPECT_EQ(noFallback.payloadValue("archMigrationApproved"), "true");
    EXPECT_EQ(noFallback.downloadURL, candidate.downloadURL);
    EXPECT_EQ(noFallback.payloadValue("downloadURL"), "https://ex.test/App-x64.zip");
}

TEST(AppUpdateInfo, MinimumMacOS) {
    using Kind = MinimumOSMetadata::Kind;
    // The text is trimmed and missing parts count as zero, so "14" means 14.0.0.
    EXPECT_EQ(MinimumOSMetadata::parse(" 13.5 "), (MinimumOSMetadata{Kind::valid, "13.5", 13, 5, 0}));
    EXPECT_EQ(MinimumOSMetadata::parse("14"), (MinimumOSMetadata{Kind::valid, "14", 14, 0, 0}));
    EXPECT_EQ(MinimumOSMetadata::parse(std::nullopt).kind, Kind::absent);
    // Malformed text is kept exactly as given, blanks included. A trailing or doubled dot, a
    // fourth part, a number too large and digits outside ASCII are each refused.
    for (const char* text : {"13.", "13..1", "13.5.1.2", "", "  ", "abc", "99999999999999999999", "١٣"})
        EXPECT_EQ(MinimumOSMetadata::parse(text), (MinimumOSMetadata{Kind::malformed, text})) << text;

    // Stands for the running system in the checks below: 14.5.0.
    const OSVersionInfo sonoma{14, 5, 0};
    auto withMinimum = [](std::optional<std::string> minimum) {
        auto candidate = makeCandidate("1");
        candidate.minimumOSVersion = std::move(minimum);
        return candidate;
    };
    // No minimum means no restriction, and an equal version is enough. Parts are compared as
    // numbers from the left: 10.9 passes because 10 is below 14, while 14.5.1 fails on the third
    // part.
    EXPECT_TRUE(withMinimum(std::nullopt).isMinimumOSSatisfied(sonoma));
    EXPECT_TRUE(withMinimum("14.5").isMinimumOSSatisfied(sonoma));
    EXPECT_TRUE(withMinimum("10.9").isMinimumOSSatisfied(sonoma));
    EXPECT_FALSE(withMinimum("14.5.1").isMinimumOSSatisfied(sonoma));
    EXPECT_FALSE(withMinimum("99").isMinimumOSSatisfied(sonoma));
    // A minimum that cannot be parsed counts as not met, unlike an absent one.
    EXPECT_FALSE(withMinimum("x").isMinimumOSSatisfied(sonoma));
}

TEST(AppUpdateInfo, CandidateNewerForHomebrewBuildsAndOthers) {
    // For Homebrew with builds on both sides, a higher version alone is not enough: 1.3 with build
    // 150 loses to 1.2 with build 200. A higher build is not enough either, since 5.0 is refused
    // over 2024.1 although 2 is above 1. With equal versions the builds decide, but only as
    // numbers, so "a" to "b" is no update. For Sparkle the lower version 1.9 stays older despite
    // its higher build.
    const struct {
        const char* installed;
        std::optional<std::string> installedBuild;
        const char* candidate;
        std::optional<std::string> candidateBuild;
        const char* provider;
        bool newer;
    } rows[] = {
        {"1.2.3", "100", "1.2.3", "101", "homebrew", true},
        {"1.2", "200", "1.3", "150", "homebrew", false},
        {"2.0", "1", "2.1-beta", "2", "homebrew", false},
        {"2024.1", "1", "5.0", "2", "homebrew", false},
        {"0.0.0", "5", "1.0", "6", "homebrew", true},
        {"1.2.3", "a", "1.2.3", "b", "homebrew", false},
        {"1.2", std::nullopt, "1.3", std::nullopt, "homebrew", true},  // no build: plain comparison
        {"2.0", "1", "1.9", "2", "sparkle", false},
    };
    for (const auto& row : rows) {
        const auto candidate = makeCandidate(row.candidate, row.candidateBuild, row.provider);
        EXPECT_EQ(candidate.isCandidateVersionNewer(VersionInfo(row.installed, row.installedBuild)), row.newer)
            << row.installed << " -> " << row.candidate;
    }
}

TEST(AppUpdateInfo, DownloadSizeText) {
    // Units are decimal, and the unit is chosen before rounding. One byte below a billion is still
    // counted in megabytes and rounds to 1000 MB, while the full billion switches to gigabytes
    // with one decimal.
    EXPECT_EQ(formatDownloadSize(999'999'999), "1000 MB");
    EXPECT_EQ(formatDownloadSize(1'000'000'000), "1.0 GB");
    // KB is the smallest unit: 999 bytes are 0.999 KB and round to 1.
    EXPECT_EQ(formatDownloadSize(999), "1 KB");
    EXPECT_EQ(formatDownloadSize(0), "0 KB");
    EXPECT_EQ(displayName(UpdateStability::experimental), "Experimental");
}

}  // namespace
}  // namespace tandrel
