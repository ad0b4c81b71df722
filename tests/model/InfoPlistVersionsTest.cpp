/*
 * Checks how the version and build are read from an Info.plist dictionary, including the case
 * where the get-info text replaces a short version that looks like a build number. The two helper
 * predicates behind that choice are also tested alone.
 */
#include "model/InfoPlistVersions.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// Lets each table row spell out its dictionary inline.
PropertyList::Dictionary info(std::initializer_list<std::pair<const char*, PropertyList>> members) {
    PropertyList::Dictionary dictionary;
    for (const auto& [key, value] : members) dictionary.emplace(key, value);
    return dictionary;
}

TEST(InfoPlistVersions, VersionAndBuildWithTheGetInfoReplacement) {
    using P = PropertyList;
    // Texts are kept untrimmed, as " 1.2 " shows. A missing or non-text short version becomes
    // "0.0.0", while a missing or non-text build stays unset. Replacement needs both a build-like
    // short version and a purely numeric get-info text: "1.200101" gives way to "1.2.3" but not to
    // "Version 1.2.3".
    const struct {
        const char* name;
        PropertyList::Dictionary dictionary;
        InfoPlistVersions expected;
    } rows[] = {
        {"plain", info({{"CFBundleShortVersionString", P::string(" 1.2 ")}, {"CFBundleVersion", P::string("45")}}),
         {" 1.2 ", "45"}},
        {"no short version", info({{"CFBundleVersion", P::string("1234")}}), {"0.0.0", "1234"}},
        {"non-text values", info({{"CFBundleShortVersionString", P::integer(3)}, {"CFBundleVersion", P::real(1.5)}}),
         {"0.0.0", std::nullopt}},
        {"get-info replaces a build-like version",
         info({{"CFBundleShortVersionString", P::string("1.200101")}, {"CFBundleGetInfoString", P::string("1.2.3")}}),
         {"1.2.3", std::nullopt}},
        {"get-info with a word stays unused",
         info({{"CFBundleShortVersionString", P::string("1.200101")},
               {"CFBundleGetInfoString", P::string("Version 1.2.3")}}),
         {"1.200101", std::nullopt}},
        {"ordinary version is kept",
         info({{"CFBundleShortVersionString", P::string("5.0")}, {"CFBundleGetInfoString", P::string("1.2.3")}}),
         {"5.0", std::nullopt}},
    };
    for (const auto& row : rows) EXPECT_EQ(readInfoPlistVersions(row.dictionary), row.expected) << row.name;

    EXPECT_TRUE(shortVersionLooksLikeBuildNumber("1.100234"));
    EXPECT_FALSE(shortVersionLooksLikeBuildNumber("2.3.4"));
    // The large part must exceed 100000; the number itself is not enough. The four-part text below
    // fails despite its 100001.
    EXPECT_FALSE(shortVersionLooksLikeBuildNumber("1.100000"));
    EXPECT_FALSE(shortVersionLooksLikeBuildNumber("1.2.3.100001"));
    EXPECT_TRUE(isDottedNumericVersion("10.15.7.1"));
    // Two parts are too few, and text after the number disqualifies it.
    EXPECT_FALSE(isDottedNumericVersion("1.2"));
    EXPECT_FALSE(isDottedNumericVersion("1.2.3 (45)"));
}

}  // namespace
}  // namespace tandrel
