/*
 * Checks how a download address becomes a typed artifact candidate, how lists of candidates are
 * stored as text, and how an update plan built on them gets its automation policy. The first test
 * feeds addresses through fromURL, the second encodes and decodes lists, and the third puts two
 * inferred candidates into a plan, evaluates it and sends it through the keyed record form. The
 * tests share no state beyond the url helper, so they can run in any order.
 */
#include "model/UpdateArtifactCandidate.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "model/AppUpdateInfo.h"
#include "model/UpdatePlan.h"

namespace tandrel {
namespace {

// Dereferences the parse result unchecked, so the text must be an address that Url::parse accepts.
Url url(const char* text) { return *Url::parse(text); }

TEST(UpdateArtifactCandidate, InferenceFromNamesAndUrls) {
    // The type follows the last extension without regard to letter case, and a query is not part
    // of it. A name holding both arm64 and x86_64 is expected to give arm64. Architecture words
    // also count inside longer words, which is why Intelligent.pkg comes out as x86_64.
    const struct {
        const char* address;
        ArtifactArchHint arch;
        ArtifactType type;
        std::optional<std::string> variant;
    } rows[] = {
        {"https://ex.test/MyApp-Universal.dmg", ArtifactArchHint::universal2, ArtifactType::dmg, std::nullopt},
        {"https://ex.test/MyApp-arm64-x86_64.zip", ArtifactArchHint::arm64, ArtifactType::zip, std::nullopt},
        {"https://ex.test/tool-linux-x64.tar.gz", ArtifactArchHint::x86_64, ArtifactType::tar, std::nullopt},
        {"https://ex.test/Intelligent.pkg", ArtifactArchHint::x86_64, ArtifactType::pkg, std::nullopt},
        {"https://ex.test/readme.txt", ArtifactArchHint::unknown, ArtifactType::unknown, std::nullopt},
        {"https://ex.test/App.TBZ2", ArtifactArchHint::unknown, ArtifactType::tar, std::nullopt},
        {"https://ex.test/App.tar.bz2?x=1", ArtifactArchHint::unknown, ArtifactType::tar, std::nullopt},
        {"https://ex.test/download", ArtifactArchHint::unknown, ArtifactType::unknown, std::nullopt},
        {"https://ex.test/App-Beta-apple-silicon.dmg", ArtifactArchHint::arm64, ArtifactType::dmg, "beta"},
    };
    for (const auto& row : rows) {
        const auto candidate = UpdateArtifactCandidate::fromURL(url(row.address));
        EXPECT_EQ(candidate.identifier, row.address);
        EXPECT_EQ(candidate.archHint, row.arch) << row.address;
        EXPECT_EQ(candidate.containerType, row.type) << row.address;
        EXPECT_EQ(candidate.variantHint, row.variant) << row.address;
        // An address alone says nothing about size or digest, so both stay empty after fromURL.
        EXPECT_FALSE(candidate.expectedByteCount || candidate.expectedSHA256);
    }
    EXPECT_EQ(artifactTypeFromExtension("TGZ"), ArtifactType::tar);
    EXPECT_EQ(artifactTypeFromExtension("MPKG"), ArtifactType::pkg);
    // The function takes a single bare extension. The compound tar.gz is therefore unknown here,
    // although an address ending in it is a tar, because its last extension is gz.
    EXPECT_EQ(artifactTypeFromExtension("tar.gz"), ArtifactType::unknown);
    EXPECT_EQ(artifactTypeFromExtension(""), ArtifactType::unknown);
    // Reading a raw value respects letter case, unlike reading an extension, and a miss is nullopt
    // rather than unknown.
    EXPECT_EQ(artifactTypeFromRaw("ZIP"), std::nullopt);
}

TEST(UpdateArtifactCandidate, PayloadListCoding) {
    // An empty list has no text form, yet the text "[]" decodes to an empty list further down, so
    // the two directions are not mirror images here.
    EXPECT_EQ(UpdateArtifactCandidate::encodeList({}), std::nullopt);
    const UpdateArtifactCandidate brew{"brew://firefox", std::nullopt, ArtifactArchHint::unknown, std::nullopt,
                                       ArtifactType::unknown, std::nullopt, std::nullopt};
    // Empty optionals are left out while unknown enum values are written. The comparison is on
    // exact text, so it also fixes the alphabetical key order.
    EXPECT_EQ(UpdateArtifactCandidate::encodeList({brew}),
              R"([{"arch":"unknown","container":"unknown","identifier":"brew://firefox"}])");

    // The empty variant, the count of -1 and the upper-case digest must all survive the round
    // trip, so coding neither validates nor normalises them.
    const UpdateArtifactCandidate full{"a", url("https://ex.test/a.zip"), ArtifactArchHint::arm64, "",
                                       ArtifactType::zip, -1, "ABC"};
    const auto text = UpdateArtifactCandidate::encodeList({full, brew});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(UpdateArtifactCandidate::decodeList(*text), (std::vector<UpdateArtifactCandidate>{full, brew}));

    using List = std::optional<std::vector<UpdateArtifactCandidate>>;
    EXPECT_EQ(UpdateArtifactCandidate::decodeList("[]"), List(std::vector<UpdateArtifactCandidate>{}));
    // An entry with an empty identifier is dropped and the list still decodes. In the next case a
    // JSON number stands where text is expected, and that rejects the whole list.
    EXPECT_EQ(UpdateArtifactCandidate::decodeList(R"([{"identifier":""}])"), List(std::vector<UpdateArtifactCandidate>{}));
    EXPECT_EQ(UpdateArtifactCandidate::decodeList(R"([{"identifier":"a","expectedByteCount":5}])"), std::nullopt);
    EXPECT_EQ(UpdateArtifactCandidate::decodeList(R"({"identifier":"a"})"), std::nullopt);
    EXPECT_EQ(UpdateArtifactCandidate::decodeList("not json"), std::nullopt);

    // Unknown texts degrade; the container falls back to the URL's extension only.
    const auto loose = UpdateArtifactCandidate::decodeList(
        R"([{"identifier":"x","url":"https://ex.test/x.tar.gz","arch":"ARM64","container":"archive",
             "expectedByteCount":"+42","variant":"beta"},
            {"identifier":"y","url":"no url","expectedByteCount":"4.0"}])");
    ASSERT_TRUE(loose.has_value());
    ASSERT_EQ(loose->size(), 2u);
    EXPECT_EQ((*loose)[0].archHint, ArtifactArchHint::unknown);
    EXPECT_EQ((*loose)[0].containerType, ArtifactType::tar);  // from the extension "gz"
    EXPECT_EQ((*loose)[0].expectedByteCount, 42);
    EXPECT_EQ((*loose)[0].variantHint, "beta");
    EXPECT_EQ((*loose)[1].url, std::nullopt);
    EXPECT_EQ((*loose)[1].containerType, ArtifactType::unknown);
    // A count that is not a whole number, such as "4.0", is lost without failing its entry, while
    // "+42" above reads as 42.
    EXPECT_EQ((*loose)[1].expectedByteCount, std::nullopt);
}

TEST(UpdatePlan, KeyedFormsAndAutomationPolicy) {
    UpdatePlan plan;
    plan.source = AppSourceType::sparkle;
    plan.targetVersion = VersionInfo("2.0", std::string("200"));
    plan.candidateArtifacts = {UpdateArtifactCandidate::fromURL(url("https://ex.test/App-arm64.zip")),
                               UpdateArtifactCandidate::fromURL(url("https://ex.test/App-x86_64.zip"))};
    ArchitectureMigrationProposal proposal;
    proposal.selectedArtifact = plan.candidateArtifacts[0];
    plan.selectedArtifact = proposal.selectedArtifact;
    plan.architectureMigrationProposal = proposal;
    plan.selectionReason = proposal.reason;
    plan.isCompatible = true;
    // The plan stores the result, so the artifact and the proposal have to be set before this
    // call.
    plan.automationPolicy = evaluateAutomationPolicy(plan.selectedArtifact, UpdateAction::openWebsite(url("https://e.x/")),
                                                     plan.architectureMigrationProposal);
    EXPECT_EQ(plan.automationPolicy, UpdatePlanAutomationPolicy::userConfirmationRequired);

    const auto text = encodeRecordText(plan, DateEncoding::secondsSince2001);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find("fallbackArtifact"), std::string::npos);
    EXPECT_EQ(decodeRecordText<UpdatePlan>(*text, DateEncoding::secondsSince2001), plan);
    // The text has no selectedArtifact, and the proposal is refused rather than filled with a
    // default.
    EXPECT_FALSE(decodeRecordText<ArchitectureMigrationProposal>(R"({"fromArch":"x86_64","toArch":"arm64","reason":"r"})",
                                                                 DateEncoding::secondsSince2001)
                     .has_value());

    const std::optional<UpdateArtifactCandidate> none;
    EXPECT_EQ(evaluateAutomationPolicy(none, UpdateAction::manualUpdate(), std::nullopt),
              UpdatePlanAutomationPolicy::manualOnly);
    EXPECT_EQ(evaluateAutomationPolicy(none, UpdateAction::appStore(), std::nullopt), UpdatePlanAutomationPolicy::blocked);
    EXPECT_EQ(evaluateAutomationPolicy(plan.selectedArtifact, UpdateAction::runHomebrewCommand("x"), std::nullopt),
              UpdatePlanAutomationPolicy::automaticAllowed);
    // Without an artifact the action decides: opening the Sparkle app is compatible, the App Store
    // action is not.
    EXPECT_TRUE(UpdatePlan::evaluateCompatibility(none, UpdateAction::openSparkleApp()));
    EXPECT_FALSE(UpdatePlan::evaluateCompatibility(none, UpdateAction::appStore()));
}

}  // namespace
}  // namespace tandrel
