/*
 * Checks how a download plan is derived from an update, the installed app, the host architecture
 * and the user's overrides, and how the plan is stored as JSON. Small builders below supply those
 * four inputs with fixed values, so results do not depend on the machine that runs the tests.
 * DownloadPlan::make turns them into an address, a container type, an install strategy,
 * verification steps and an expected architecture. requiredArchitecture is also tested directly,
 * with the slices passed in by the caller.
 */
#include "model/DownloadPlan.h"

#include "base/Json.h"
#include <gtest/gtest.h>

namespace tandrel {
namespace {

using Step = ArtifactVerificationStep;
// The order is part of the expectation, because plans compare their steps as a sequence.
const std::vector<Step> kBothSteps = {Step::verifyAppBundle, Step::verifyArchitecture};

// Replaces the real source of overrides with a value held in the test. Left unset, it reports that
// there is no dictionary at all.
struct Overrides final : ArchitectureOverrideReading {
    std::optional<ArchitectureOverrideDictionary> dictionary;
    std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const override { return dictionary; }
};

// Builds the context from given facts, so an Apple silicon or Intel host can be tested on either
// kind of machine.
ArchitectureContext host(std::string machine) {
    return ArchitectureContext::current(HostArchitectureFacts{std::move(machine), false, "14.5.0"});
}

// The bundle identifier set here is the key that the override dictionaries below use; changing one
// without the other would make the overrides miss.
AppInstallation installation(BinarySlices slices, std::string location = "/Applications/App.app") {
    AppInstallation app;
    app.name = "App";
    app.bundleIdentifier = "com.example.app";
    app.currentVersion = "1.0";
    app.installLocation = location;
    // A stored identity: the plan reads its slices and starts no tool.
    app.identity = InstalledAppIdentity{location, app.bundleIdentifier, VersionInfo("1.0", std::nullopt), slices,
                                        "com.example.app", std::nullopt};
    return app;
}

AppUpdateInfo update(std::optional<std::string> provider, std::map<std::string, std::string> payload) {
    AppUpdateInfo info;
    info.latestVersion = "2.0";
    info.providerIdentifier = std::move(provider);
    info.actionPayload = std::move(payload);
    return info;
}

std::string urlText(const DownloadPlan& plan) { return plan.url ? plan.url->absoluteString() : "<none>"; }

TEST(DownloadPlan, StatesContainerStrategyChecksAndArchitecture) {
    const Overrides none;
    const auto arm = host("arm64");
    // The first flag is arm64 and the second x86_64; the Intel-only app further down is {false,
    // true}.
    const BinarySlices universal{true, true};

    // The container is found although the extension is in upper case and a query follows it. The
    // address itself keeps both.
    const DownloadPlan dmg = DownloadPlan::make(
        update("custom", {{"downloadURL", "https://ex.test/App.DMG?x=1"}}), installation(universal), arm, none);
    EXPECT_EQ(urlText(dmg), "https://ex.test/App.DMG?x=1");
    EXPECT_EQ(dmg.expectedContainerType, ArtifactType::dmg);
    EXPECT_EQ(dmg.installStrategy, InstallStrategy::mountDmgCopy);
    EXPECT_EQ(dmg.verificationSteps, kBothSteps);
    EXPECT_EQ(dmg.expectedAppBundleName, "App.app");
    EXPECT_EQ(dmg.expectedArch, CPUArchitecture::arm64);

    // A store update has no address and so an unknown container, yet the provider still selects
    // its own strategy and both checks remain.
    const DownloadPlan store =
        DownloadPlan::make(update("appStore", {{"appStoreID", "497799835"}}), installation(universal), arm, none);
    EXPECT_EQ(store.url, std::nullopt);
    EXPECT_EQ(store.expectedContainerType, ArtifactType::unknown);
    EXPECT_EQ(store.installStrategy, InstallStrategy::masUpgrade);
    EXPECT_EQ(store.verificationSteps, kBothSteps);

    struct Case {
        const char* what;
        std::optional<std::string> provider;
        std::map<std::string, std::string> payload;
        std::string url;
        ArtifactType container;
        InstallStrategy strategy;
        std::vector<Step> steps;
    };
    // For a download the container decides: pkg gives pkgInstall, while zip and even an unknown
    // type give replaceApp. A website or a Sparkle update without an address only opens something,
    // so those plans have no verification steps. Homebrew needs no address, since its token leads
    // to brewUpgrade.
    const Case cases[] = {
        {"package", "custom", {{"downloadURL", "https://ex.test/App.pkg"}}, "https://ex.test/App.pkg",
         ArtifactType::pkg, InstallStrategy::pkgInstall, kBothSteps},
        {"zip", "github", {{"downloadURL", "https://ex.test/App.zip"}}, "https://ex.test/App.zip", ArtifactType::zip,
         InstallStrategy::replaceApp, kBothSteps},
        {"no extension", std::nullopt, {{"downloadURL", "https://ex.test/download"}}, "https://ex.test/download",
         ArtifactType::unknown, InstallStrategy::replaceApp, kBothSteps},
        {"website", "custom", {{"websiteURL", "https://ex.test/app"}}, "https://ex.test/app", ArtifactType::unknown,
         InstallStrategy::openApp, {}},
        {"homebrew command", "homebrew", {{"token", "app"}}, "<none>", ArtifactType::unknown,
         InstallStrategy::brewUpgrade, kBothSteps},
        {"sparkle app", "sparkle", {}, "<none>", ArtifactType::unknown, InstallStrategy::openApp, {}},
    };
    for (const Case& c : cases) {
        const DownloadPlan plan = DownloadPlan::make(update(c.provider, c.payload), installation(universal), arm, none);
        EXPECT_EQ(urlText(plan), c.url) << c.what;
        EXPECT_EQ(plan.expectedContainerType, c.container) << c.what;
        EXPECT_EQ(plan.installStrategy, c.strategy) << c.what;
        EXPECT_EQ(plan.verificationSteps, c.steps) << c.what;
    }

    // Sparkle has no strategy override: the container of the download decides.
    EXPECT_EQ(DownloadPlan::make(update("sparkle", {{"downloadURL", "https://ex.test/App.zip"}}),
                                 installation(universal), arm, none)
                  .installStrategy,
              InstallStrategy::replaceApp);
}

// Three sources compete here: the hint in the file name, the override and the slices already
// installed. App-arm64.zip gives arm64 even with an x86_64 override. App.zip has no hint, so an
// arm64 override decides, and without one the app stays on x86_64. A universal download runs
// native, whatever the override says.
TEST(DownloadPlan, ExpectedArchitectureOfAnIntelOnlyInstallationOnAppleSilicon) {
    const auto arm = host("arm64");
    const AppInstallation intelOnly = installation(BinarySlices{false, true});
    Overrides none;
    Overrides forcedIntel;
    forcedIntel.dictionary = ArchitectureOverrideDictionary{{"com.example.app", "x86_64"}};
    Overrides forcedArm;
    forcedArm.dictionary = ArchitectureOverrideDictionary{{"com.example.app", "arm64"}};

    struct Case {
        const char* what;
        const char* url;
        const Overrides* overrides;
        CPUArchitecture expected;
    };
    const Case cases[] = {
        {"unknown hint keeps Intel", "https://ex.test/App.zip", &none, CPUArchitecture::x86_64},
        {"universal hint runs native", "https://ex.test/App-universal.zip", &none, CPUArchitecture::arm64},
        {"arm64 hint", "https://ex.test/App-arm64.zip", &none, CPUArchitecture::arm64},
        {"override beats the preferred architecture", "https://ex.test/App.zip", &forcedArm, CPUArchitecture::arm64},
        {"hint beats the override", "https://ex.test/App-arm64.zip", &forcedIntel, CPUArchitecture::arm64},
        {"universal ignores the override", "https://ex.test/App-universal.zip", &forcedIntel, CPUArchitecture::arm64},
    };
    for (const Case& c : cases) {
        const DownloadPlan plan =
            DownloadPlan::make(update("custom", {{"downloadURL", c.url}}), intelOnly, arm, *c.overrides);
        EXPECT_EQ(plan.expectedArch, c.expected) << c.what;
    }
}

TEST(DownloadPlan, RequiredArchitecture) {
    const Overrides none;
    Overrides forced;
    forced.dictionary = ArchitectureOverrideDictionary{{"com.example.app", "x86_64"}};
    // The app's own identity carries no slices, so the results below follow from the slices passed
    // as the second argument.
    const AppInstallation app = installation(BinarySlices{});
    const auto arm = host("arm64");
    const auto intel = host("x86_64");

    EXPECT_EQ(requiredArchitecture(app, BinarySlices{false, true}, arm, none), CPUArchitecture::x86_64);
    // Unknown slices and slices with neither architecture both fall back to the host's own
    // architecture.
    EXPECT_EQ(requiredArchitecture(app, std::nullopt, arm, none), CPUArchitecture::arm64);
    EXPECT_EQ(requiredArchitecture(app, BinarySlices{false, false}, arm, none), CPUArchitecture::arm64);
    EXPECT_EQ(requiredArchitecture(app, BinarySlices{true, true}, arm, none), CPUArchitecture::arm64);
    // With both slices present there is a real choice, so the override can move the result from
    // arm64 to x86_64.
    EXPECT_EQ(requiredArchitecture(app, BinarySlices{true, true}, arm, forced), CPUArchitecture::x86_64);
    // An Intel host cannot run arm64 code, so the requirement stays x86_64 although the app has
    // only an arm64 slice.
    EXPECT_EQ(requiredArchitecture(app, BinarySlices{true, false}, intel, none), CPUArchitecture::x86_64);
}

TEST(DownloadPlan, Json) {
    DownloadPlan plan;
    plan.expectedContainerType = ArtifactType::unknown;
    plan.expectedAppBundleName = "App.app";
    plan.expectedArch = CPUArchitecture::arm64;
    plan.installStrategy = InstallStrategy::masUpgrade;
    plan.verificationSteps = kBothSteps;

    // The unset address is left out of the text and not written as null, and the keys appear in
    // alphabetical order.
    const auto text = encodeRecordText(plan, DateEncoding::secondsSince2001);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"expectedAppBundleName":"App.app","expectedArch":"arm64","expectedContainerType":"unknown",)"
              R"("installStrategy":"masUpgrade","verificationSteps":["verifyAppBundle","verifyArchitecture"]})");
    EXPECT_EQ(decodeRecordText<DownloadPlan>(*text, DateEncoding::secondsSince2001), plan);

    // verificationSteps is required, so a stored plan without it fails to load instead of passing
    // as a plan with no checks.
    EXPECT_FALSE(decodeRecordText<DownloadPlan>(R"({"expectedContainerType":"zip","installStrategy":"replaceApp"})",
                                                DateEncoding::secondsSince2001)
                     .has_value());
    // Step names are matched exactly: a capital V is enough to reject the whole plan.
    EXPECT_FALSE(decodeRecordText<DownloadPlan>(
                     R"({"expectedContainerType":"zip","installStrategy":"replaceApp","verificationSteps":["VerifyAppBundle"]})",
                     DateEncoding::secondsSince2001)
                     .has_value());

    // The same two steps in the other order make a different plan.
    DownloadPlan reordered = plan;
    reordered.verificationSteps = {Step::verifyArchitecture, Step::verifyAppBundle};
    EXPECT_NE(reordered, plan);
}

}  // namespace
}  // namespace tandrel
