/*
 * Checks how a provider identifier and a string payload become an update action, how an action is
 * written back into a payload, and how artifact candidates are collected. The provider selects a
 * policy, the policy decides which payload keys count and in what order, and candidates come from
 * the payload first and from the resulting action otherwise. The last test covers the Homebrew
 * vendor updater rules, which can turn a Homebrew update into a manual one.
 */
#include "model/UpdateSourceAdapterRegistry.h"

#include <gtest/gtest.h>

#include "model/HomebrewVendorUpdatePolicy.h"

namespace tandrel {
namespace {

namespace Registry = UpdateSourceAdapterRegistry;

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
Url url(std::string_view text) { return *Url::parse(text); }

// Builds an update that differs between tests only in provider and payload; the version is fixed
// because the candidate tests do not look at it.
AppUpdateInfo update(std::optional<std::string> provider, ActionPayload payload) {
    AppUpdateInfo info;
    info.latestVersion = "2.0";
    info.providerIdentifier = std::move(provider);
    info.actionPayload = std::move(payload);
    return info;
}

// Goes through the policies with usable, malformed and competing payload values. A malformed value
// is treated as if it were missing, so the policy moves on to its next choice.
TEST(UpdateSourceAdapterRegistry, ActionsFollowTheSourcePolicy) {
    struct Case {
        const char* what;
        std::optional<std::string> provider;
        ActionPayload payload;
        UpdateAction expected;
    };
    // The store identifier must parse in full as a signed 64-bit number. "+42" and "-7" pass, "
    // 42" and "42a" do not, and 9223372036854775808, one above the maximum, gives an action
    // without identifier, not a clamped one. For homebrew the order is maintenance flag, vendor
    // updater, download or website, then token; an empty token or "unknown" leaves a manual
    // update.
    const Case cases[] = {
        {"store without identifier", "appStore", {}, UpdateAction::appStore()},
        {"store with a plus sign", "appStore", {{"appStoreID", "+42"}}, UpdateAction::appStore(42)},
        {"store with a minus sign", "appStore", {{"appStoreID", "-7"}}, UpdateAction::appStore(-7)},
        {"store with a leading space", "appStore", {{"appStoreID", " 42"}}, UpdateAction::appStore()},
        {"store with a trailing letter", "appStore", {{"appStoreID", "42a"}}, UpdateAction::appStore()},
        {"store beyond 64 bits", "appStore", {{"appStoreID", "9223372036854775808"}}, UpdateAction::appStore()},
        {"sparkle without download", "sparkle", {}, UpdateAction::openSparkleApp()},
        {"sparkle with download", "sparkle", {{"downloadURL", "https://e.test/a.zip"}},
         UpdateAction::downloadAndInstall(url("https://e.test/a.zip"))},
        {"sparkle with a broken download", "sparkle", {{"downloadURL", "a.zip"}}, UpdateAction::openSparkleApp()},
        {"homebrew unknown token", "homebrew", {{"token", "unknown"}}, UpdateAction::manualUpdate()},
        {"homebrew empty token", "homebrew", {{"token", ""}}, UpdateAction::manualUpdate()},
        {"homebrew token", "homebrew", {{"token", "Foo"}}, UpdateAction::runHomebrewCommand("Foo")},
        {"homebrew maintenance wins over a download", "homebrew",
         {{"tableauMaintenance", "true"}, {"downloadURL", "https://e.test/a.dmg"}}, UpdateAction::manualUpdate()},
        {"homebrew maintenance in capitals does not count", "homebrew",
         {{"tableauMaintenance", "TRUE"}, {"downloadURL", "https://e.test/a.dmg"}},
         UpdateAction::downloadAndInstall(url("https://e.test/a.dmg"))},
        {"homebrew vendor updater", "homebrew", {{"token", "homebrew/cask/EA"}}, UpdateAction::manualUpdate()},
        {"homebrew download before token", "homebrew", {{"token", "foo"}, {"downloadURL", "https://e.test/a.dmg"}},
         UpdateAction::downloadAndInstall(url("https://e.test/a.dmg"))},
        {"homebrew website before token", "homebrew", {{"token", "foo"}, {"websiteURL", "https://e.test/"}},
         UpdateAction::openWebsite(url("https://e.test/"))},
        {"no provider, download", std::nullopt, {{"downloadURL", "https://e.test/a.pkg"}},
         UpdateAction::downloadAndInstall(url("https://e.test/a.pkg"))},
        {"unlisted provider, broken download then website", "somewhere",
         {{"downloadURL", "not a url"}, {"websiteURL", "https://e.test/"}},
         UpdateAction::openWebsite(url("https://e.test/"))},
        {"custom with nothing usable", "custom", {{"token", "foo"}}, UpdateAction::manualUpdate()},
    };
    // The case text is streamed because the provider and payload alone would not tell which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(Registry::updateAction(c.provider, c.payload), c.expected) << c.what;
}

// Writes an action into a payload and reads it back, then checks actions that do not belong to the
// policy and the merging of discovered metadata.
TEST(UpdateSourceAdapterRegistry, PayloadsRoundTripUnderTheirPolicy) {
    using Policy = UpdateSourceAdapterActionPolicy;
    const std::pair<UpdateAction, std::optional<std::string>> roundTrips[] = {
        {UpdateAction::appStore(123), "appStore"},
        {UpdateAction::appStore(), "appStore"},
        {UpdateAction::runHomebrewCommand("foo"), "homebrew"},
        {UpdateAction::downloadAndInstall(url("https://e.test/a.zip")), "custom"},
        {UpdateAction::openWebsite(url("https://e.test/")), "github"},
        {UpdateAction::openSparkleApp(), "sparkle"},
        {UpdateAction::manualUpdate(), "custom"},
    };
    // The same provider supplies the policy for writing and for reading. With different policies
    // on the two sides the action could change, since the policy decides which keys are used.
    for (const auto& [action, provider] : roundTrips)
        EXPECT_EQ(Registry::updateAction(provider, Registry::actionPayload(action, Registry::actionPolicy(provider))),
                  action)
            << action.displayName();

    // A Homebrew command has no place under the store policy, so nothing is written. A website
    // address, checked next, is still kept there.
    EXPECT_TRUE(Registry::actionPayload(UpdateAction::runHomebrewCommand("foo"), Policy::appStore).empty());
    EXPECT_EQ(Registry::actionPayload(UpdateAction::openWebsite(url("https://e.test/")), Policy::appStore),
              (ActionPayload{{"websiteURL", "https://e.test/"}}));

    // The action and the extra payload both supply downloadURL. The extra payload wins, so b.zip
    // replaces a.zip, and its unrelated githubRepository key is carried along.
    const auto [provider, payload] = Registry::discoveredSourceMetadata(
        AppSourceType::github, UpdateAction::downloadAndInstall(url("https://e.test/a.zip")),
        {{"downloadURL", "https://e.test/b.zip"}, {"githubRepository", "o/r"}});
    EXPECT_EQ(provider, "github");
    EXPECT_EQ(payload, (ActionPayload{{"downloadURL", "https://e.test/b.zip"}, {"githubRepository", "o/r"}}));
}

std::vector<std::string> identifiers(const std::optional<std::vector<UpdateArtifactCandidate>>& candidates) {
    std::vector<std::string> out;
    if (!candidates) return {"<none>"};
    for (const auto& candidate : *candidates) out.push_back(candidate.identifier);
    return out;
}

TEST(UpdateSourceAdapterRegistry, ArtifactCandidatesFromThePayload) {
    // Four enclosures of which two survive: the second is a delta and the third has no address, so
    // the first and the fourth remain, in their original order.
    const std::string enclosures =
        R"([{"url":"https://e.test/App-beta-arm64.zip","arch":"Apple ARM"},)"
        R"({"url":"https://e.test/App.zip","delta":"true"},)"
        R"({"arch":"x86_64"},)"
        R"({"url":"https://e.test/App-universal.dmg"}])";
    // An empty artifactCandidates list does not end the search; the enclosures are consulted after
    // it.
    const auto sparkle = Registry::artifactCandidates(
        update("sparkle", {{"artifactCandidates", "[]"}, {"sparkleEnclosures", enclosures}}));
    EXPECT_EQ(identifiers(sparkle),
              (std::vector<std::string>{"https://e.test/App-beta-arm64.zip", "https://e.test/App-universal.dmg"}));
    ASSERT_TRUE(sparkle.has_value());
    // "Apple ARM" is free text and has to be recognised as arm64; the variant hint "beta" can only
    // come from the file name.
    EXPECT_EQ((*sparkle)[0].archHint, ArtifactArchHint::arm64);
    EXPECT_EQ((*sparkle)[0].variantHint, "beta");
    EXPECT_EQ((*sparkle)[0].containerType, ArtifactType::zip);
    EXPECT_EQ((*sparkle)[1].archHint, ArtifactArchHint::universal2);  // from the file name
    EXPECT_EQ((*sparkle)[1].containerType, ArtifactType::dmg);

    // The same enclosures under another provider are ignored, so sparkleEnclosures counts for the
    // sparkle source alone among the two tried here.
    EXPECT_EQ(identifiers(Registry::artifactCandidates(update("github", {{"sparkleEnclosures", enclosures}}))),
              (std::vector<std::string>{"<none>"}));
    // When filtering leaves nothing, the answer is an absent list, not an empty one, which lets a
    // caller go on to another source of candidates.
    EXPECT_EQ(identifiers(Registry::sparkleEnclosureCandidates(R"([{"url":"https://e.test/a.zip","delta":"true"}])")),
              (std::vector<std::string>{"<none>"}));
    // A numeric length in the second entry rejects the whole list, including the good first entry.
    // That is stricter than a missing address, which drops just its own entry.
    EXPECT_EQ(identifiers(Registry::sparkleEnclosureCandidates(
                  R"([{"url":"https://e.test/a.zip"},{"url":"https://e.test/b.zip","length":5}])")),
              (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(identifiers(Registry::sparkleEnclosureCandidates("not json")), (std::vector<std::string>{"<none>"}));
    EXPECT_EQ(identifiers(Registry::sparkleEnclosureCandidates(std::nullopt)), (std::vector<std::string>{"<none>"}));

    // Paired by index with the expected values below. Case is ignored, ARMv7 counts as arm64, and
    // x64 is not recognised although amd64 is.
    const std::optional<std::string> hints[] = {std::nullopt, "", "Universal", "ARMv7", "x86_64", "x64", "amd64"};
    const std::optional<ArtifactArchHint> expected[] = {
        std::nullopt, std::nullopt, ArtifactArchHint::universal2, ArtifactArchHint::arm64, ArtifactArchHint::x86_64,
        std::nullopt, ArtifactArchHint::x86_64};
    for (std::size_t i = 0; i < std::size(hints); ++i)
        EXPECT_EQ(artifactArchitectureHint(hints[i]), expected[i]) << hints[i].value_or("<none>");
}

// Without candidates in the payload, the list is derived from the update's action and then from
// its own download address.
TEST(UpdateSourceAdapterRegistry, CandidatesOfAnUpdateFallBackToItsAction) {
    AppInstallation installation;
    installation.bundleIdentifier = "com.example.app";

    EXPECT_EQ(identifiers(updateArtifactCandidates(installation, update("homebrew", {{"artifactCandidates", "[]"},
                                                                                     {"token", "foo"}}))),
              (std::vector<std::string>{"brew://foo"}));
    // The query part stays in the identifier, so addresses that differ only there remain different
    // candidates.
    EXPECT_EQ(identifiers(updateArtifactCandidates(
                  installation, update("custom", {{"downloadURL", "https://e.test/Foo-arm64.dmg?x=1"}}))),
              (std::vector<std::string>{"https://e.test/Foo-arm64.dmg?x=1"}));
    AppUpdateInfo website = update("custom", {{"websiteURL", "https://e.test/"}});
    EXPECT_TRUE(updateArtifactCandidates(installation, website).empty());
    // The payload still leads to a website action, which yields no candidate, so this one must
    // come from the downloadURL field of the update itself.
    website.downloadURL = url("https://e.test/Foo.zip");
    EXPECT_EQ(identifiers(updateArtifactCandidates(installation, website)),
              (std::vector<std::string>{"https://e.test/Foo.zip"}));
}

// Covers the token lookup, whose second argument can switch a rule off, and the classification of
// whole payloads.
TEST(HomebrewVendorUpdatePolicy, VendorUpdaterRules) {
    // The token is reduced to its last path part and compared without case, so "homebrew/cask/ea"
    // and "EA" find the same rule.
    EXPECT_TRUE(HomebrewVendorUpdatePolicy::lookup("homebrew/cask/ea", false).has_value());
    EXPECT_TRUE(HomebrewVendorUpdatePolicy::lookup("EA", false).has_value());
    // With true the rule for ea no longer applies, while the one for logi-options+ below still
    // does. The flag's effect therefore depends on the rule.
    EXPECT_FALSE(HomebrewVendorUpdatePolicy::lookup("ea", true).has_value());
    EXPECT_EQ(HomebrewVendorUpdatePolicy::lookup("logi-options+", true)->bundleIdentifier, "com.logi.optionsplus");
    // Nothing is left after the last slash, so this behaves like a missing token.
    EXPECT_FALSE(HomebrewVendorUpdatePolicy::lookup("/", false).has_value());
    EXPECT_FALSE(HomebrewVendorUpdatePolicy::lookup(std::nullopt, false).has_value());
    // The instructions use the typographic apostrophe U+2019; a plain ASCII one would not be
    // found.
    EXPECT_NE(HomebrewVendorUpdatePolicy::lookup("ea", false)->instructions.find("EA\u2019s updater"),
              std::string::npos);

    // The two lists differ only in the scheme of the address. For a cask that installs a package,
    // the http one gives a vendor result and the https one gives none.
    const std::string httpPkg = R"([{"identifier":"p","url":"http://e.test/EA.pkg","container":"pkg"}])";
    const std::string httpsPkg = R"([{"identifier":"p","url":"https://e.test/EA.pkg","container":"pkg"}])";
    EXPECT_TRUE(classifyHomebrewUpdate({{"token", "ea"}, {"homebrewInstallsPackage", "true"},
                                        {"artifactCandidates", httpPkg}})
                    .has_value());
    EXPECT_FALSE(classifyHomebrewUpdate({{"token", "ea"}, {"homebrewInstallsPackage", "true"},
                                         {"artifactCandidates", httpsPkg}})
                     .has_value());
}

}  // namespace
}  // namespace tandrel
