/*
 * Checks how an installation's provider and Homebrew status together decide its group, its sort
 * label and whether Homebrew can adopt it. Each table row builds one installation and puts all
 * three questions to it, so rows where the answers diverge stand out. A second test asks about
 * whole lists and converts raw numbers to groups.
 */
#include "model/OtherSourceGroup.h"

#include <gtest/gtest.h>

#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

AppInstallation installation(std::optional<std::string> provider, HomebrewStatus status) {
    AppInstallation made = test::makeInstallation("1.0", std::nullopt, "com.example.app", "/Applications/App.app",
                                                  std::move(provider));
    made.homebrewStatus = std::move(status);
    return made;
}

TEST(OtherSourceGroups, GroupAdoptabilityAndLabel) {
    const std::vector<HomebrewAdoptionCandidate> two = {{"a", "1", std::nullopt, std::nullopt},
                                                        {"b", "", std::nullopt, std::nullopt}};
    struct Case {
        std::optional<std::string> provider;
        HomebrewStatus status;
        // Group and adoptability are separate answers. The sparkle row lands in adoptableHomebrew
        // yet is not adoptable, and its label names the provider; the custom row leaves that group
        // although its status is eligible. The provider nobody-knows behaves like no provider, and
        // an empty candidate list offers nothing to adopt.
        OtherSourceGroup group;
        bool adoptable;
        std::string label;
    };
    const Case cases[] = {
        {std::nullopt, HomebrewStatus::eligibleForAdoption("x", "1"), OtherSourceGroup::adoptableHomebrew, true,
         "Adoptable via Homebrew"},
        {"nobody-knows", HomebrewStatus::multipleAdoptionCandidates(two), OtherSourceGroup::adoptableHomebrew, true,
         "Adoptable via Homebrew"},
        {std::nullopt, HomebrewStatus::multipleAdoptionCandidates({}), OtherSourceGroup::directVendor, false,
         "Direct Vendor"},
        {std::nullopt, HomebrewStatus::adopted("x"), OtherSourceGroup::directVendor, false, "Direct Vendor"},
        {std::nullopt, HomebrewStatus::notSupported(), OtherSourceGroup::directVendor, false, "Direct Vendor"},
        {std::nullopt, HomebrewStatus::unknown(), OtherSourceGroup::unclassified, false, "Unclassified"},
        {"custom", HomebrewStatus::eligibleForAdoption("x", "1"), OtherSourceGroup::customRule, false, "Custom"},
        {"sparkle", HomebrewStatus::eligibleForAdoption("x", "1"), OtherSourceGroup::adoptableHomebrew, false,
         "Sparkle"},
    };
    for (const Case& c : cases) {
        const AppInstallation made = installation(c.provider, c.status);
        EXPECT_EQ(otherSourceGroup(made), c.group) << c.label;
        EXPECT_EQ(isAdoptableViaHomebrew(made), c.adoptable) << c.label;
        EXPECT_EQ(sourceSortLabel(made), c.label);
    }
    EXPECT_EQ(adoptionCandidates(HomebrewStatus::eligibleForAdoption("x", "2")).front().caskVersion, "2");
    EXPECT_EQ(adoptionCandidates(HomebrewStatus::multipleAdoptionCandidates(two)), two);
}

TEST(OtherSourceGroups, AllAdoptableAndRawValues) {
    AppWithUpdate adoptable;
    adoptable.installation = installation(std::nullopt, HomebrewStatus::eligibleForAdoption("x", "1"));
    AppWithUpdate other;
    other.installation = installation("sparkle", HomebrewStatus::unknown());
    // An empty list does not count as all adoptable, unlike std::all_of over nothing, and one
    // other app in the middle is enough to refuse a list.
    EXPECT_FALSE(allAdoptableViaHomebrew(std::vector<AppWithUpdate>{}));
    EXPECT_TRUE(allAdoptableViaHomebrew({adoptable, adoptable}));
    EXPECT_FALSE(allAdoptableViaHomebrew({adoptable, other, adoptable}));

    EXPECT_EQ(otherSourceGroupFromRaw(2), OtherSourceGroup::customRule);
    // Numbers outside the known range, on either side, give no group instead of an invalid enum
    // value.
    EXPECT_EQ(otherSourceGroupFromRaw(4), std::nullopt);
    EXPECT_EQ(otherSourceGroupFromRaw(-1), std::nullopt);
}

}  // namespace
}  // namespace tandrel
