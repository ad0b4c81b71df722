/*
 * Checks how code signatures are read and validated, on executables and bundles built in a
 * temporary folder. The tests build a fixture, in two cases flip a byte of it on disk, then open
 * it through StaticCode::createWithPath and compare the reported status with the expected one. The
 * expected cdhash is computed by the helpers here from the raw file, so the reader is not measured
 * against itself. When the build tools are missing, the fixture class skips the tests.
 */
#include "platform/StaticCode.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/Crypto.h"
#include "platform/CodeSigningStatus.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::TempDir;
namespace status = codeSigningStatus;

// Starts from the highest byte, so 78 56 34 12 gives 0x12345678. The cast stops a char of 0x80 or
// more from sign-extending over the upper bits. There is no bounds check: four bytes must exist at
// the offset.
std::uint32_t le32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}
// Signature blobs are big-endian whatever the processor, unlike the load commands around them; 00
// 00 01 02 gives 258.
std::uint32_t be32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}

// The cdhash worked out here from the raw bytes of a thin 64-bit file, without the reader:
// find LC_CODE_SIGNATURE (0x1d), walk the SuperBlob index to slot 0, hash the CodeDirectory.
std::string independentCdhashHex(const std::string& file) {
    const std::uint32_t commands = le32(file, 16);
    // The 64-bit Mach-O header takes 32 bytes, with the number of load commands at offset 16.
    std::size_t offset = 32;
    for (std::uint32_t i = 0; i < commands; ++i) {
        if (le32(file, offset) == 0x1D) {
            const std::size_t superBlob = le32(file, offset + 8);
            const std::uint32_t count = be32(file, superBlob + 8);
            for (std::uint32_t j = 0; j < count; ++j) {
                // An 12-byte SuperBlob header comes before index entries of 8 bytes, type first
                // and then offset: entry 1 has its type at 20 and its offset at 24.
                if (be32(file, superBlob + 12 + 8 * j) != 0) continue;
                // Index offsets count from the start of the SuperBlob, not of the file.
                const std::size_t cd = superBlob + be32(file, superBlob + 16 + 8 * j);
                // The length at offset 4 includes the blob's own header, so the whole
                // CodeDirectory is hashed.
                const Sha256Digest digest = sha256(std::string_view(file).substr(cd, be32(file, cd + 4)));
                // A cdhash keeps the first 20 of the 32 digest bytes, which makes 40 hex digits.
                return toHex(std::string(reinterpret_cast<const char*>(digest.data()), 20));
            }
        }
        offset += le32(file, offset + 4);
    }
    return {};
}

class StaticCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running.
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
    }
    TempDir dir_;
};

TEST_F(StaticCodeTest, LinkerSignedBundleReadsAsAdHocWithTheLinkersIdentifierAndItsExecutableValidates) {
    const auto bundle = test::makeSignedFixtureBundle(dir_.path(), "Fixture", {"arm64"});
    auto code = StaticCode::createWithPath(bundle);
    ASSERT_TRUE(code) << code.error();
    EXPECT_TRUE(code->isBundle());
    EXPECT_EQ(code->mainExecutable(), bundle / "Contents" / "MacOS" / "Fixture");
    auto information = code->signingInformation();
    ASSERT_TRUE(information) << information.error();
    EXPECT_EQ(information->identifier, "Fixture");
    EXPECT_FALSE(information->teamIdentifier);
    // Masked, so that other flag bits may be set without failing the test.
    EXPECT_EQ(information->flags & 0x2, 0x2u);
    EXPECT_EQ(information->flags & 0x20000, 0x20000u);
    EXPECT_FALSE(information->hasCmsSignature);
    EXPECT_EQ(information->cdhashHex(), independentCdhashHex(test::readFile(code->mainExecutable())));
    EXPECT_EQ(code->checkValidity(codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kDoNotValidateResources), status::kOk);
    // The linker seals no resources: the bundle as a whole does not validate.
    EXPECT_EQ(code->checkValidity(codeSigningFlag::kCheckAllArchitectures), status::kResourcesNotSealed);
    EXPECT_EQ(StaticCode::createWithPath(code->mainExecutable())->checkValidity(codeSigningFlag::kCheckAllArchitectures), status::kOk);
}

