#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ProgramLocation.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::TempDir;

void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// The program finds its files from where its executable is, whatever folder the build was copied to.
TEST(ProgramLocationTest, FindsResourcesAndToolsBesideOrAboveTheExecutable) {
    TempDir dir;
    const auto build = dir.path() / "copied-build";
    std::filesystem::create_directories(build / "resources" / "Config");
    touch(build / "tools" / "machotool");
    std::filesystem::create_directories(build / "tests");

    const ProgramLocation program(build);
    EXPECT_EQ(program.resourcesFolder(), build / "resources");
    EXPECT_EQ(program.tool("machotool"), build / "tools" / "machotool");

    const ProgramLocation test(build / "tests");
    EXPECT_EQ(test.resourcesFolder(), build / "resources");
    EXPECT_EQ(test.tool("machotool"), build / "tools" / "machotool");

    // A bundle keeps its executable in Contents/MacOS beside Contents/Resources.
    const auto contents = dir.path() / "Tandrel.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::filesystem::create_directories(contents / "Resources");
    EXPECT_EQ(ProgramLocation(contents / "MacOS").resourcesFolder(), contents / "Resources");

    // Nothing found: no resources, and the tool is named where it was looked for first.
    const ProgramLocation bare(dir.path() / "empty" / "bin");
    EXPECT_FALSE(bare.resourcesFolder().has_value());
    EXPECT_EQ(bare.tool("machotool"), dir.path() / "empty" / "bin" / "tools" / "machotool");
}

// The running test program itself sits in the build's tests folder and finds the build's copies.
TEST(ProgramLocationTest, TheRunningProgramFindsTheBuildsResourcesAndTools) {
    const ProgramLocation current = ProgramLocation::current();
    const auto resources = current.resourcesFolder();
    ASSERT_TRUE(resources.has_value());
    EXPECT_TRUE(std::filesystem::exists(*resources / "Config" / "endpoints.json"));
    EXPECT_TRUE(std::filesystem::exists(current.tool("machotool")));
}

}  // namespace
}  // namespace tandrel
