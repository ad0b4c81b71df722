/*
 * Checks that the bundles other tests rely on are well formed, by reading them back through
 * independent means. Executables are shown to the command-line tools lipo and file, and property
 * lists are parsed with libplist. The helpers at the top wrap those tools and own what they
 * return; the tests then write a bundle to a temporary folder and compare what was read with what
 * was asked for.
 */
#include "support/BundleBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <plist/plist.h>
#include <sys/stat.h>

#include "support/TempDir.h"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

// Runs a tool on one file and returns its standard output (the path is single-quoted).
std::string runTool(const std::string& tool, const fs::path& file) {
    // The quotes keep spaces in the path together, but a path that itself holds a single quote
    // would end the quoting early. Error output is dropped so that only the answer is compared.
    std::string command = tool + " '" + file.string() + "' 2>/dev/null";
    // The deleter closes the pipe on each way out, and unique_ptr skips it when popen returned
    // null.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    // A pipe that cannot be opened gives an empty string, which then fails the caller's
    // comparison.
    if (!pipe) return {};
    std::string output;
    char buffer[512];
    while (std::size_t count = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, count);
    return output;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// plist_t is a plain pointer to void, which has no usable default deleter, so unique_ptr needs
// this one. Freeing the root also frees the nodes below it.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};

std::unique_ptr<void, PlistDeleter> readPlist(const fs::path& path) {
    std::string bytes = readFile(path);
    // Stays null when parsing fails, so callers must test the returned pointer before using it.
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    return std::unique_ptr<void, PlistDeleter>(root);
}

// An absent key and a value of another type both give an empty result. The node still belongs to
// the dictionary and must not be freed here.
std::optional<std::string> stringValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    // libplist allocates a copy for the caller, which is why the text is moved into a std::string
    // and then released.
    plist_get_string_val(node, &value);
    std::string result(value);
    free(value);
    return result;
}

// One executable to build and what the tools should say about it. forceFat asks for the universal
// container even around a single architecture.
struct MachOCase {
    std::vector<std::string> architectures;
    bool forceFat;
    const char* lipoArchs;
    const char* fileDescription;  // a part of `file -b`'s answer
};

