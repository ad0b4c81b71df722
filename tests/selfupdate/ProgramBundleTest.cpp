// The program's bundle as the build assembles it: the tree a self-update replaces, signed so that
// the same code-identity reader the relauncher and the helper use accepts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/CodeRequirement.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/CodeSigningStatus.h"
#include "platform/ProgramLocation.h"
#include "platform/StaticCode.h"
#include "selfupdate/SelfUpdateService.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

#ifdef TANDREL_BUNDLE
TEST(ProgramBundle, TheBuildMakesASignedBundleThatFindsItsOwnResourcesAndTools) {
    const fs::path bundle = TANDREL_BUNDLE;
    const fs::path contents = bundle / "Contents";
    const auto running = SelfUpdateRunningApplication::of(contents / "MacOS" / "Tandrel", "none", "none");
    EXPECT_EQ(running.bundleURL, bundle);
    EXPECT_EQ(running.version, TANDREL_BUNDLE_VERSION);
    EXPECT_EQ(running.build, TANDREL_BUNDLE_BUILD);
    EXPECT_TRUE(fs::is_regular_file(contents / "Library/LaunchServices/com.tandrel.pro.Hopover"));

    // What the program and its tools find from their own paths inside the bundle.
    const ProgramLocation program(contents / "MacOS");
    EXPECT_EQ(program.resourcesFolder(), contents / "Resources");
    EXPECT_TRUE(fs::is_regular_file(contents / "Resources/CodeSigning/AppleRoots/apple-root-ca.pem"));
    for (const char* tool : {"hdiutil", "ditto", "codesign", "xattr", "open", "machotool", "com.tandrel.pro.Wardkeep"}) {
        SCOPED_TRACE(tool);
        EXPECT_EQ(program.tool(tool), contents / "tools" / tool);
        EXPECT_TRUE(fs::exists(program.tool(tool)));
    }

    // Strictly valid under the build's development anchor, as the application itself.
    const auto anchors = CodeSigningAnchors::fromFiles({fs::path(TANDREL_DEVELOPMENT_SIGNING) / "code-signing-root.pem"});
    ASSERT_TRUE(anchors);
    const auto requirement = CodeRequirement::compile(
        R"(anchor apple generic and identifier "com.tandrel.pro" and certificate leaf[subject.OU] = "K9TQMV3XRB")");
    ASSERT_TRUE(requirement);
    const std::uint32_t strict = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kCheckNestedCode |
                                 codeSigningFlag::kStrictValidate;
    auto code = StaticCode::createWithPath(bundle);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->checkValidity(strict, &*requirement, *anchors), codeSigningStatus::kOk);

    // A copy with one sealed link pointed elsewhere is refused: every file and link is covered.
    test::TempDir dir;
    const fs::path copy = dir / "Tandrel.app";
    fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(copy / "Contents/tools/ditto");
    fs::create_symlink("machotool", copy / "Contents/tools/ditto");
    auto changed = StaticCode::createWithPath(copy);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->checkValidity(strict, &*requirement, *anchors), codeSigningStatus::kBadResource);
}
#endif

}  // namespace
}  // namespace tandrel
