/*
 * Follows a package verification profile from raw values to a registry entry. Validation is the
 * gate: it normalises its inputs, stops at the first failing check and returns either a profile or
 * an error with a kind. Decoding from JSON goes through the same gate, and the registry test fills
 * its registry with profiles that have passed it. The tests start from one valid set of raw values
 * and change only the part they examine.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/Json.h"
#include "model/PackageVerification.h"

namespace tandrel {
namespace {

using Kind = PackageProfileValidationError::Kind;

// The raw values of one profile, changed one at a time by the table below.
struct Raw {
    // These defaults must pass validation as a whole. The rows below alter one or two of them and
    // rely on the rest, so a default that stopped passing would make rows fail for the wrong
    // reason.
    std::int64_t schemaVersion = 1;
    std::string identifier = "homebrew.zoom.v1";
    std::set<SourceIdentifier> sources{SourceIdentifier::homebrew()};
    std::string target = "us.zoom.xos";
    std::set<std::string> teams{"BJ4HAAB9B3"};
    std::set<std::string> packages{"us.zoom.pkg.videomeeting"};
    std::set<std::string> prefixes{"/Applications/zoom.us.app"};
    PackageScriptPolicy policy = PackageScriptPolicy::expectedInstallerSignature;
    // Has to name the same bundle identifier as target, so a test that moves target to another
    // valid identifier must change this too.
    PackagePostconditionDefinition postcondition = PackagePostconditionDefinition::make("us.zoom.xos", {"us.zoom.pkg.videomeeting"});

    auto validate() const {
        return PackageVerificationProfile::validate(schemaVersion, identifier, sources, target, teams, packages, prefixes, policy,
                                                    postcondition);
    }
};

TEST(PackageVerificationProfileTest, ValidationRefusesWithTheFirstFailingCheck) {
    struct Case {
        const char* what;
        std::function<void(Raw&)> change;
        std::optional<Kind> expected;  // none: accepted
    };
    // The row with a bad identifier and no source fixes the order: both are wrong, and the
    // identifier is reported. The us.zoom_xos row does the same for the bundle identifier, since
    // the untouched postcondition no longer matches it either. The identifier limit is hit on both
    // sides, 128 accepted and 129 refused. /Applications/.. looks deeper than the root but
    // normalises to /, so it is refused like / itself.
    const std::vector<Case> cases = {
        {"schema 2", [](Raw& r) { r.schemaVersion = 2; }, Kind::unsupportedSchemaVersion},
        {"identifier of 2", [](Raw& r) { r.identifier = "ab"; }, Kind::invalidIdentifier},
        {"identifier of 128", [](Raw& r) { r.identifier = std::string(128, 'a'); }, std::nullopt},
        {"identifier of 129", [](Raw& r) { r.identifier = std::string(129, 'a'); }, Kind::invalidIdentifier},
        {"upper-case identifier", [](Raw& r) { r.identifier = "homebrew.Zoom.v1"; }, Kind::invalidIdentifier},
        {"bad identifier and no source", [](Raw& r) { r.identifier = "X"; r.sources.clear(); }, Kind::invalidIdentifier},
        {"no source", [](Raw& r) { r.sources.clear(); }, Kind::sourceMissing},
        {"blank source", [](Raw& r) { r.sources = {SourceIdentifier::make("   ")}; }, Kind::sourceMissing},
        {"underscore in the bundle identifier", [](Raw& r) { r.target = "us.zoom_xos"; }, Kind::invalidBundleIdentifier},
        {"no team", [](Raw& r) { r.teams.clear(); }, Kind::invalidInstallerTeamIdentifier},
        {"team of 3", [](Raw& r) { r.teams = {"ABC"}; }, Kind::invalidInstallerTeamIdentifier},
        {"team of 11", [](Raw& r) { r.teams = {"ABCDE123456"}; }, Kind::invalidInstallerTeamIdentifier},
        {"no package", [](Raw& r) { r.packages.clear(); }, Kind::packageRelationshipMissing},
        {"package of 1", [](Raw& r) { r.packages = {"a"}; }, Kind::invalidPackageIdentifier},
        {"underscore in a package", [](Raw& r) { r.packages = {"com.microsoft.package.Microsoft_Excel.app"}; }, std::nullopt},
        {"no prefix", [](Raw& r) { r.prefixes.clear(); }, Kind::payloadBoundaryMissing},
        {"relative prefix", [](Raw& r) { r.prefixes = {"Applications/zoom.us.app"}; }, Kind::invalidPayloadBoundary},
        {"root prefix", [](Raw& r) { r.prefixes = {"/"}; }, Kind::invalidPayloadBoundary},
        {"prefix climbing to the root", [](Raw& r) { r.prefixes = {"/Applications/.."}; }, Kind::invalidPayloadBoundary},
        {"postcondition in another case",
         [](Raw& r) { r.postcondition = PackagePostconditionDefinition::make("us.zoom.XOS", {}); }, Kind::postconditionMissing},
        {"postcondition without receipts", [](Raw& r) { r.postcondition = PackagePostconditionDefinition::make("us.zoom.xos", {}); },
         std::nullopt},
    };
    for (const Case& item : cases) {
        Raw raw;
        item.change(raw);
        const auto result = raw.validate();
        if (!item.expected) {
            EXPECT_TRUE(result.has_value()) << item.what;
            // The result holds a profile here, so there is no error to read and the checks below
            // must be skipped.
            continue;
        }
        ASSERT_FALSE(result.has_value()) << item.what;
        EXPECT_EQ(result.error().kind, *item.expected) << item.what;
    }
    Raw two;
    two.schemaVersion = 2;
    // The error carries the offending schema number beside its kind, which the table, comparing
    // kinds alone, does not cover.
    EXPECT_EQ(two.validate().error(), (PackageProfileValidationError{Kind::unsupportedSchemaVersion, 2}));
    EXPECT_EQ(two.validate().error().description(), "The package profile uses an unsupported schema version.");
}

TEST(PackageVerificationProfileTest, ValidationNormalisesOnlyWhatItMay) {
    Raw raw;
    raw.identifier = " homebrew.zoom.v1\n";
    raw.target = "\tus.zoom.xos ";
    // Both spellings become BJ4HAAB9B3 after trimming and upper-casing, so the set shrinks to one
    // member. The profile identifier is only trimmed; capitals in it are refused.
    raw.teams = {" bj4haab9b3", "BJ4HAAB9B3"};
    raw.packages = {" us.zoom.pkg.videomeeting "};
    // In the second prefix the dot goes, Foo cancels against .. and the trailing slash is dropped,
    // which gives /Library/Bar.
    raw.prefixes = {"/Applications/zoom.us.app/", "/Library/./Foo/../Bar/"};
    const auto profile = raw.validate();
    ASSERT_TRUE(profile) << profile.error().description();
    EXPECT_EQ(profile->identifier, "homebrew.zoom.v1");
    EXPECT_EQ(profile->targetBundleIdentifier, "us.zoom.xos");
    EXPECT_EQ(profile->expectedInstallerTeamIdentifiers, (std::set<std::string>{"BJ4HAAB9B3"}));
    EXPECT_EQ(profile->allowedPackageIdentifiers, (std::set<std::string>{"us.zoom.pkg.videomeeting"}));
    EXPECT_EQ(profile->allowedPayloadPathPrefixes, (std::set<std::string>{"/Applications/zoom.us.app", "/Library/Bar"}));
    // A receipt that is blank after trimming is dropped: three entries go in and two come out.
    EXPECT_EQ(PackagePostconditionDefinition::make(" a.b.c ", {" r1 ", "  ", "r2"}).requiredReceiptIdentifiers,
              (std::set<std::string>{"r1", "r2"}));
}

TEST(PackageVerificationProfileTest, JsonRoundTripsAndDecodingValidates) {
    Raw raw;
    raw.policy = PackageScriptPolicy::forbidden;
    const auto profile = raw.validate();
    ASSERT_TRUE(profile);
    const auto text = encodeRecordText(*profile, DateEncoding::secondsSince2001);
    ASSERT_TRUE(text);
    // The policy is written as an object with a single member, named after the case and holding an
    // empty object. The broken forms further down have no member or two.
    EXPECT_NE(text->find("\"scriptPolicy\":{\"forbidden\":{}}"), std::string::npos) << *text;
    const auto decoded = decodeRecordText<PackageVerificationProfile>(*text, DateEncoding::secondsSince2001);
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(*decoded, *profile);

    // Decoded values pass through validation (an upper-case identifier is refused, a lower-case team raised).
    auto json = parseJson(*text).value();
    json["expectedInstallerTeamIdentifiers"] = {"bj4haab9b3"};
    auto raised = decodeRecord<PackageVerificationProfile>(json, DateEncoding::secondsSince2001);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->expectedInstallerTeamIdentifiers, (std::set<std::string>{"BJ4HAAB9B3"}));
    // The lower-case team set above is still in json, but it has just been shown to pass, so only
    // the identifier can cause this refusal.
    json["identifier"] = "Homebrew.zoom.v1";
    auto refused = decodeRecord<PackageVerificationProfile>(json, DateEncoding::secondsSince2001);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "The package profile identifier is invalid.");

    for (const char* policy : {R"({})", R"({"forbidden":{},"expectedInstallerSignature":{}})"}) {
        auto broken = parseJson(*text).value();
        broken["scriptPolicy"] = parseJson(policy).value();
        auto result = decodeRecord<PackageVerificationProfile>(broken, DateEncoding::secondsSince2001);
        ASSERT_FALSE(result) << policy;
        EXPECT_EQ(result.error().description(), "Invalid number of keys found, expected one.");
    }
    auto missing = parseJson(*text).value();
    missing.erase("postcondition");
    EXPECT_FALSE(decodeRecord<PackageVerificationProfile>(missing, DateEncoding::secondsSince2001));
}

TEST(PackageVerificationProfileTest, RegistryKeepsTheFirstOfTwoAndLooksUpTrimmedExactly) {
    Raw first;
    Raw second;
    // Both profiles share one identifier and differ in target, which later tells which of them was
    // kept. The postcondition has to follow the target, or validation would refuse the second
    // profile and value() would throw.
    second.target = "us.zoom.other";
    second.postcondition = PackagePostconditionDefinition::make("us.zoom.other", {});
    const auto registry = PackageVerificationRegistry::make({first.validate().value(), second.validate().value()});
    ASSERT_EQ(registry.profilesByIdentifier.size(), 1u);
    // Lookup trims the key but keeps its case, so the capitals further down find nothing. Not
    // found is a null pointer, hence the assertion before found is used.
    const PackageVerificationProfile* found = registry.profile(" homebrew.zoom.v1\n");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->targetBundleIdentifier, "us.zoom.xos");
    EXPECT_EQ(registry.profile("HOMEBREW.ZOOM.V1"), nullptr);
    EXPECT_EQ(PackageVerificationRegistry{}.profile("homebrew.zoom.v1"), nullptr);
}

}  // namespace
}  // namespace tandrel