TEST_F(StaticCodeTest, OneFlippedByteInTextFailsValidationButStillReads) {
    const auto bundle = test::makeSignedFixtureBundle(dir_.path(), "Fixture", {"arm64"});
    const auto executable = bundle / "Contents" / "MacOS" / "Fixture";
    auto file = MachOFile::read(executable);
    ASSERT_TRUE(file);
    const MachOSegment* text = file->slices()[0].segment("__TEXT");
    ASSERT_NE(text, nullptr);
    std::string bytes = test::readFile(executable);
    // Lands inside __TEXT, 100 bytes before its end, which the signature covers. XOR guarantees a
    // changed byte, where storing a fixed value might match the old one.
    bytes[text->fileOffset + text->fileSize - 100] ^= 0x01;
    dir_.write(executable, bytes);

    auto code = StaticCode::createWithPath(bundle);
    ASSERT_TRUE(code);
    // The signature lies outside __TEXT, so it can still be read after the damage.
    EXPECT_TRUE(code->signingInformation());
    // The bundle seals no resources either, so this also fixes the order: a damaged executable is
    // reported ahead of the missing seal.
    EXPECT_EQ(code->checkValidity(codeSigningFlag::kCheckAllArchitectures), status::kSignatureFailed);
}

TEST_F(StaticCodeTest, OnlyAllArchitecturesSeesADamagedSecondSlice) {
    const auto bundle = test::makeSignedFixtureBundle(dir_.path(), "Fixture", {"arm64", "x86_64"});
    const auto executable = bundle / "Contents" / "MacOS" / "Fixture";
    auto file = MachOFile::read(executable);
    ASSERT_TRUE(file);
    const MachOSlice* intel = file->slice("x86_64");
    ASSERT_NE(intel, nullptr);
    std::string bytes = test::readFile(executable);
    // __TEXT begins where its slice begins, so the slice offset plus the segment size, less 64,
    // falls just before the segment's end.
    bytes[intel->fileOffset + intel->segment("__TEXT")->fileSize - 64] ^= 0x40;
    dir_.write(executable, bytes);

    auto code = StaticCode::createWithPath(bundle);
    ASSERT_TRUE(code);
    const std::uint32_t executableOnly = codeSigningFlag::kDoNotValidateResources;
    EXPECT_EQ(code->checkValidity(executableOnly), status::kOk);  // the arm64 slice is untouched
    EXPECT_EQ(code->checkValidity(executableOnly | codeSigningFlag::kCheckAllArchitectures), status::kSignatureFailed);
}

TEST_F(StaticCodeTest, UnsignedAndUnreadableCodeGiveTheirStatus) {
    test::compileMachOFixture(dir_ / "plain", {.adHocSign = false});
    // A file that is not Mach-O at all opens too, and counts as unsigned rather than as an error
    // of format.
    dir_.write("script", "#!/bin/sh\n");
    std::filesystem::create_directories(dir_ / "NotABundle");
    const auto bundle = test::makeSignedFixtureBundle(dir_.path(), "Linked", {"arm64"});
    std::filesystem::create_symlink(bundle, dir_ / "Alias.app");

    auto plain = StaticCode::createWithPath(dir_ / "plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->signingInformation().error(), status::kUnsigned);
    EXPECT_EQ(plain->checkValidity(0), status::kUnsigned);
    auto script = StaticCode::createWithPath(dir_ / "script");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->signingInformation().error(), status::kUnsigned);

    // These two fail on opening, whereas unsigned code opens and fails only when its signature is
    // asked for.
    EXPECT_EQ(StaticCode::createWithPath(dir_ / "missing").error(), status::kStaticCodeNotFound);
    EXPECT_EQ(StaticCode::createWithPath(dir_ / "NotABundle").error(), status::kBadBundleFormat);

    auto alias = StaticCode::createWithPath(dir_ / "Alias.app");
    ASSERT_TRUE(alias);
    // The path comes back with links resolved, so the expected side is made canonical as well.
    EXPECT_EQ(alias->path(), std::filesystem::canonical(bundle));
    EXPECT_EQ(alias->signingInformation()->identifier, "Linked");
}

}  // namespace
}  // namespace tandrel
