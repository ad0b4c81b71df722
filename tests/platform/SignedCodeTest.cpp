#include <gtest/gtest.h>

#include <fstream>

#include "platform/CodeRequirement.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

using test::TempDir;
namespace status = codeSigningStatus;
constexpr std::uint32_t kAll = codeSigningFlag::kCheckAllArchitectures;
constexpr std::uint32_t kStrict = kAll | codeSigningFlag::kCheckNestedCode | codeSigningFlag::kStrictValidate;

class SignedCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
        authority_.emplace(dir_ / "ca");
        auto anchors = CodeSigningAnchors::fromFiles({authority_->rootFile()});
        ASSERT_TRUE(anchors);
        anchors_ = *anchors;
    }

    std::filesystem::path signedBundle(const std::string& team = "ABCDE12345", std::vector<std::string> architectures = {"arm64"}) {
        return test::makeTeamSignedFixtureBundle(dir_.path(), *authority_, team, architectures);
    }

    StaticCode open(const std::filesystem::path& path) {
        auto code = StaticCode::createWithPath(path);
        EXPECT_TRUE(code) << code.error();
        return *code;
    }

    TempDir dir_;
    std::optional<test::TestCodeSigningAuthority> authority_;
    CodeSigningAnchors anchors_;
};

TEST_F(SignedCodeTest, SignedFatBundleValidatesAndSatisfiesTheTeamRequirementUnderTheAnchor) {
    const auto bundle = signedBundle("ABCDE12345", {"arm64", "x86_64"});
    const StaticCode code = open(bundle);
    auto information = code.signingInformation();
    ASSERT_TRUE(information);
    EXPECT_EQ(information->identifier, "com.example.fixture");
    EXPECT_EQ(information->teamIdentifier, "ABCDE12345");
    EXPECT_EQ(information->flags & 0x2, 0u);
    EXPECT_TRUE(information->hasCmsSignature);
    EXPECT_EQ(code.checkValidity(kStrict), status::kOk);

    auto team = CodeRequirement::compile("anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
    auto other = CodeRequirement::compile("anchor apple generic and certificate leaf[subject.OU] = \"ZZZZZ99999\"");
    ASSERT_TRUE(team && other);
    EXPECT_EQ(code.checkValidity(kStrict, &*team, anchors_), status::kOk);
    EXPECT_EQ(code.checkValidity(kStrict, &*other, anchors_), status::kRequirementFailed);
    // Without the anchor configured, the same chain is not Apple-anchored.
    EXPECT_EQ(code.checkValidity(kStrict, &*team, CodeSigningAnchors()), status::kRequirementFailed);

    auto designated = code.designatedRequirement(anchors_);
    ASSERT_TRUE(designated);
    EXPECT_EQ(designated->text(),
              "identifier \"com.example.fixture\" and anchor apple generic and certificate leaf[subject.OU] = ABCDE12345");
    EXPECT_EQ(code.checkValidity(kStrict, &*designated, anchors_), status::kOk);
}

TEST_F(SignedCodeTest, PinnedIdentityCheckAnswersWithTheValidationStatus) {
    const auto bundle = signedBundle();
    const std::string pinned =
        "anchor apple generic and identifier \"com.example.fixture\" and certificate leaf[subject.OU] = \"ABCDE12345\"";
    EXPECT_EQ(StaticCode::checkPathAgainstRequirement(bundle, pinned, anchors_), status::kOk);
    EXPECT_EQ(StaticCode::checkPathAgainstRequirement(bundle, "identifier \"com.example.other\"", anchors_), status::kRequirementFailed);
    EXPECT_EQ(StaticCode::checkPathAgainstRequirement(bundle, "anchor trusted", anchors_), status::kRequirementInvalid);
    EXPECT_EQ(StaticCode::checkPathAgainstRequirement(dir_ / "Missing.app", pinned, anchors_).error(), status::kStaticCodeNotFound);
}

TEST_F(SignedCodeTest, AChainFromAnotherRootIsNotAnchored) {
    test::TestCodeSigningAuthority stranger(dir_ / "stranger", "Tandrel Test Code Signing Root");
    const auto bundle = test::makeSignedFixtureBundle(dir_.path(), "Fixture", {"arm64"});
    test::TestCodeSignerOptions options;
    options.teamIdentifier = "ABCDE12345";
    options.identity = stranger.issue("ABCDE12345");
    test::signTestBundle(bundle, options);
    const StaticCode code = open(bundle);
    EXPECT_EQ(code.checkValidity(kStrict), status::kOk);
    auto chain = code.publisher(anchors_);
    ASSERT_TRUE(chain && *chain);
    EXPECT_FALSE((*chain)->anchored);
    auto anchor = CodeRequirement::compile("anchor apple generic");
    EXPECT_EQ(code.checkValidity(kAll, &*anchor, anchors_), status::kRequirementFailed);
}

TEST_F(SignedCodeTest, EditedAddedAndMissingResourcesBreakTheSeal) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& contents)> change;
        std::uint32_t flags;
        std::int32_t expected;
    } cases[] = {
        {"edited", [](const auto& c) { std::ofstream(c / "Resources" / "a.txt") << "changed"; }, kAll, status::kBadResource},
        {"removed", [](const auto& c) { std::filesystem::remove(c / "Resources" / "a.txt"); }, kAll, status::kBadResource},
        {"added, strict", [](const auto& c) { std::ofstream(c / "Resources" / "new.txt") << "x"; }, kStrict, status::kBadResource},
        {"added, not strict", [](const auto& c) { std::ofstream(c / "Resources" / "new.txt") << "x"; }, kAll, status::kOk},
        {"omitted .DS_Store, strict", [](const auto& c) { std::ofstream(c / "Resources" / ".DS_Store") << "x"; }, kStrict, status::kOk},
        {"Info.plist edited", [](const auto& c) { std::ofstream(c / "Info.plist", std::ios::app) << " "; }, kAll, status::kInfoPlistFailed},
        {"CodeResources edited", [](const auto& c) { std::ofstream(c / "_CodeSignature" / "CodeResources", std::ios::app) << " "; }, kAll, status::kResourcesInvalid},
        {"edited, resources not validated",
         [](const auto& c) { std::ofstream(c / "Resources" / "a.txt") << "changed"; },
         kAll | codeSigningFlag::kDoNotValidateResources, status::kOk},
    };
    const auto master = signedBundle();
    for (const auto& c : cases) {
        TempDir scratch;
        std::filesystem::copy(master, scratch / "Fixture.app", std::filesystem::copy_options::recursive);
        c.change(scratch / "Fixture.app" / "Contents");
        EXPECT_EQ(open(scratch / "Fixture.app").checkValidity(c.flags), c.expected) << c.name;
    }
}

