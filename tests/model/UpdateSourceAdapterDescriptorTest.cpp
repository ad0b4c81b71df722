/*
 * Pins the static adapter table and the lookup functions that answer from it. The first test walks
 * the rows by index against a literal copy, then asks the lookups the same questions by source
 * type and by identifier, so table and lookups must agree. The second test covers what a lookup
 * answers when the identifier or source type is absent, unlisted or spelled in another case.
 */
#include "model/UpdateSourceAdapterDescriptor.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

namespace Registry = UpdateSourceAdapterRegistry;

// Row order is part of what is checked, and it is not priority order: homebrew with 70 stands
// before googleUpdate with 90. Moving a row fails this test even when its contents stay the same.
TEST(UpdateSourceAdapterRegistry, TableOrderAndPolicies) {
    const auto& rows = Registry::adapterDescriptors();
    // This has to stop the test on failure, because the loop below runs to rows.size() and indexes
    // expected with it; an eighth row would read past the array.
    ASSERT_EQ(rows.size(), 7u);
    const struct {
        AppSourceType type;
        const char* provider;
        std::int64_t priority;
        // An empty value means the source type brings no install strategy of its own.
        std::optional<InstallStrategy> strategy;
        UpdateSourceAdapterActionPolicy action;
        UpdateSourceAvailabilityPolicy availability;
    } expected[] = {
        {AppSourceType::appStore, "appStore", 100, InstallStrategy::masUpgrade, UpdateSourceAdapterActionPolicy::appStore,
         UpdateSourceAvailabilityPolicy::appStoreHintOrVersionAndBuild},
        {AppSourceType::sparkle, "sparkle", 90, std::nullopt, UpdateSourceAdapterActionPolicy::sparkle,
         UpdateSourceAvailabilityPolicy::versionAndBuild},
        {AppSourceType::homebrew, "homebrew", 70, InstallStrategy::brewUpgrade, UpdateSourceAdapterActionPolicy::homebrew,
         UpdateSourceAvailabilityPolicy::homebrewCaskRevisionAware},
        {AppSourceType::googleUpdate, "googleUpdate", 90, std::nullopt,
         UpdateSourceAdapterActionPolicy::downloadableOrWebsite, UpdateSourceAvailabilityPolicy::versionAndBuild},
        {AppSourceType::custom, "custom", 80, std::nullopt, UpdateSourceAdapterActionPolicy::downloadableOrWebsite,
         UpdateSourceAvailabilityPolicy::versionAndBuild},
        {AppSourceType::github, "github", 85, std::nullopt, UpdateSourceAdapterActionPolicy::downloadableOrWebsite,
         UpdateSourceAvailabilityPolicy::versionAndBuild},
        {AppSourceType::unknown, "unknownFallback", 0, std::nullopt,
         UpdateSourceAdapterActionPolicy::downloadableOrWebsite, UpdateSourceAvailabilityPolicy::versionAndBuild},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].provider);
        EXPECT_EQ(rows[i].sourceType, expected[i].type);
        EXPECT_EQ(rows[i].providerIdentifier, expected[i].provider);
        EXPECT_EQ(rows[i].selectionPriority, expected[i].priority);
        EXPECT_EQ(rows[i].installStrategyOverride, expected[i].strategy);
        EXPECT_EQ(Registry::installStrategyOverride(expected[i].type), expected[i].strategy);
        EXPECT_EQ(rows[i].actionPolicy, expected[i].action);
        EXPECT_EQ(rows[i].availabilityPolicy, expected[i].availability);
        // The fallback passed here is custom, so a missed lookup shows up as a wrong type in every
        // row but the custom one.
        EXPECT_EQ(Registry::sourceType(std::string(expected[i].provider), AppSourceType::custom), expected[i].type);
        // The mapping is not symmetric for the last row: the text "unknownFallback" resolves to
        // unknown, but unknown hands out no identifier.
        EXPECT_EQ(Registry::assignedProviderIdentifier(expected[i].type),
                  expected[i].type == AppSourceType::unknown ? std::nullopt
                                                             : std::optional<std::string>(expected[i].provider));
    }
    // Index 6 is the fallback row, which is why the table has to keep it last.
    EXPECT_EQ(rows[6].capabilities,
              (std::set{UpdateSourceAdapterCapability::provider, UpdateSourceAdapterCapability::fallback}));
    EXPECT_EQ(Registry::descriptors(), rows);
    EXPECT_TRUE(Registry::skipsPostUpdateVerification(AppSourceType::appStore));
    EXPECT_EQ(Registry::autoInstallPolicy(AppSourceType::homebrew),
              UpdateSourceAutoInstallPolicy::cellarAppUsesFormulaAutoUpgradeToggle);
    EXPECT_EQ(Registry::unchangedVersionPolicy(AppSourceType::appStore), UpdateSourceUnchangedVersionPolicy::neverSuppress);
    EXPECT_TRUE(Registry::reconcilesHomebrewCaskState(AppSourceType::homebrew));
    EXPECT_TRUE(Registry::learnsCaskRevisionPattern(AppSourceType::homebrew));
}

TEST(UpdateSourceAdapterRegistry, LookupFallbacks) {
    // An absent identifier gives unknown and ignores the fallback argument. The fallback counts
    // when there is a text that the table does not list, as in the next line.
    EXPECT_EQ(Registry::sourceType(std::nullopt, AppSourceType::custom), AppSourceType::unknown);
    EXPECT_EQ(Registry::sourceType("AppStore", AppSourceType::custom), AppSourceType::custom);
    EXPECT_EQ(Registry::sourceType("app_store", AppSourceType::unknown), AppSourceType::unknown);
    EXPECT_EQ(Registry::sourceType("unknownFallback", AppSourceType::custom), AppSourceType::unknown);
    // An unlisted identifier ends at the same action policy as the table's fallback row.
    EXPECT_EQ(Registry::actionPolicy(std::optional<std::string>("nope")),
              UpdateSourceAdapterActionPolicy::downloadableOrWebsite);
    EXPECT_EQ(Registry::actionPolicy(std::optional<std::string>("homebrew")), UpdateSourceAdapterActionPolicy::homebrew);
    EXPECT_EQ(Registry::unchangedVersionPolicy(std::nullopt),
              UpdateSourceUnchangedVersionPolicy::suppressAfterInstallerSuccess);
    EXPECT_FALSE(Registry::reconcilesHomebrewCaskState(std::nullopt));
    EXPECT_FALSE(Registry::learnsCaskRevisionPattern(std::nullopt));
    // Raw values match by exact case, so a capital P is enough to get no strategy.
    EXPECT_EQ(installStrategyFromRaw("pkgInstall"), InstallStrategy::pkgInstall);
    EXPECT_EQ(installStrategyFromRaw("PkgInstall"), std::nullopt);
}

}  // namespace
}  // namespace tandrel
