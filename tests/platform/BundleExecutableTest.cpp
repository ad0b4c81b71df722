#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/BundleExecutable.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::TempDir;

// Every reader of a bundle's main executable goes through one function, so a name that points
// outside Contents/MacOS (a downloaded artifact's Info.plist is outside input) is refused everywhere.
TEST(BundleExecutableTest, OnlyAPlainNameOfARegularFileInsideMacOSIsTaken) {
    TempDir dir;
    // A file outside the bundle that a hostile name could reach.
    std::ofstream(dir.path() / "outside") << "x";
    struct Case {
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {"Tool", true},       {"", false},          {".", false},           {"..", false},
        {"../../outside", false}, {"/bin/sh", false}, {"sub/Tool", false}, {std::string("To\0ol", 5), false},
        {"Missing", false},   {"Folder", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("name: " + c.name);
        const auto bundle = BundleBuilder(dir.path())
                                .name("App" + std::to_string(index++))
                                .executable("Tool")
                                .extra("CFBundleExecutable", c.name)
                                .write();
        std::filesystem::create_directories(bundle / "Contents" / "MacOS" / "Folder");
        const auto executable = bundleMainExecutable(bundle);
        EXPECT_EQ(executable.has_value(), c.found);
        if (executable) {
            EXPECT_EQ(*executable, bundle / "Contents" / "MacOS" / "Tool");
        }
    }
}

TEST(BundleExecutableTest, AnUnreadableInfoPlistHasNoExecutable) {
    TempDir dir;
    const auto bundle = dir.path() / "Broken.app";
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "MacOS" / "Broken") << "x";
    EXPECT_FALSE(bundleMainExecutable(bundle).has_value());
    std::ofstream(bundle / "Contents" / "Info.plist") << "not a property list";
    EXPECT_FALSE(bundleMainExecutable(bundle).has_value());
}

}  // namespace
}  // namespace tandrel
