/*
 * Signs small Mach-O bundles with throwaway certificates, alters them and compares the status that
 * StaticCode answers. The fixture links a bundle once per list of architectures and copies it for
 * later cases, and it signs with an authority whose root is the one held in anchors_. Validity and
 * trust are separate questions: checkValidity without a requirement judges the signature and the
 * seal, while a requirement with anchors also asks who signed. Order matters, since what is
 * written before signing is sealed and what changes afterwards is left for validation to judge.
 * The last test needs no bundle and covers the requirement language alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "platform/CodeDirectory.h"
#include "platform/CodeRequirement.h"
#include "platform/MachOFile.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"
#include "support/MachOFixtures.h"
#include "support/HostileArchives.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

using test::TempDir;
namespace status = codeSigningStatus;
// Covers all slices of a fat file. Nested code is still compared with what the outer seal records
// about it, but its own seal is not looked into.
constexpr std::uint32_t kAll = codeSigningFlag::kCheckAllArchitectures;
// Adds validation inside nested code and the strict rules on links and on stray bytes in the
// executable.
constexpr std::uint32_t kStrict = kAll | codeSigningFlag::kCheckNestedCode | codeSigningFlag::kStrictValidate;

// Since anchors_ is built from the root of authority_ alone, a chain issued by another authority
// can be perfectly valid here and still not be anchored.
class SignedCodeTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests may use
    // authority_ without checking that it holds a value.
    void SetUp() override {
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
        authority_.emplace(dir_ / "ca");
        auto anchors = CodeSigningAnchors::fromFiles({authority_->rootFile()});
        ASSERT_TRUE(anchors);
        anchors_ = *anchors;
    }

    // Works directly in dir_ rather than in a numbered case folder, so a test calls it once; use
    // bundleSignedWith where several bundles must exist side by side.
    std::filesystem::path signedBundle(const std::string& team = "ABCDE12345", std::vector<std::string> architectures = {"arm64"}) {
        return test::makeTeamSignedFixtureBundle(dir_.path(), *authority_, team, architectures);
    }

    // A fixture bundle in its own folder (Resources/a.txt sealed), signed with the options.
    std::filesystem::path bundleSignedWith(const test::TestCodeSignerOptions& options,
                                           const std::vector<std::string>& architectures = {"arm64"},
                                           const std::function<void(const std::filesystem::path& contents,
                                                                    test::TestCodeSignerOptions& options)>& prepare = {}) {
        // One linked bundle per set of architectures, copied for every case.
        std::filesystem::path& master = linked_[architectures];
        // The lookup above has already inserted an empty path, so an empty value means "not linked
        // yet" and linked_.size() counts this entry: the first folder is "linked1". The reference
        // stays good because a std::map doesn't move its elements.
        if (master.empty()) {
            master = test::makeSignedFixtureBundle(dir_ / ("linked" + std::to_string(linked_.size())), "Fixture", architectures);
            // Written to the master, so every copy has it before signing and a later edit of a.txt
            // must show up as a broken seal.
            dir_.write(master / "Contents" / "Resources" / "a.txt", "sealed");
        }
        // The counter goes up first, giving "case1", "case2" and so on. The bundle keeps the name
        // Fixture.app in each, so cases differ in their parent folder alone.
        const auto bundle = dir_ / ("case" + std::to_string(++cases_)) / "Fixture.app";
        // The copy below makes Fixture.app itself but would fail if its parent were missing.
        std::filesystem::create_directories(bundle.parent_path());
        std::filesystem::copy(master, bundle, std::filesystem::copy_options::recursive);
        // A copy, so that prepare can add nested code or other options without changing what the
        // caller passed in.
        test::TestCodeSignerOptions prepared = options;
        // Must run between the copy and the signing: files and links added here end up in the
        // seal, whereas a caller's changes to the returned bundle do not.
        if (prepare) prepare(bundle / "Contents", prepared);
        test::signTestBundle(bundle, prepared);
        return bundle;
    }

    // The certificate is issued for the same team that the code directory will claim, so the two
    // agree by default. Tests that need a mismatch overwrite one of them afterwards.
    test::TestCodeSignerOptions teamOptions(const std::string& team = "ABCDE12345", const test::TestCertificateProfile& profile = {}) {
        test::TestCodeSignerOptions options;
        options.identifier = "com.example.fixture";
        options.teamIdentifier = team;
        options.identity = authority_->issue(team, "Example Corp", profile);
        return options;
    }

    // Tests that alter a bundle after opening it call this again, so that no answer rests on what
    // an earlier object has read.
    StaticCode open(const std::filesystem::path& path) {
        auto code = StaticCode::createWithPath(path);
        EXPECT_TRUE(code) << code.error();
        return *code;
    }

    // Declared first and therefore destroyed last, after the authority whose files lie inside it.
    TempDir dir_;
    // Optional because it can be built only after SetUp has found the tools.
    std::optional<test::TestCodeSigningAuthority> authority_;
    CodeSigningAnchors anchors_;
    int cases_ = 0;
    // The key is the list in its given order, so the same two architectures the other way round
    // would be linked again.
    std::map<std::vector<std::string>, std::filesystem::path> linked_;
};

// Flips one byte of the file at the first place `needle` occurs at or after `from`.
void flipByteOf(const std::filesystem::path& file, std::string_view needle, std::size_t offsetInNeedle = 0, std::size_t from = 0) {
    std::string bytes = test::readFile(file);
    // With `from`, a caller can skip earlier occurrences and hit the copy in one particular part
    // of the file.
    const std::size_t at = bytes.find(needle, from);
    // A failed ASSERT leaves this helper but not its caller, which then goes on with an unchanged
    // file in a test already marked as failed.
    ASSERT_NE(at, std::string::npos) << "needle not found";
    // An XOR with 1 is sure to change the byte and keeps the file's length, so offsets and sizes
    // recorded elsewhere in the file stay true.
    bytes[at + offsetInNeedle] ^= 0x01;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads the team from the leaf certificate, not from the code directory, so a bundle that merely
// claims the team does not pass.
constexpr const char* kTeamRequirement = "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"";

// The three profiles differ only in which marker extensions are critical, and the expected answers
// are the same for all of them.
TEST_F(SignedCodeTest, AppleShapedChainsAnchorWhateverTheMarkersCriticality) {
    using Profile = test::TestCertificateProfile;
    auto markedCritical = [](bool leaf, bool intermediate) {
        Profile profile;
        profile.criticalLeafMarker = leaf;
        profile.criticalIntermediateMarker = intermediate;
        return profile;
    };
    const struct {
        const char* name;
        Profile profile;
    } profiles[] = {
        {"as Apple issues them (leaf marker critical)", markedCritical(true, false)},
        {"no critical marker", markedCritical(false, false)},
        {"both markers critical", markedCritical(true, true)},
    };
    auto team = CodeRequirement::compile(kTeamRequirement);
    // Names the markers by their identifiers, which proves that they are present in the chain;
    // "certificate 1" is the one directly above the leaf.
    auto markers = CodeRequirement::compile(
        "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
        "certificate 1[field.1.2.840.113635.100.6.2.6] exists");
    ASSERT_TRUE(team && markers);
    for (const auto& c : profiles) {
        const StaticCode code = open(bundleSignedWith(teamOptions("ABCDE12345", c.profile), {"arm64", "x86_64"}));
        auto chain = code.publisher(anchors_);
        // Tested twice: first that the call succeeded, then that it found a chain, before the
        // chain is read.
        ASSERT_TRUE(chain && *chain) << c.name;
        EXPECT_TRUE((*chain)->anchored) << c.name;
        // Leaf, intermediate and root.
        EXPECT_EQ((*chain)->certificates.size(), 3u) << c.name;
        EXPECT_EQ(code.checkValidity(kStrict, &*team, anchors_), status::kOk) << c.name;
        EXPECT_EQ(code.checkValidity(kStrict, &*markers, anchors_), status::kOk) << c.name;
    }

    // The store's profile: Apple's own leaf, the developer's team only in the code directory.
    Profile storeProfile;
    storeProfile.kind = Profile::Kind::macAppStore;
    const StaticCode store = open(bundleSignedWith(teamOptions("ABCDE12345", storeProfile)));
    // Looks for a different leaf marker, ending in 6.1.9 instead of 6.1.13, and leaves subject.OU
    // alone because this leaf doesn't name the developer's team.
    auto storeMarker = CodeRequirement::compile("anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.9] exists");
    EXPECT_EQ(store.checkValidity(kStrict, &*storeMarker, anchors_), status::kOk);
    EXPECT_EQ(store.signingInformation()->teamIdentifier, "ABCDE12345");
}

TEST_F(SignedCodeTest, DamagedAndForgedSignaturesGetThePlatformsAnswer) {
    // Its root is not in anchors_, so leaves it issues for the right team still lead nowhere that
    // is trusted.
    test::TestCodeSigningAuthority stranger(dir_ / "stranger", "Tandrel Test Code Signing Root");
    // A lambda, so that each row that calls it gets a fresh copy to damage.
    auto plain = [&] { return bundleSignedWith(teamOptions()); };
    auto fat = [&] { return bundleSignedWith(teamOptions(), {"arm64", "x86_64"}); };
    // Returns the slice by value because the parsed file ends with this lambda. The empty slice on
    // failure merely lets it return after the expectation has been recorded.
    auto sliceBytes = [](const std::filesystem::path& bundle, const char* architecture) {
        const auto executable = bundle / "Contents" / "MacOS" / "Fixture";
        auto file = MachOFile::read(executable);
        const MachOSlice* slice = file ? file->slice(architecture) : nullptr;
        EXPECT_NE(slice, nullptr);
        return std::pair{executable, slice ? *slice : MachOSlice{}};
    };
    auto flipCode = [&](const char* architecture) {
        const auto bundle = fat();
        const auto [executable, slice] = sliceBytes(bundle, architecture);
        std::string bytes = test::readFile(executable);
        // The slice's place in the file plus the size of __TEXT, less 64, lands shortly before the
        // end of that segment and well past the Mach-O header. A slice at 16384 with a __TEXT of
        // 16384 bytes gives 32704. The file still parses, so the failure has to come from the code
        // hashes.
        bytes[slice.fileOffset + slice.segment("__TEXT")->fileSize - 64] ^= 0x40;
        std::ofstream(executable, std::ios::binary | std::ios::trunc) << bytes;
        return bundle;
    };
    // Fetches the raw CMS bytes, which callers then search for in the executable to learn where
    // the signature lies.
    auto cmsOf = [&](const std::filesystem::path& bundle) {
        auto signature = open(bundle).signature();
        EXPECT_TRUE(signature);
        return signature ? signature->cms() : std::string();
    };
    const std::string catastrophicName = "Resources/" + std::string(40, 'a') + "!";
    // Against the name above, the 50 characters before "!" can be split into groups in 2^49 ways,
    // and none leads to a match because "!" is outside the class. A matcher that tries them all
    // would practically never finish.
    const std::string catastrophicRule = "^([a-zA-Z/]+)*$";
    // The fixture's identifier is not com.evil, so if this were evaluated the negation would make
    // it true. The expected kRequirementInvalid therefore shows a refusal before any evaluation.
    std::string deepNegation = "!(identifier \"com.evil\"";
    for (int i = 0; i < 70; ++i) deepNegation += " and always";
    deepNegation += ")";

    struct Case {
        const char* name;
        // Called in the loop below, not while the table is built, so bundles are made one row at a
        // time.
        std::function<std::filesystem::path()> make;
        // Used only by rows without a requirement; the check by path takes no flags.
        std::uint32_t flags;
        // A borrowed pointer. One row points into deepNegation, which must not change once the
        // table exists.
        const char* requirement;  // none: validation alone
        std::int32_t expected;
    };
    const Case cases[] = {
        {"untouched", plain, kStrict, kTeamRequirement, status::kOk},
        {"seal with a catastrophic omit rule",
         [&] {
             auto options = teamOptions();
             options.omitRules = {catastrophicRule};
             const auto bundle = bundleSignedWith(options);
             // Added after signing, so the seal doesn't list it and validation must try the omit
             // rules on its name.
             dir_.write(bundle / "Contents" / catastrophicName, "unsealed");
             return bundle;
         },
         kStrict, nullptr, status::kResourcesInvalid},
        // Many rules over many unsealed files share one budget: the seal is refused once, not
        // searched rules times files.
        {"many backtracking omit rules over many unsealed files",
         [&] {
             auto options = teamOptions();
             // Forty rules over forty files make 1600 pairs, and the alternation is ambiguous:
             // "aaaa" alone splits into a and aa in five ways. The number keeps the rules
             // distinct.
             for (int i = 0; i < 40; ++i) options.omitRules.push_back("^Resources/(a|aa)+" + std::to_string(i) + "x$");
             const auto bundle = bundleSignedWith(options);
             for (int i = 0; i < 40; ++i) dir_.write(bundle / "Contents" / test::unsealedName(i), "unsealed");
             return bundle;
         },
         kStrict, nullptr, status::kResourcesInvalid},
        {"an omit rule that refers back to a group",
         [&] {
             auto options = teamOptions();
             // The rule would match "aa", so a matcher that supported it would leave the file out
             // and answer kOk. The expected status shows that the rule itself is refused.
             options.omitRules = {"^Resources/(a)\\1$"};
             const auto bundle = bundleSignedWith(options);
             dir_.write(bundle / "Contents" / "Resources" / "aa", "unsealed");
             return bundle;
         },
         kStrict, nullptr, status::kResourcesInvalid},
        {"the same unsealed file under an ordinary omit rule",
         [&] {
             auto options = teamOptions();
             // The control for the first catastrophic row: the same extra file, but a rule that
             // can be searched. The seal is then usable and the file is what gets reported.
             options.omitRules = {"^Resources/b\\.txt$"};
             const auto bundle = bundleSignedWith(options);
             dir_.write(bundle / "Contents" / catastrophicName, "unsealed");
             return bundle;
         },
         kStrict, nullptr, status::kBadResource},
        {"requirement 70 levels deep under a negation", plain, kStrict, deepNegation.c_str(), status::kRequirementInvalid},
        {"ad-hoc bundle claiming the team, catastrophic seal: the requirement refuses it first",
         [&] {
             // No identity is set, so nothing but the code directory backs the team. Validation
             // alone would stop at the seal with kResourcesInvalid, so the expected status also
             // fixes the order of the two checks.
             test::TestCodeSignerOptions options;
             options.teamIdentifier = "ABCDE12345";
             options.omitRules = {catastrophicRule};
             const auto bundle = bundleSignedWith(options);
             dir_.write(bundle / "Contents" / catastrophicName, "unsealed");
             return bundle;
         },
         kStrict, kTeamRequirement, status::kRequirementFailed},
        {"fat, the second slice signed by another team",
         [&] {
             auto options = teamOptions();
             // Replaces team and identity for x86_64 alone. The arm64 slice still satisfies the
             // requirement, so one good slice must not speak for the whole file.
             options.slices["x86_64"] = {"ZZZZZ99999", authority_->issue("ZZZZZ99999")};
             return bundleSignedWith(options, {"arm64", "x86_64"});
         },
         kStrict, kTeamRequirement, status::kRequirementFailed},
        {"fat, the second slice's leaf forged under another root",
         [&] {
             auto options = teamOptions();
             // Here the team stays right and only the issuer changes, so the anchor part of the
             // requirement has to fail.
             options.slices["x86_64"].identity = stranger.issue("ABCDE12345");
             return bundleSignedWith(options, {"arm64", "x86_64"});
         },
         kStrict, kTeamRequirement, status::kRequirementFailed},
        {"signed alternate code directory", [&] {
             auto options = teamOptions();
             options.alternateDirectory = test::TestAlternateDirectory{};
             return bundleSignedWith(options);
         },
         kStrict, kTeamRequirement, status::kOk},
        {"injected unsigned code directory", [&] {
             auto options = teamOptions();
             // The directory is put in without the CMS vouching for it. That fails plain
             // validation, with no requirement needed.
             options.alternateDirectory = test::TestAlternateDirectory{"com.example.injected", false};
             return bundleSignedWith(options);
         },
         kStrict, nullptr, status::kSignatureFailed},
        {"code directory claims another team than the certificate", [&] {
             auto options = teamOptions();
             // Changed after teamOptions has issued the certificate for ABCDE12345, so only the
             // claim differs.
             options.teamIdentifier = "ZZZZZ99999";
             return bundleSignedWith(options);
         },
         kStrict, nullptr, status::kSignatureInvalid},
        {"changed leaf subject", [&] {
             const auto bundle = plain();
             // Index 14 is the "x" of "Example", which becomes "y". The certificate keeps its
             // length and still parses, but its signed content has changed.
             flipByteOf(bundle / "Contents" / "MacOS" / "Fixture", "Application: Example Corp", 14);
             return bundle;
         },
         kStrict, nullptr, status::kSignatureFailed},
        {"changed byte in the arm64 code", [&] { return flipCode("arm64"); }, kStrict, nullptr, status::kSignatureFailed},
        {"changed byte in the x86_64 code", [&] { return flipCode("x86_64"); }, kStrict, nullptr, status::kSignatureFailed},
        {"changed byte in the CMS signature value", [&] {
             const auto bundle = plain();
             const std::string cms = cmsOf(bundle);
             // Two bytes from the end lies in the signature value, so the structure before it can
             // still be read and the answer is kSignatureFailed, not kSignatureInvalid.
             flipByteOf(bundle / "Contents" / "MacOS" / "Fixture", cms, cms.size() - 2);
             return bundle;
         },
         kStrict, nullptr, status::kSignatureFailed},
        {"changed byte in the signed hash list", [&] {
             const auto bundle = plain();
             auto signature = open(bundle).signature();
             // The hash of the whole code directory as raw bytes, which is the form in which the
             // CMS holds it.
             const std::string digest = codeHash(CodeHashType::sha256, signature->codeDirectories().front().bytes());
             const auto executable = bundle / "Contents" / "MacOS" / "Fixture";
             // Searching from the start of the CMS makes sure that the flipped copy of the digest
             // is the one inside it.
             const std::size_t cms = test::readFile(executable).find(signature->cms());
             flipByteOf(executable, digest, 5, cms);
             return bundle;
         },
         kStrict, nullptr, status::kSignatureFailed},
        {"unsealed bundle, not strict", [&] {
             const auto bundle = test::makeSignedFixtureBundle(dir_ / "unsealed", "Fixture", {"arm64"});
             // Signs the executable without sealing the bundle. Info.plist is passed along because
             // the signature covers it as well.
             test::signTestExecutable(bundle / "Contents" / "MacOS" / "Fixture", teamOptions(),
                                      test::readFile(bundle / "Contents" / "Info.plist"));
             return bundle;
         },
         kAll, nullptr, status::kResourcesNotSealed},
        {"executable truncated inside the signature", [&] {
             const auto bundle = plain();
             const auto executable = bundle / "Contents" / "MacOS" / "Fixture";
             std::string bytes = test::readFile(executable);
             // Keeps 100 bytes of the CMS: if it starts at 20000, the file now ends at 20100 while
             // its header still promises the full signature. cmsOf reads the file from disk, so it
             // has to run before the shortened bytes are written.
             bytes.resize(bytes.find(cmsOf(bundle)) + 100);
             std::ofstream(executable, std::ios::binary | std::ios::trunc) << bytes;
             return bundle;
         },
         kStrict, nullptr, status::kBadObjectFormat},
        {"CodeResources truncated", [&] {
             const auto bundle = plain();
             const auto seal = bundle / "Contents" / "_CodeSignature" / "CodeResources";
             // Half a property list no longer parses, so the seal as a whole is refused instead of
             // one resource.
             std::filesystem::resize_file(seal, std::filesystem::file_size(seal) / 2);
             return bundle;
         },
         kStrict, nullptr, status::kResourcesInvalid},
    };
    for (const auto& c : cases) {
        const auto bundle = c.make();
        // Rows with a requirement go through the check by path, which opens the bundle itself; the
        // others are opened here and validated without anchors, since trust plays no part in them.
        if (c.requirement != nullptr) {
            EXPECT_EQ(StaticCode::checkPathAgainstRequirement(bundle, c.requirement, anchors_), c.expected) << c.name;
            continue;
        }
        EXPECT_EQ(open(bundle).checkValidity(c.flags), c.expected) << c.name;
    }
}

TEST_F(SignedCodeTest, OnlyDirectoriesTheCmsSignsSetTheReportedIdentity) {
    auto options = teamOptions();
    // Unsigned, and claiming an identifier of its own, so taking the identity from the wrong
    // directory would be visible at once.
    options.alternateDirectory = test::TestAlternateDirectory{"com.example.injected", false};
    const StaticCode injected = open(bundleSignedWith(options));
    EXPECT_EQ(injected.signingInformation()->identifier, "com.example.fixture");
    auto signature = injected.signature();
    ASSERT_TRUE(signature);
    // Both directories are read and listed. The injected one is passed over when the identity is
    // chosen, not lost in parsing.
    ASSERT_EQ(signature->codeDirectories().size(), 2u);
    EXPECT_EQ(signature->codeDirectory().hashType(), CodeHashType::sha256);

    options.alternateDirectory = test::TestAlternateDirectory{};
    const StaticCode dual = open(bundleSignedWith(options));
    auto dualSignature = dual.signature();
    ASSERT_TRUE(dualSignature);
    // Once the CMS covers the alternate directory, the stronger hash is preferred.
    EXPECT_EQ(dualSignature->codeDirectory().hashType(), CodeHashType::sha384);
    // The alternate directory comes second in the list, and the reported cdhash has to come from
    // the same directory as the rest of the identity.
    EXPECT_EQ(dual.signingInformation()->cdhash, dualSignature->codeDirectories()[1].cdhash());
}

TEST_F(SignedCodeTest, AnUnknownCriticalExtensionKeepsTheChainFromAnchoring) {
    test::TestCertificateProfile profile;
    profile.otherCriticalExtension = "1.3.6.1.4.1.99999.1";
    const StaticCode code = open(bundleSignedWith(teamOptions("ABCDE12345", profile)));
    // Valid because no requirement is given, and without one the trust of the chain is not asked
    // about.
    EXPECT_EQ(code.checkValidity(kStrict), status::kOk);
    auto chain = code.publisher(anchors_);
    // The chain is still reported; the extension takes away only its anchoring.
    ASSERT_TRUE(chain && *chain);
    EXPECT_FALSE((*chain)->anchored);
    auto team = CodeRequirement::compile(kTeamRequirement);
    EXPECT_EQ(code.checkValidity(kStrict, &*team, anchors_), status::kRequirementFailed);
}

TEST_F(SignedCodeTest, ASealEntryWithOnlyASha1DigestIsChecked) {
    auto options = teamOptions();
    options.sha1OnlySeal = true;
    const auto bundle = bundleSignedWith(options);
    // The baseline: with this passing, the failure below can come only from the edit.
    EXPECT_EQ(open(bundle).checkValidity(kStrict), status::kOk);
    // If entries without a stronger digest were skipped, this change would go unnoticed and the
    // answer would stay kOk.
    dir_.write(bundle / "Contents" / "Resources" / "a.txt", "changed");
    EXPECT_EQ(open(bundle).checkValidity(kStrict), status::kBadResource);
}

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
    // Differs from the first requirement in the team alone, so its failure below isn't due to the
    // anchor.
    auto other = CodeRequirement::compile("anchor apple generic and certificate leaf[subject.OU] = \"ZZZZZ99999\"");
    ASSERT_TRUE(team && other);
    EXPECT_EQ(code.checkValidity(kStrict, &*team, anchors_), status::kOk);
    EXPECT_EQ(code.checkValidity(kStrict, &*other, anchors_), status::kRequirementFailed);
    // Without the anchor configured, the same chain is not Apple-anchored.
    EXPECT_EQ(code.checkValidity(kStrict, &*team, CodeSigningAnchors()), status::kRequirementFailed);

    // Derived from the bundle's own identifier, anchor and team. The bundle must satisfy it, as
    // checked below, or it would not count as the same program as itself.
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
    // A requirement that doesn't compile is still an ordinary answer, returned as a value like the
    // mismatch above.
    EXPECT_EQ(StaticCode::checkPathAgainstRequirement(bundle, "anchor trusted", anchors_), status::kRequirementInvalid);
    // A path with nothing there is different: the status arrives as the error, so comparing the
    // result itself with a status would not match.
    EXPECT_EQ(StaticCode::checkPathAgainstRequirement(dir_ / "Missing.app", pinned, anchors_).error(), status::kStaticCodeNotFound);
}

TEST_F(SignedCodeTest, AChainFromAnotherRootIsNotAnchored) {
    test::TestCodeSigningAuthority stranger(dir_ / "stranger", "Tandrel Test Code Signing Root");
    const auto bundle = test::makeSignedFixtureBundle(dir_.path(), "Fixture", {"arm64"});
    test::TestCodeSignerOptions options;
    // The claim agrees with the stranger's certificate, so a team mismatch can't be what fails
    // below.
    options.teamIdentifier = "ABCDE12345";
    options.identity = stranger.issue("ABCDE12345");
    test::signTestBundle(bundle, options);
    const StaticCode code = open(bundle);
    // The signature itself is sound; a root that isn't trusted does not make it invalid.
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
        // Receives the Contents folder of a signed copy. The streams are temporaries, closed and
        // flushed before validation reads the files. A single added space is enough for a failure,
        // because bytes are hashed and not parsed content.
        std::function<void(const std::filesystem::path& contents)> change;
        std::uint32_t flags;
        std::int32_t expected;
    } cases[] = {
        {"edited", [](const auto& c) { std::ofstream(c / "Resources" / "a.txt") << "changed"; }, kAll, status::kBadResource},
        {"removed", [](const auto& c) { std::filesystem::remove(c / "Resources" / "a.txt"); }, kAll, status::kBadResource},
        {"added, strict", [](const auto& c) { std::ofstream(c / "Resources" / "new.txt") << "x"; }, kStrict, status::kBadResource},
        // The platform reports an added file without the strict flag too.
        {"added, not strict", [](const auto& c) { std::ofstream(c / "Resources" / "new.txt") << "x"; }, kAll, status::kBadResource},
        {"omitted .DS_Store, strict", [](const auto& c) { std::ofstream(c / "Resources" / ".DS_Store") << "x"; }, kStrict, status::kOk},
        {"Info.plist edited", [](const auto& c) { std::ofstream(c / "Info.plist", std::ios::app) << " "; }, kAll, status::kInfoPlistFailed},
        {"CodeResources edited", [](const auto& c) { std::ofstream(c / "_CodeSignature" / "CodeResources", std::ios::app) << " "; }, kAll, status::kResourcesInvalid},
        {"edited, resources not validated",
         [](const auto& c) { std::ofstream(c / "Resources" / "a.txt") << "changed"; },
         kAll | codeSigningFlag::kDoNotValidateResources, status::kOk},
    };
    // Signed once; the rows work on copies, so one row's damage can't reach the next.
    const auto master = signedBundle();
    for (const auto& c : cases) {
        // Removed again at the end of each round.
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
    // The helper must be signed before the outer bundle, whose seal records the helper's cdhash.
    // In the reverse order the seal would hold a hash that the helper no longer has.
    test::signTestBundle(helper, helperOptions);
    test::TestCodeSignerOptions options = helperOptions;
    // Relative to the Contents folder.
    options.nestedCode = {"Helpers/Helper.app"};
    test::signTestBundle(bundle, options);
    EXPECT_EQ(open(bundle).checkValidity(kStrict), status::kOk);

    // The helper's executable and signature stay as they were, so its cdhash still agrees with the
    // outer seal.
    dir_.write(helper / "Contents" / "Resources" / "late.txt", "x");  // breaks only the helper's own seal
    // Without kCheckNestedCode, the matching cdhash is all that is asked of the helper.
    EXPECT_EQ(open(bundle).checkValidity(kAll), status::kOk);
    EXPECT_EQ(open(bundle).checkValidity(kStrict), status::kBadNestedCode);
}

// Strict validation keeps a bundle to itself: its links lead inside it, its nested code is code
// its seal vouches for, and no byte of its executable lies outside the signature.
TEST_F(SignedCodeTest, StrictValidationRefusesWhatReachesOutsideTheBundle) {
    namespace fs = std::filesystem;
    using Contents = const fs::path&;
    // Runs as the prepare step, so the helper is in place and signed before the outer seal is
    // made. Here the seal identifies it by requirement instead of by cdhash.
    auto helperIn = [this](Contents contents, test::TestCodeSignerOptions& options) {
        const auto helper = test::makeSignedFixtureBundle(contents / "Helpers", "Helper", {"arm64"});
        test::signTestBundle(helper, teamOptions());
        options.nestedCodeByRequirement = {"Helpers/Helper.app"};
    };
    // The added bytes belong to no slice and are covered by no hash, which is why lenient
    // validation doesn't see them.
    auto append = [](Contents contents) { std::ofstream(contents / "MacOS" / "Fixture", std::ios::binary | std::ios::app) << std::string(16, 'x'); };
    struct Case {
        const char* name;
        // Links are made at this stage so that the seal includes them. Lenient validation then
        // accepts them, and a strict failure can be due only to where they lead.
        std::function<void(Contents, test::TestCodeSignerOptions&)> beforeSigning;
        std::function<void(Contents)> afterSigning;
        std::int32_t strict;
        std::int32_t lenient;  // all architectures, without kStrictValidate
        // Rows may leave this out; the last one sets two architectures to put the stray bytes
        // behind a fat file's final slice.
        std::vector<std::string> architectures = {"arm64"};
    } cases[] = {
        {"a link to a file beside it", [](Contents c, auto&) { fs::create_symlink("a.txt", c / "Resources" / "alias"); }, {},
         status::kOk, status::kOk},
        {"a link out of the bundle", [](Contents c, auto&) { fs::create_symlink("../../../outside.txt", c / "Resources" / "out"); },
         {}, status::kInvalidSymlink, status::kOk},
        {"an absolute link", [](Contents c, auto&) { fs::create_symlink("/etc/hosts", c / "Resources" / "hosts"); }, {},
         status::kInvalidSymlink, status::kOk},
        {"a link out through another link",
         [](Contents c, auto&) {
             fs::create_directory_symlink("..", c / "Resources" / "up");  // the Contents folder
             // Taken as text, "up/.." cancels out and the path ends in Contents. Followed on disk,
             // "up" is Contents, the first ".." is Fixture.app and the second is the folder that
             // holds the bundle.
             fs::create_symlink("up/../..", c / "Resources" / "via");     // lexically inside, really outside
         },
         {}, status::kInvalidSymlink, status::kOk},
        {"nested code sealed by its requirement alone", helperIn, {}, status::kOk, status::kOk},
        {"nested code sealed by its requirement alone, replaced by other code", helperIn,
         [this](Contents c) {
             // Same team and a valid signature, but another identifier, so the helper is refused
             // for not meeting the sealed requirement. That holds without strict validation too.
             test::TestCodeSignerOptions other = teamOptions();
             other.identifier = "com.example.other";
             test::signTestBundle(c / "Helpers" / "Helper.app", other);
         },
         status::kBadNestedCode, status::kBadNestedCode},
        {"bytes appended after the signature", {}, append, status::kBadMainExecutable, status::kOk},
        {"bytes after the last slice", {}, append, status::kBadMainExecutable, status::kOk, {"arm64", "x86_64"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = bundleSignedWith(teamOptions(), c.architectures, c.beforeSigning);
        // Calling an empty std::function would throw; rows without a later change pass {}.
        if (c.afterSigning) c.afterSigning(bundle / "Contents");
        const StaticCode code = open(bundle);
        auto requirement = CodeRequirement::compile(kTeamRequirement);
        ASSERT_TRUE(requirement);
        EXPECT_EQ(code.checkValidity(kStrict, &*requirement, anchors_), c.strict);
        EXPECT_EQ(code.checkValidity(kAll, &*requirement, anchors_), c.lenient);
    }
}

TEST_F(SignedCodeTest, GarbageCmsIsAnErrorValue) {
    const auto bundle = signedBundle();
    auto signature = open(bundle).signature();
    ASSERT_TRUE(signature);
    const std::string cms = signature->cms();
    ASSERT_FALSE(cms.empty());
    // Read before anything is overwritten, because the CMS has to be found by its original bytes.
    std::string bytes = test::readFile(open(bundle).mainExecutable());
    const std::size_t at = bytes.find(cms);
    ASSERT_NE(at, std::string::npos);
    // Exactly as many bytes are replaced, so the sizes around the CMS stay right and only its
    // content is nonsense. The values start 7, 38, 69, reach 255 at i = 8 and wrap to 30. A CMS
    // message begins with 0x30, so the first byte already rules it out.
    for (std::size_t i = 0; i < cms.size(); ++i) bytes[at + i] = static_cast<char>(i * 31 + 7);
    std::ofstream(open(bundle).mainExecutable(), std::ios::binary | std::ios::trunc) << bytes;
    const StaticCode code = open(bundle);
    // Not kSignatureFailed as for a single flipped byte: here the CMS can't even be read.
    EXPECT_EQ(code.checkValidity(kAll), status::kSignatureInvalid);
    // The certificates are inside the CMS, so there is no chain to report.
    EXPECT_FALSE(code.publisher(anchors_));
    EXPECT_TRUE(code.signingInformation());  // the claims still read
}

TEST(CodeRequirementTest, SubsetCompilesRoundTripsAndRefusesTheRest) {
    // Input on the left, canonical text on the right: comments go, "exists" is spelled out and
    // identifiers gain quotes.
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
        // Encodes and decodes again; equal text shows that the binary form lost nothing.
        auto decoded = CodeRequirement::fromBlob(requirement->blob());
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(decoded->text(), canonical) << text;
    }
    // And/or chains count towards the depth limit: 70 levels under a negation are refused as
    // read, not evaluated to a "no" that the negation turns into a "yes".
    std::string deep = "!(identifier \"com.evil\"";
    for (int i = 0; i < 70; ++i) deep += " and always";
    deep += ")";
    EXPECT_EQ(CodeRequirement::compile(deep).error(), status::kRequirementInvalid);
    std::string wide = "identifier \"com.evil\"";
    // Ten fewer than above and accepted, so the limit lies between the two.
    for (int i = 0; i < 60; ++i) wide += " and always";
    auto underLimit = CodeRequirement::compile("!(" + wide + ")");
    ASSERT_TRUE(underLimit);
    CodeRequirementContext evil;
    evil.identifier = "com.evil";
    // The identifier matches and "always" holds, so the inner part is true and the negation makes
    // it false. A chain this long is thus evaluated properly.
    EXPECT_FALSE(underLimit->isSatisfiedBy(evil));
    // The decoder has to accept the depth that the compiler accepts.
    EXPECT_TRUE(CodeRequirement::fromBlob(underLimit->blob()));

    for (const char* text : {"", "anchor trusted", "entitlement[\"x\"] exists", "identifier", "certificate leaf trusted",
                             "identifier a and", "((identifier a)", "certificate leaf[subject.OU] < \"A\"",
                             "cdhash H\"xyz\"", "identifier a or or identifier b"})
        EXPECT_EQ(CodeRequirement::compile(text).error(), status::kRequirementInvalid) << text;
    // The lengths are given because the data contains zero bytes, at which a plain C string would
    // end.
    for (std::string blob : {std::string("\xFA\xDE\x0C\x00\x00\x00\x00\x10\x00\x00\x00\x01\x00\x00\x00\x10", 16),
                             std::string("\xFA\xDE\x0C\x00\x00\x00\xFF\xFF\x00\x00\x00\x01", 12)})
        EXPECT_FALSE(CodeRequirement::fromBlob(blob)) << "unknown or truncated bytecode";
}

}  // namespace
}  // namespace tandrel
