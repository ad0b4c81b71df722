/*
 * Inspects real bundles, signed by a test authority, ad hoc or not at all, with the three code
 * inspectors: one describes an installed application's identity, one holds it strictly against an
 * expected team, and one reads only the executable's publisher. The tests change a bundle after
 * signing or leave out the anchors, and compare what each inspector still reports. The certificate
 * authority is made anew for each test, and its root serves as the configured anchor. The last
 * test needs no bundle; it covers the identity's JSON form and the trimming helper.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/Json.h"
#include "platform/CodeSigningStatus.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"
#include "trust/StrictAppleCodeInspector.h"

namespace tandrel {
namespace {

using test::TempDir;
using Result = StrictAppleCodeInspectionResult;

// Gives each test its own folder, authority and anchors, so a bundle edited by one test cannot
// affect another.
class CodeIdentityInspectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so the bodies may use
        // authority_ without checking that it is set.
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
        authority_.emplace(dir_ / "ca");
        // Dereferenced without a check: the root file was just written by the authority above.
        anchors_ = *CodeSigningAnchors::fromFiles({authority_->rootFile()});
    }

    // The folder keeps bundles apart within a test. The team is the one the inspectors are
    // expected to read back from the signature.
    std::filesystem::path signedFixture(const std::string& folder, const std::string& team) {
        return test::makeTeamSignedFixtureBundle(dir_ / folder, *authority_, team, {"arm64", "x86_64"});
    }

    // Declared first and so destroyed last: the authority's files lie inside this folder.
    TempDir dir_;
    // Optional because it can only be created after the tool check in SetUp.
    std::optional<test::TestCodeSigningAuthority> authority_;
    CodeSigningAnchors anchors_;
};

TEST_F(CodeIdentityInspectionTest, SignedUnderTheAnchorReadsAsAppleSignedAndPassesStrictInspection) {
    const auto bundle = signedFixture("signed", "ABCDE12345");
    const InstalledCodeIdentity identity = SecurityInstalledCodeIdentityInspector(anchors_).inspect(bundle);
    // The requirement ties the identifier to the team in the leaf certificate's OU field, so
    // another team's signature on the same identifier would not satisfy it.
    const std::string requirement =
        "identifier \"com.example.fixture\" and anchor apple generic and certificate leaf[subject.OU] = ABCDE12345";
    EXPECT_EQ(identity, InstalledCodeIdentity::appleSigned("ABCDE12345", "com.example.fixture", requirement));

    const SecurityStrictAppleCodeInspector strict(anchors_);
    // The expected team is trimmed and raised to capitals before comparing, so " abcde12345\n"
    // matches ABCDE12345.
    EXPECT_EQ(strict.inspect(bundle, " abcde12345\n"), Result::of(Result::Case::valid, "ABCDE12345"));
    // A mismatch carries both teams, the one found first and the expected one second.
    EXPECT_EQ(strict.inspect(bundle, "ZZZZZ99999"), Result::of(Result::Case::teamIdentifierMismatch, "ABCDE12345", "ZZZZZ99999"));
    // The expected team is checked before anything is opened.
    EXPECT_EQ(strict.inspect(dir_ / "nowhere.app", "ABCDE1234"), Result::of(Result::Case::invalidExpectedTeamIdentifier));
    // Now the team has the proper ten characters, where the line above had nine, so the check goes
    // on to the path and fails there.
    EXPECT_EQ(strict.inspect(dir_ / "nowhere.app", "ABCDE12345"), Result::of(Result::Case::codeUnavailable));
    EXPECT_EQ(SecurityInstalledExecutablePublisherInspector(anchors_).inspect(bundle), "ABCDE12345");

    // The same signature without the anchor configured is signed, but not by Apple.
    EXPECT_EQ(SecurityInstalledCodeIdentityInspector(CodeSigningAnchors()).inspect(bundle).kind,
              InstalledCodeIdentity::Case::nonAppleSigned);
    // Repeated after an inspector without anchors has seen the same bundle: the anchors belong to
    // each inspector, and one's verdict must not carry over to another.
    EXPECT_EQ(strict.inspect(bundle, "ABCDE12345"), Result::of(Result::Case::valid, "ABCDE12345"));
    // Without anchors the strict check reports a failed validation, not unsigned code, because a
    // signature is present.
    EXPECT_EQ(SecurityStrictAppleCodeInspector(CodeSigningAnchors()).inspect(bundle, "ABCDE12345").kind,
              Result::Case::strictValidationFailed);
}

TEST_F(CodeIdentityInspectionTest, AnEditedResourceMakesTheIdentityInvalidButKeepsTheExecutablesPublisher) {
    const auto bundle = signedFixture("edited", "ABCDE12345");
    // Opening the stream replaces the file's contents, so the resource no longer matches the
    // signature. The executable itself is not touched.
    std::ofstream(bundle / "Contents" / "Resources" / "a.txt") << "edited after signing";

    const InstalledCodeIdentity identity = SecurityInstalledCodeIdentityInspector(anchors_).inspect(bundle);
    EXPECT_EQ(identity.kind, InstalledCodeIdentity::Case::invalid);
    EXPECT_NE(identity.status, 0);
    // Team and identifier are still reported beside the invalid state, so a caller must look at
    // the kind before relying on them.
    EXPECT_EQ(identity.teamIdentifier, "ABCDE12345");
    EXPECT_EQ(identity.signingIdentifier, "com.example.fixture");
    // The publisher is read from the executable alone, so an edited resource does not remove it.
    // It says who signed the executable, not that the bundle is intact.
    EXPECT_EQ(SecurityInstalledExecutablePublisherInspector(anchors_).inspect(bundle), "ABCDE12345");
    EXPECT_EQ(SecurityStrictAppleCodeInspector(anchors_).inspect(bundle, "ABCDE12345").kind, Result::Case::strictValidationFailed);
}

// The installed application is checked without the strict flag; a file slipped in after signing
// still makes it invalid, not its publisher's own.
TEST_F(CodeIdentityInspectionTest, AFileAddedAfterSigningMakesTheIdentityInvalid) {
    const auto bundle = signedFixture("added", "ABCDE12345");
    // No signed file is changed here. The extra file alone breaks the seal, because the signature
    // does not list it.
    std::ofstream(bundle / "Contents" / "Resources" / "added.dylib") << "not sealed";

    const InstalledCodeIdentity identity = SecurityInstalledCodeIdentityInspector(anchors_).inspect(bundle);
    EXPECT_EQ(identity.kind, InstalledCodeIdentity::Case::invalid);
    EXPECT_EQ(identity.status, -67054);  // a bad resource
    // As with an edited resource, the team stays readable although the identity is invalid.
    EXPECT_EQ(identity.teamIdentifier, "ABCDE12345");
}

TEST_F(CodeIdentityInspectionTest, AdHocUnsignedAndMissingCodeGiveTheirCases) {
    // An ad hoc signature has no certificate, and so no team or publisher. The signing identifier
    // here is the executable's name.
    const auto adHoc = test::makeSignedFixtureBundle(dir_.path(), "Linked", {"arm64"});
    const SecurityInstalledCodeIdentityInspector inspector(anchors_);
    const InstalledCodeIdentity identity = inspector.inspect(adHoc);
    EXPECT_EQ(identity.kind, InstalledCodeIdentity::Case::adHoc);
    EXPECT_EQ(identity.signingIdentifier, "Linked");
    ASSERT_TRUE(identity.designatedRequirement);
    // Searching from position 0 and finding it there means "starts with". Such a requirement names
    // one exact build by its hash, so an update would not meet it.
    EXPECT_EQ(identity.designatedRequirement->rfind("cdhash H\"", 0), 0u);
    EXPECT_FALSE(SecurityInstalledExecutablePublisherInspector(anchors_).inspect(adHoc));

    // Overwrites the executable in the same bundle with one linked without a signature. The same
    // inspector now has to answer unsigned, so an earlier answer for this path must not be reused.
    test::compileMachOFixture(adHoc / "Contents" / "MacOS" / "Linked", {.adHocSign = false});
    EXPECT_EQ(inspector.inspect(adHoc), InstalledCodeIdentity::unsignedCode());
    EXPECT_EQ(SecurityStrictAppleCodeInspector(anchors_).inspect(adHoc, "ABCDE12345"), Result::of(Result::Case::unsignedCode));

    EXPECT_EQ(inspector.inspect(dir_ / "Missing.app"),
              InstalledCodeIdentity::unavailable(InstalledCodeIdentityInspectionFailure::pathUnavailable));
    // The folder exists but holds no code, which is a different failure from a path that does not
    // exist.
    std::filesystem::create_directories(dir_ / "Empty.app");
    EXPECT_EQ(inspector.inspect(dir_ / "Empty.app"),
              InstalledCodeIdentity::unavailable(InstalledCodeIdentityInspectionFailure::staticCodeUnavailable));
    EXPECT_FALSE(SecurityInstalledExecutablePublisherInspector(anchors_).inspect(dir_ / "Missing.app"));
}

TEST(InstalledCodeIdentityJsonTest, EveryCaseRoundTripsWithItsKeys) {
    // Expected texts are compared character by character: compact, keys in alphabetical order, and
    // absent optional values left out, not written as null. The quotes inside a requirement must
    // come out escaped.
    const std::pair<InstalledCodeIdentity, std::string> cases[] = {
        {InstalledCodeIdentity::appleSigned("ABCDE12345", "com.x", std::nullopt),
         R"({"appleSigned":{"signingIdentifier":"com.x","teamIdentifier":"ABCDE12345"}})"},
        {InstalledCodeIdentity::adHoc(std::nullopt, "cdhash H\"00\""), R"({"adHoc":{"designatedRequirement":"cdhash H\"00\""}})"},
        {InstalledCodeIdentity::nonAppleSigned("a", std::nullopt), R"({"nonAppleSigned":{"signingIdentifier":"a"}})"},
        {InstalledCodeIdentity::unsignedCode(), R"({"unsigned":{}})"},
        {InstalledCodeIdentity::invalid(-67054, "T", std::nullopt, std::nullopt), R"({"invalid":{"status":-67054,"teamIdentifier":"T"}})"},
        {InstalledCodeIdentity::unavailable(InstalledCodeIdentityInspectionFailure::staticCodeUnavailable),
         R"({"unavailable":{"_0":"staticCodeUnavailable"}})"},
    };
    for (const auto& [identity, json] : cases) {
        // A new writer for each case, so that no output is left over from the one before.
        JsonWriter writer;
        identity.toJson(writer);
        EXPECT_EQ(writer.json().dump(), json);
        auto decoded = decodeRecordText<InstalledCodeIdentity>(json, DateEncoding::secondsSince2001);
        ASSERT_TRUE(decoded) << json;
        // Equality after decoding shows that omitted keys come back as empty optionals.
        EXPECT_EQ(*decoded, identity);
    }
    // Both keys are valid cases, but an identity is exactly one of them, so the decoder refuses to
    // choose.
    auto twoKeys = decodeRecordText<InstalledCodeIdentity>(R"({"unsigned":{},"adHoc":{}})", DateEncoding::secondsSince2001);
    ASSERT_FALSE(twoKeys);
    EXPECT_EQ(twoKeys.error().description(), "Invalid number of keys found, expected one.");
    // Text made up only of whitespace counts as absent, so callers need not test for empty strings
    // as well.
    EXPECT_EQ(trimmedNonEmpty(std::optional<std::string>(" \n\t")), std::nullopt);
    // The no-break space is trimmed too, though it is not ASCII and takes two bytes in UTF-8.
    EXPECT_EQ(trimmedNonEmpty(std::string_view("\u00a0com.x\n")), "com.x");
}

}  // namespace
}  // namespace tandrel
