// Malformed executables and signatures must give error values, never a crash or a read outside
// the bytes. Run under the debug preset (AddressSanitizer) to make out-of-bounds reads fatal.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "platform/CodeSigningStatus.h"
#include "platform/EmbeddedSignature.h"
#include "platform/MachOFile.h"
#include "platform/StaticCode.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::TempDir;

// Mach-O header and load command fields of the arm64 fixture are little-endian: the value
// 0x01020304 is stored as 04 03 02 01.
void put32le(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
// Signature blobs are big-endian whatever the architecture: 0x01020304 is stored as 01 02 03 04.
// Using the wrong helper would still damage the field, but not with the value a case names.
void put32be(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// Builds a fresh signed bundle for each test and finds the offsets of its signature structures.
// original_ stays unchanged as the reference; tests damage copies of it and pass them to
// exercise().
class CodeSignatureRobustnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests never see empty
        // offsets or an empty original_.
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
        bundle_ = test::makeSignedFixtureBundle(dir_.path(), "Fixture", {"arm64"});
        executable_ = bundle_ / "Contents" / "MacOS" / "Fixture";
        original_ = test::readFile(executable_);
        auto file = MachOFile::parse(original_);
        ASSERT_TRUE(file);
        slice_ = file->slices()[0];
        ASSERT_TRUE(slice_.codeSignature);
        // The data offset serves directly as a file offset. That holds because the fixture has a
        // single arm64 slice starting at byte 0; in a fat file the slice's own offset would have
        // to be added.
        superBlob_ = slice_.codeSignature->dataOffset;
        auto signature = EmbeddedSignature::parse(std::string_view(original_).substr(superBlob_));
        ASSERT_TRUE(signature);
        // The linker's signature has one index entry: the code directory.
        const auto offset = static_cast<std::uint8_t>(original_[superBlob_ + 16]) << 24 |
                            static_cast<std::uint8_t>(original_[superBlob_ + 17]) << 16 |
                            static_cast<std::uint8_t>(original_[superBlob_ + 18]) << 8 |
                            static_cast<std::uint8_t>(original_[superBlob_ + 19]);
        // The index entry follows the 12-byte SuperBlob header (magic, length, count): its type is
        // at 12 and its offset at 16. That offset counts from the start of the SuperBlob, hence
        // the addition.
        codeDirectory_ = superBlob_ + static_cast<std::size_t>(offset);
        // Confirms the code directory's magic, so that the fixed field offsets used by the damage
        // cases land on the intended fields.
        ASSERT_EQ(std::string_view(original_).substr(codeDirectory_, 4), std::string_view("\xFA\xDE\x0C\x02", 4));
    }

    // Every reader over the bytes, in the order a caller uses them; returns the validation status.
    std::int32_t exercise(const std::string& bytes,
                          std::uint32_t flags = codeSigningFlag::kCheckAllArchitectures |
                                                codeSigningFlag::kDoNotValidateResources) {
        (void)MachOFile::parse(bytes);
        // StaticCode reads from disk, so the bytes replace the bundle's executable. Each call
        // overwrites the previous one, and nothing carries over between calls.
        dir_.write(executable_, bytes);
        auto code = StaticCode::createWithPath(bundle_);
        // A bundle that cannot even be opened gives its error as the status, so callers compare
        // one number whichever stage refused the bytes.
        if (!code) return code.error();
        (void)code->signingInformation();
        return code->checkValidity(flags);
    }

    TempDir dir_;
    std::filesystem::path bundle_, executable_;
    std::string original_;
    MachOSlice slice_;
    // Both are byte offsets from the start of the executable; the damage cases add field offsets
    // to them.
    std::size_t superBlob_ = 0, codeDirectory_ = 0;
};