TEST(BundleBuilder, MachOExecutablesAreRecognisedByLipoAndFile) {
    // One architecture gives a thin file and several give a universal one. The order asked for is
    // kept, so x86_64 stays ahead of arm64e in lipo's list.
    const MachOCase cases[] = {
        {{"arm64"}, false, "arm64", "Mach-O 64-bit arm64 executable"},
        {{"x86_64"}, false, "x86_64", "Mach-O 64-bit x86_64 executable"},
        {{"i386"}, false, "i386", "Mach-O i386 executable"},
        {{"arm64", "x86_64"}, false, "arm64 x86_64", "Mach-O universal binary with 2 architectures"},
        {{"x86_64", "arm64e", "x86_64h"}, false, "x86_64 arm64e x86_64h", "Mach-O universal binary with 3 architectures"},
        {{"arm64"}, true, "arm64", "Mach-O universal binary with 1 architecture"},
    };
    TempDir dir;
    int index = 0;
    for (const auto& c : cases) {
        std::string name = "App" + std::to_string(index++);
        auto bundle = BundleBuilder(dir.path()).name(name).executable(name, c.architectures).forceFat(c.forceFat).write();
        auto executable = bundle / "Contents/MacOS" / name;
        ASSERT_TRUE(fs::is_regular_file(executable));
        EXPECT_EQ(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        // The tool ends its list with white space, which has to go before an exact comparison.
        EXPECT_EQ(trimmed(runTool("/usr/bin/llvm-lipo-14 -archs", executable)), c.lipoArchs) << name;
        // Only a part of the answer is looked for, because the tool adds further details after it.
        EXPECT_NE(runTool("/usr/bin/file -b", executable).find(c.fileDescription), std::string::npos)
            << name << ": " << runTool("/usr/bin/file -b", executable);
    }
}

TEST(BundleBuilder, FatSlicesSitAtPageBoundaries) {
    std::string fat = makeMachO({"arm64", "x86_64"});
    // The header fills one page of 4096 bytes and each of the two slices another, so the slices
    // start at 4096 and 8192 and the file ends at 12288.
    ASSERT_EQ(fat.size(), 3u * 4096);
    // The universal header is big-endian, unlike the slices it holds, so its magic number reads in
    // natural order.
    EXPECT_EQ(fat.substr(0, 4), std::string("\xCA\xFE\xBA\xBE"));
    EXPECT_EQ(fat.substr(4096, 4), std::string("\xCF\xFA\xED\xFE"));  // MH_MAGIC_64, little-endian
    EXPECT_EQ(fat.substr(8192, 4), std::string("\xCF\xFA\xED\xFE"));
    // An unknown architecture and an empty list are both errors, so a mistyped name cannot quietly
    // yield a useless file.
    EXPECT_THROW(makeMachO({"sparc"}), std::invalid_argument);
    EXPECT_THROW(makeMachO({}), std::invalid_argument);
}

TEST(BundleBuilder, WritesInfoPlistInBothFormats) {
    for (auto format : {InfoPlistFormat::xml, InfoPlistFormat::binary}) {
        // Created inside the loop, so each format writes its Foo.app into an empty folder.
        TempDir dir;
        auto bundle = BundleBuilder(dir.path())
                          .name("Foo")
                          .bundleIdentifier("com.x.foo")
                          .version("1.2.3")
                          .build("45")
                          .executable("FooBin", {"arm64"})
                          .infoPlistFormat(format)
                          .extra("SUFeedURL", "https://example.com/appcast.xml")
                          .extra("LSMinimumSystemVersion", std::string("12.0"))
                          .extra("CFBundleVersion", "46")  // an extra replaces a standard key
                          .extra("LSUIElement", true)
                          .extra("Count", 3)
                          .write();
        EXPECT_EQ(bundle, dir / "Foo.app");
        std::string raw = readFile(bundle / "Contents/Info.plist");
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix that tells the two formats apart.
        EXPECT_EQ(raw.rfind(format == InfoPlistFormat::binary ? "bplist00" : "<?xml", 0), 0u);

        auto plist = readPlist(bundle / "Contents/Info.plist");
        ASSERT_NE(plist, nullptr);
        EXPECT_EQ(stringValue(plist.get(), "CFBundleIdentifier"), "com.x.foo");
        EXPECT_EQ(stringValue(plist.get(), "CFBundleName"), "Foo");
        EXPECT_EQ(stringValue(plist.get(), "CFBundleShortVersionString"), "1.2.3");
        // build("45") was called first, and the later extra takes its place.
        EXPECT_EQ(stringValue(plist.get(), "CFBundleVersion"), "46");
        EXPECT_EQ(stringValue(plist.get(), "CFBundleExecutable"), "FooBin");
        EXPECT_EQ(stringValue(plist.get(), "SUFeedURL"), "https://example.com/appcast.xml");
        plist_t flag = plist_dict_get_item(plist.get(), "LSUIElement");
        ASSERT_NE(flag, nullptr);
        // The node type is checked because a flag must be stored as a real boolean, not as a
        // number or text.
        EXPECT_EQ(plist_get_node_type(flag), PLIST_BOOLEAN);
        plist_t count = plist_dict_get_item(plist.get(), "Count");
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(plist_get_node_type(count), PLIST_UINT);
        EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS/FooBin"));
    }
}

TEST(BundleBuilder, LeavesOutWhatATestAsksToLeaveOut) {
    TempDir dir;
    auto bundle = BundleBuilder(dir.path())
                      .name("Bare")
                      .folderName("Bare Edition.app")
                      .without("CFBundleShortVersionString")
                      .noExecutable()
                      .file("Contents/Resources/readme.txt", "hello")
                      .write();
    // The folder name is set apart from the bundle's name, so the two may differ.
    EXPECT_EQ(bundle, dir / "Bare Edition.app");
    auto plist = readPlist(bundle / "Contents/Info.plist");
    ASSERT_NE(plist, nullptr);
    EXPECT_FALSE(stringValue(plist.get(), "CFBundleShortVersionString").has_value());
    EXPECT_FALSE(stringValue(plist.get(), "CFBundleExecutable").has_value());
    // Leaving out the executable removes the key and also the MacOS folder, not just the file.
    EXPECT_FALSE(fs::exists(bundle / "Contents/MacOS"));
    EXPECT_EQ(readFile(bundle / "Contents/Resources/readme.txt"), "hello");

    // The raw text is written as it stands, even though it is no complete property list, so tests
    // can produce damaged bundles.
    auto broken = BundleBuilder(dir.path()).name("Broken").rawInfoPlist("<plist><dict>").write();
    EXPECT_EQ(readFile(broken / "Contents/Info.plist"), "<plist><dict>");
}

}  // namespace
}  // namespace tandrel::test