TEST_F(SignedCodeTest, NestedCodeIsSealedByItsCdhash) {
    const auto bundle = test::makeSignedFixtureBundle(dir_.path(), "Fixture", {"arm64"});
    const auto helper = test::makeSignedFixtureBundle(bundle / "Contents" / "Helpers", "Helper", {"arm64"});
    test::TestCodeSignerOptions helperOptions;
    helperOptions.teamIdentifier = "ABCDE12345";
    helperOptions.identity = authority_->issue("ABCDE12345");
    test::signTestBundle(helper, helperOptions);
    test::TestCodeSignerOptions options = helperOptions;
    options.nestedCode = {"Helpers/Helper.app"};
    test::signTestBundle(bundle, options);
    EXPECT_EQ(open(bundle).checkValidity(kStrict), status::kOk);

    dir_.write(helper / "Contents" / "Resources" / "late.txt", "x");  // breaks only the helper's own seal
    EXPECT_EQ(open(bundle).checkValidity(kAll), status::kOk);
    EXPECT_EQ(open(bundle).checkValidity(kStrict), status::kBadNestedCode);
}

TEST_F(SignedCodeTest, GarbageCmsIsAnErrorValue) {
    const auto bundle = signedBundle();
    auto signature = open(bundle).signature();
    ASSERT_TRUE(signature);
    const std::string cms = signature->cms();
    ASSERT_FALSE(cms.empty());
    std::string bytes = test::readFile(open(bundle).mainExecutable());
    const std::size_t at = bytes.find(cms);
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = 0; i < cms.size(); ++i) bytes[at + i] = static_cast<char>(i * 31 + 7);
    std::ofstream(open(bundle).mainExecutable(), std::ios::binary | std::ios::trunc) << bytes;
    const StaticCode code = open(bundle);
    EXPECT_EQ(code.checkValidity(kAll), status::kSignatureInvalid);
    EXPECT_FALSE(code.publisher(anchors_));
    EXPECT_TRUE(code.signingInformation());  // the claims still read
}

TEST(CodeRequirementTest, SubsetCompilesRoundTripsAndRefusesTheRest) {
    const std::pair<const char*, const char*> accepted[] = {
        {"anchor apple generic", "anchor apple generic"},
        {"identifier com.example.app and anchor apple", "identifier \"com.example.app\" and anchor apple"},
        {"anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"",
         "anchor apple generic and certificate leaf[subject.OU] = ABCDE12345"},
        {"certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13]",
         "certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists"},
        {"(identifier a or identifier b) and !cdhash H\"00112233445566778899aabbccddeeff00112233\"",
         "(identifier \"a\" or identifier \"b\") and !cdhash H\"00112233445566778899aabbccddeeff00112233\""},
        {"info[CFBundleShortVersionString] = \"1.0\" or notarized", "info[CFBundleShortVersionString] = \"1.0\" or notarized"},
        {"certificate root = H\"0011223344556677889900112233445566778899\"",
         "certificate root = H\"0011223344556677889900112233445566778899\""},
    };
    for (const auto& [text, canonical] : accepted) {
        auto requirement = CodeRequirement::compile(text);
        ASSERT_TRUE(requirement) << text;
        EXPECT_EQ(requirement->text(), canonical) << text;
        auto decoded = CodeRequirement::fromBlob(requirement->blob());
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(decoded->text(), canonical) << text;
    }
    for (const char* text : {"", "anchor trusted", "entitlement[\"x\"] exists", "identifier", "certificate leaf trusted",
                             "identifier a and", "((identifier a)", "certificate leaf[subject.OU] < \"A\"",
                             "cdhash H\"xyz\"", "identifier a or or identifier b"})
        EXPECT_EQ(CodeRequirement::compile(text).error(), status::kRequirementInvalid) << text;
    for (std::string blob : {std::string("\xFA\xDE\x0C\x00\x00\x00\x00\x10\x00\x00\x00\x01\x00\x00\x00\x10", 16),
                             std::string("\xFA\xDE\x0C\x00\x00\x00\xFF\xFF\x00\x00\x00\x01", 12)})
        EXPECT_FALSE(CodeRequirement::fromBlob(blob)) << "unknown or truncated bytecode";
}

}  // namespace
}  // namespace tandrel