TEST_F(CodeSignatureRobustnessTest, TargetedDamageGivesAnErrorValue) {
    // The 64-bit Mach-O header takes 32 bytes, so the first load command starts there and its size
    // field is at 32 + 4. In the header itself the command count is at 16 and the size of the
    // command area at 20.
    const std::size_t firstCommand = 32;
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        bool parses;  // whether the Mach-O structure itself still reads
    };
    // Local copies let the lambdas capture plain numbers by value instead of the fixture.
    const std::size_t blob = superBlob_, cd = codeDirectory_;
    const Case cases[] = {
        {"truncated inside the load commands", [](std::string& b) { b.resize(200); }, false},
        {"truncated inside the signature", [blob](std::string& b) { b.resize(blob + 40); }, false},
        {"oversized command count", [](std::string& b) { put32le(b, 16, 0xFFFFFFFF); }, false},
        {"oversized command area", [](std::string& b) { put32le(b, 20, 0xFFFFFFF0); }, false},
        {"zero-sized (looping) command", [=](std::string& b) { put32le(b, firstCommand + 4, 0); }, false},
        {"command larger than the area", [=](std::string& b) { put32le(b, firstCommand + 4, 0x7FFFFFF0); }, false},
        {"signature offset past the end", [this](std::string& b) { put32le(b, slice_.codeSignature->commandOffset + 8, 0xFFFFFF00); }, false},
        {"SuperBlob count too large", [blob](std::string& b) { put32be(b, blob + 8, 0x10000000); }, true},
        {"SuperBlob index outside the file", [blob](std::string& b) { put32be(b, blob + 16, 0xFFFFFFF0); }, true},
        {"SuperBlob length too large", [blob](std::string& b) { put32be(b, blob + 4, 0x7FFFFFFF); }, true},
        {"blob length too large", [cd](std::string& b) { put32be(b, cd + 4, 0x7FFFFFFF); }, true},
        {"hash offset outside", [cd](std::string& b) { put32be(b, cd + 16, 0xFFFFFFF0); }, true},
        {"code slot count too large", [cd](std::string& b) { put32be(b, cd + 28, 0x0FFFFFFF); }, true},
        {"special slot count too large", [cd](std::string& b) { put32be(b, cd + 24, 0x0FFFFFFF); }, true},
        {"identifier outside", [cd](std::string& b) { put32be(b, cd + 20, 0xFFFFFFF0); }, true},
        {"unknown hash type", [cd](std::string& b) { b[cd + 37] = 9; }, true},
        {"page size out of range", [cd](std::string& b) { b[cd + 39] = static_cast<char>(0xFF); }, true},
        {"code limit past the signature", [cd](std::string& b) { put32be(b, cd + 32, 0x00100000); }, true},
    };
    for (const auto& c : cases) {
        // Every case starts from the intact bytes; otherwise a later case could fail because of
        // earlier damage and prove nothing about its own.
        std::string bytes = original_;
        c.damage(bytes);
        // Damage inside the signature leaves the Mach-O structure readable, so parsing succeeds
        // and only the validation below refuses it. Cutting the file inside the signature breaks
        // parsing too, since the load command then points past the end.
        EXPECT_EQ(MachOFile::parse(bytes).has_value(), c.parses) << c.name;
        EXPECT_NE(exercise(bytes), codeSigningStatus::kOk) << c.name;
    }
}

TEST_F(CodeSignatureRobustnessTest, RandomMutationsNeverCrash) {
    // The fixed seed gives the same mutations on every run over the same fixture bytes, so a crash
    // can be reproduced.
    std::mt19937 random(20261214);
    // Mutations are confined to the two areas the parsers interpret: the first 800 bytes, with the
    // header and the start of the load commands, and everything from the signature to the end.
    // Even rounds take the first, odd rounds the second.
    const std::size_t regions[][2] = {{0, 800}, {superBlob_, original_.size()}};
    for (int round = 0; round < 400; ++round) {
        std::string bytes = original_;
        const auto& region = regions[round % 2];
        // The distribution includes both ends, hence the - 1: for the first region it yields 0 to
        // 799.
        std::uniform_int_distribution<std::size_t> where(region[0], region[1] - 1);
        const int flips = 1 + static_cast<int>(random() % 8);
        // The new byte may equal the old one, so a mutated file may still be valid. That is why
        // the status of these rounds is ignored.
        for (int i = 0; i < flips; ++i) bytes[where(random)] = static_cast<char>(random() & 0xFF);
        // Every seventh round also cuts the file at a point inside its region: round 0 leaves at
        // most 799 bytes, round 7 cuts within the signature.
        if (round % 7 == 0) bytes.resize(where(random));
        (void)exercise(bytes);
    }
    // The undamaged file still validates (a linker signature seals no resources and binds no
    // Info.plist, so only the executable's signature is judged).
    EXPECT_EQ(exercise(original_), codeSigningStatus::kOk);
}

}  // namespace
}  // namespace tandrel
