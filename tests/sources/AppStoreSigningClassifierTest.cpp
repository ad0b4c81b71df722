#include "sources/AppStoreSigningClassifier.h"

#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

// The shipped anchors are Apple's public root, checked by its published fingerprint.
TEST(AppStoreSigningClassifier, TheProductionAnchorIsApplesRootCertificate) {
    const CodeSigningAnchors anchors = CodeSigningAnchors::production();
    ASSERT_EQ(anchors.certificates().size(), 1u);
    EXPECT_EQ(sha256Hex(anchors.certificates().front()),
              "b0b1730ecbc7ff4505142c49f1295e6eda6bcaed7e2c68c5be91b5a11001f024");
}

class AppStoreSigningFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
        authority_.emplace(dir_ / "ca");
        anchors_ = *CodeSigningAnchors::fromFiles({authority_->rootFile()});
    }

    // A real bundle whose executable is signed by a leaf of this kind and common name.
    std::filesystem::path signedBy(const std::string& folder, test::TestCertificateProfile::Kind kind,
                                   std::optional<std::string> commonName = std::nullopt) {
        const auto bundle = test::makeSignedFixtureBundle(dir_ / folder, "Store", {"arm64", "x86_64"});
        test::TestCodeSignerOptions options;
        options.identifier = "com.example.store";
        options.teamIdentifier = "ABCDE12345";
        test::TestCertificateProfile profile;
        profile.kind = kind;
        profile.commonName = std::move(commonName);
        options.identity = authority_->issue("ABCDE12345", "Example Corp", profile);
        test::signTestBundle(bundle, options);
        return bundle;
    }

    test::TempDir dir_;
    std::optional<test::TestCodeSigningAuthority> authority_;
    CodeSigningAnchors anchors_;
};

TEST_F(AppStoreSigningFixture, TheLeafOfAnAnchoredValidSignatureDecides) {
    const AppStoreSigningClassifier classifier(anchors_);
    using Kind = test::TestCertificateProfile::Kind;
    const auto store = signedBy("store", Kind::macAppStore);
    const auto thirdParty =
        signedBy("third", Kind::macAppStore, "3rd Party Mac Developer Application: Example Corp (ABCDE12345)");
    const auto developerID = signedBy("devid", Kind::developerId);
    const auto lowerCase = signedBy("lower", Kind::macAppStore, "apple mac os application signing");

    EXPECT_TRUE(classifier.isAppStoreSignedBundle(store));
    EXPECT_TRUE(classifier.isAppStoreSignedBundle(thirdParty));
    EXPECT_FALSE(classifier.isAppStoreSignedBundle(developerID));
    EXPECT_FALSE(classifier.isAppStoreSignedBundle(lowerCase));

    // The chain as read: the leaf first, then its issuer, then the anchor.
    const auto chain = CodeSignatureCertificateSummaries(anchors_).certificateSubjectSummaries(store);
    ASSERT_TRUE(chain);
    EXPECT_EQ(*chain, (std::vector<std::string>{"Apple Mac OS Application Signing",
                                                "Apple Worldwide Developer Relations Certification Authority",
                                                "Tandrel Test Code Signing Root"}));

    // A chain that does not end in a configured anchor (here: Apple's root, the production one)
    // is no App Store signature, whatever its leaf is called.
    EXPECT_FALSE(AppStoreSigningClassifier(CodeSigningAnchors::production()).isAppStoreSignedBundle(store));
    EXPECT_FALSE(AppStoreSigningClassifier(CodeSigningAnchors()).isAppStoreSignedBundle(store));

    // A bundle with only the linker's ad-hoc signature, and no bundle at all.
    EXPECT_FALSE(classifier.isAppStoreSignedBundle(test::makeSignedFixtureBundle(dir_ / "plain", "Plain")));
    EXPECT_FALSE(classifier.isAppStoreSignedBundle(dir_ / "nowhere.app"));
}

}  // namespace
}  // namespace tandrel
