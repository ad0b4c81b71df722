/*
 * Tests the Mach-O reader on executables built on the spot and on short hand-made byte strings.
 * The built files are read through MachOFile::read, and for the thin one the key values are
 * compared with what llvm-otool prints, so the reader is not judged by its own output. The fat
 * file joins two such builds to check that slices are kept apart. The format tests need no
 * external tools and run everywhere.
 */
#include "platform/MachOFile.h"

#include <gtest/gtest.h>

#include "base/Subprocess.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::TempDir;

// Only tests that compile fixtures use this class; the tools they need may be missing, and then
// they are skipped, not failed.
class MachOFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
    }
    TempDir dir_;
};

// What llvm-otool-14 says about a load command field, for comparison with our reader.
std::string otoolField(const std::filesystem::path& file, const std::string& command, const std::string& field) {
    SubprocessRequest request;
    request.executable = "/usr/bin/llvm-otool-14";
    request.arguments = {"-l", file.string()};
    auto result = runSubprocess(request);
    // An empty answer cannot equal a version or a number from the reader, so a failing tool makes
    // the comparison fail instead of passing unnoticed.
    if (!result || result->exitCode != 0) return {};
    // Holds the name of the load command whose lines are being read. Several commands have fields
    // of the same name, such as dataoff, so a field counts only while the wanted command is
    // current.
    std::string current;
    std::size_t start = 0;
    const std::string& text = result->standardOutput;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a newline; it then ends with the text, and start moves past the
        // end and stops the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // otool indents its lines. On a line of spaces only, the search gives npos and the whole
        // line is erased.
        line.erase(0, line.find_first_not_of(' '));
        // The space after "cmd" matters: it keeps "cmdsize" lines from being taken for the start
        // of a new command.
        if (line.rfind("cmd ", 0) == 0) current = line.substr(4);
        else if (current == command && line.rfind(field + " ", 0) == 0) return line.substr(field.size() + 1);
    }
    return {};
}

TEST_F(MachOFileTest, ThinArm64ExecutableMatchesWhatOtoolReads) {
    const auto path = dir_ / "tool";
    test::compileMachOFixture(path, {.architecture = "arm64", .minimumOS = "13.0"});
    auto file = MachOFile::read(path);
    ASSERT_TRUE(file) << file.error().description();
    EXPECT_FALSE(file->isFat());
    ASSERT_EQ(file->slices().size(), 1u);
    const MachOSlice& slice = file->slices()[0];
    EXPECT_EQ(slice.architecture, "arm64");
    EXPECT_TRUE(slice.is64Bit);
    // File type 2 is MH_EXECUTE, a main executable.
    EXPECT_EQ(slice.fileType, 2u);
    ASSERT_TRUE(slice.macOSDeploymentTarget());
    EXPECT_EQ(slice.macOSDeploymentTarget()->text(), "13.0");
    EXPECT_EQ(slice.macOSDeploymentTarget()->text(), otoolField(path, "LC_BUILD_VERSION", "minos"));
    ASSERT_TRUE(slice.codeSignature);
    EXPECT_EQ(std::to_string(slice.codeSignature->dataOffset), otoolField(path, "LC_CODE_SIGNATURE", "dataoff"));
    EXPECT_EQ(std::to_string(slice.codeSignature->dataSize), otoolField(path, "LC_CODE_SIGNATURE", "datasize"));
    ASSERT_NE(slice.segment("__TEXT"), nullptr);
    ASSERT_NE(slice.segment("__LINKEDIT"), nullptr);
    EXPECT_EQ(file->slice("x86_64"), nullptr);
}

TEST_F(MachOFileTest, FatFileReadsEverySliceWithItsOwnDeploymentTarget) {
    // The two targets differ on purpose: 12.6.1 has a patch number, and 10.13 is old enough to be
    // recorded with the older load command. A reader mixing up the slices would show the wrong
    // version.
    test::compileMachOFixture(dir_ / "a", {.architecture = "arm64", .minimumOS = "12.6.1"});
    test::compileMachOFixture(dir_ / "x", {.architecture = "x86_64", .minimumOS = "10.13"});
    test::makeFatFixture(dir_ / "fat", {dir_ / "a", dir_ / "x"});
    auto file = MachOFile::read(dir_ / "fat");
    ASSERT_TRUE(file) << file.error().description();
    EXPECT_TRUE(file->isFat());
    ASSERT_EQ(file->slices().size(), 2u);
    const MachOSlice* arm = file->slice("arm64");
    const MachOSlice* intel = file->slice("x86_64");
    ASSERT_TRUE(arm && intel);
    EXPECT_EQ(arm->macOSDeploymentTarget()->text(), "12.6.1");
    EXPECT_EQ(arm->buildVersions.size(), 1u);
    EXPECT_TRUE(intel->buildVersions.empty());  // an old target is written as LC_VERSION_MIN_MACOSX
    ASSERT_EQ(intel->versionMinMacOS.size(), 1u);
    EXPECT_EQ(intel->macOSDeploymentTarget()->text(), "10.13");
    // In a fat file the fat header comes first, so no slice can begin at 0.
    EXPECT_GT(intel->fileOffset, 0u);
    // Finding a Mach-O magic at the start of the slice's bytes shows that its offset points at a
    // real header.
    EXPECT_TRUE(MachOFile::hasMachOMagic(file->sliceBytes(*intel)));
    EXPECT_TRUE(arm->codeSignature && intel->codeSignature);
}

TEST(MachOFileFormatTest, RefusesWhatIsNotMachO) {
    // The kinds separate foreign files from broken ones. A Java class file shares the magic
    // CAFEBABE with fat files; its next word, 0x34, reads as 52 architectures, far more than the
    // remaining 64 bytes can describe. The explicit string lengths keep the NUL bytes.
    struct Case {
        const char* name;
        std::string bytes;
        MachOError::Kind kind;
    } cases[] = {
        {"empty", "", MachOError::Kind::notMachO},
        {"text", "#!/bin/sh\necho hi\n", MachOError::Kind::notMachO},
        {"java class file", std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x34", 8) + std::string(64, '\0'),
         MachOError::Kind::malformed},
        {"big-endian slice", std::string("\xFE\xED\xFA\xCE", 4) + std::string(64, '\0'), MachOError::Kind::unsupported},
        {"header cut short", std::string("\xCF\xFA\xED\xFE", 4) + std::string(8, '\0'), MachOError::Kind::malformed},
    };
    for (const auto& c : cases) {
        auto file = MachOFile::parse(c.bytes);
        ASSERT_FALSE(file) << c.name;
        EXPECT_EQ(file.error().kind, c.kind) << c.name << ": " << file.error().description();
    }
}

TEST(MachOFileFormatTest, VersionTextDropsOnlyAZeroPatch) {
    // The packed form holds the major version in the upper 16 bits, then one byte each for minor
    // and patch: 0x000C0601 is 12, 6 and 1. For 0x000D0000 the zero patch is dropped but the zero
    // minor stays, giving 13.0.
    EXPECT_EQ(MachOVersion::fromPacked(0x000D0000).text(), "13.0");
    EXPECT_EQ(MachOVersion::fromPacked(0x000C0601).text(), "12.6.1");
    // The major version decides first, so 12.6.1 sorts below 13.0 despite its larger minor and
    // patch numbers.
    EXPECT_LT(MachOVersion::fromPacked(0x000C0601), MachOVersion::fromPacked(0x000D0000));
}

}  // namespace
}  // namespace tandrel
