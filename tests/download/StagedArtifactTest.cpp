/*
 * Lays out small staged folders on disk and checks which application or package is picked from
 * them, or which error comes back. A Tree describes the content, build writes it below a fresh
 * TempDir, and a StagedArtifact over that directory is then queried. Expected paths are written
 * relative to the root, because the directory is known only at run time, and the tests put it in
 * front before they compare. The last test also lowers the descriptor limit of the whole process
 * around one search, so it has to put the limit back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <optional>
#include <variant>

#include "download/ArtifactStaging.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Kind = ArtifactStagingError::Kind;

// What the staged root holds, relative to it.
struct Tree {
    // Written in list order, so a bundle nested in another is listed after the outer one.
    std::vector<std::pair<fs::path, std::string>> apps = {};  // folder of the bundle, identifier
    std::vector<fs::path> packages = {};                       // flat packages (files)
    // Runs after both lists are on disk, so it can change or link to a bundle they created.
    std::function<void(const fs::path& root)> extra = {};
};

// Takes each bundle path apart for the builder: "Real/Foo.app" gives the parent "Real", the name
// "Foo" and the folder name "Foo.app". A bare "Foo.app" has an empty parent and lands in the root
// itself.
void build(const fs::path& root, const Tree& tree) {
    for (const auto& [bundle, identifier] : tree.apps) {
        test::BundleBuilder(root / bundle.parent_path())
            .name(bundle.stem().string())
            .folderName(bundle.filename().string())
            .bundleIdentifier(identifier)
            .write();
    }
    for (const auto& package : tree.packages) {
        // An ofstream creates no folders, so the parent has to exist first. For a package at the
        // top this is the root, and an existing folder is no error here.
        fs::create_directories((root / package).parent_path());
        // The temporary stream closes at the end of the statement, so the content is written out
        // before a search starts.
        std::ofstream(root / package) << "xar!";
    }
    // Calling an empty std::function throws, and most cases leave extra unset.
    if (tree.extra) tree.extra(root);
}

// Builds an expected error in one expression, so that it fits into the case table. Fields that
// fill does not touch keep what the constructor gave them.
ArtifactStagingError error(Kind kind, std::function<void(ArtifactStagingError&)> fill = {}) {
    ArtifactStagingError result(kind);
    if (fill) fill(result);
    return result;
}

// Either the path (relative to the root) or the error.
using Outcome = std::variant<fs::path, ArtifactStagingError>;

TEST(StagedArtifact, RequireApplicationPicksTheOneBundleToInstall) {
    struct Case {
        std::string name;
        Tree tree;
        // With nullopt no identifier is asked for, so a sole usable application is enough.
        std::optional<std::string> expected;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"the matching one of two usable applications",
         {{{"Foo.app", "com.example.foo"}, {"Other.app", "com.example.other"}}},
         "com.example.foo",
         fs::path("Foo.app")},
        {"trimmed and letter case ignored", {{{"Foo.app", "com.example.app"}}}, " com.example.App\n", fs::path("Foo.app")},
        {"wrong identifier beside a package",
         {{{"Foo.app", "com.example.wrong"}}, {"Install Foo.pkg"}},
         "com.example.foo",
         error(Kind::packageRequiresVerification, [](auto& e) { e.url = "Install Foo.pkg"; })},
        {"wrong identifiers alone",
         {{{"A.app", "com.example.a"}, {"B.app", "com.example.b"}}},
         "com.example.foo",
         error(Kind::applicationIdentityMismatch, [](auto& e) {
             // The error carries the identifier asked for in reason and those found instead in
             // actual.
             e.reason = "com.example.foo";
             e.actual = {"com.example.a", "com.example.b"};
         })},
        {"two matches", {{{"A.app", "com.example.foo"}, {"B.app", "COM.example.foo"}}}, "com.example.foo",
         error(Kind::ambiguousApplications, [](auto& e) { e.count = 2; })},
        {"blank identifier is none", {{{"A.app", "com.example.a"}, {"B.app", "com.example.b"}}}, "  ",
         error(Kind::ambiguousApplications, [](auto& e) { e.count = 2; })},
        {"only in __MACOSX", {{{"__MACOSX/Foo.app", "com.example.foo"}}}, "com.example.foo",
         error(Kind::applicationMissing)},
        {"an application inside an application is not found",
         {{{"Outer.app", "com.example.outer"}, {"Outer.app/Contents/Helpers/Inner.app", "com.example.inner"}}},
         "com.example.inner",
         error(Kind::applicationIdentityMismatch, [](auto& e) {
             // Inner.app is absent from actual too: the search stops at the outer bundle instead
             // of finding the inner one and rejecting it.
             e.reason = "com.example.inner";
             e.actual = {"com.example.outer"};
         })},
        {"an application inside a package bundle is found",
         {{{"Foo.pkg/Contents/Foo.app", "com.example.foo"}}},
         "com.example.foo",
         fs::path("Foo.pkg/Contents/Foo.app")},
        {"an executable name that leaves the bundle makes it unusable",
         {{}, {}, [](const fs::path& root) {
              // Counted from Contents/MacOS, the first three steps up reach Contents, the bundle
              // and the root, and the fourth leaves the root.
              test::BundleBuilder(root).name("Foo").extra("CFBundleExecutable", "../../../../bin/sh").write();
          }},
         std::nullopt,
         error(Kind::applicationMissing)},
        {"an executable without execute permission makes it unusable",
         {{{"Foo.app", "com.example.foo"}}, {}, [](const fs::path& root) {
              // The call replaces all permission bits, so owner, group and others alike lose
              // execute. It relies on the bundle from the apps list being there already.
              fs::permissions(root / "Foo.app/Contents/MacOS/Foo", fs::perms::owner_read | fs::perms::owner_write);
          }},
         std::nullopt,
         error(Kind::applicationMissing)},
        {"a link named like a bundle is none",
         {{{"Real/Foo.app", "com.example.foo"}}, {}, [](const fs::path& root) {
              // Both paths lead to one bundle. If the link counted as well, there would be two
              // candidates and no single path to return.
              fs::create_directory(root / "Staged");
              fs::create_directory_symlink(root / "Real/Foo.app", root / "Staged/Foo.app");
          }},
         std::nullopt,
         fs::path("Real/Foo.app")},
        {"hidden folders are skipped", {{{".hidden/Foo.app", "com.example.foo"}}}, std::nullopt,
         error(Kind::applicationMissing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the bundles of one case out of the next.
        test::TempDir dir;
        build(dir.path(), c.tree);
        const StagedArtifact staged{Uuid::random(), ArtifactType::zip, dir.path()};
        const auto result = staged.requireApplication(c.expected);
        // get_if gives null when the case expects an error, which leads to the else branch.
        if (const auto* path = std::get_if<fs::path>(&c.outcome)) {
            // Has to be an ASSERT, because the next line dereferences the result. The message is
            // evaluated only on failure, when there is an error to describe.
            ASSERT_TRUE(result) << result.error().description();
            EXPECT_EQ(*result, dir / *path);
        } else {
            // A copy, since the table is const and the url still needs the directory in front:
            // "Install Foo.pkg" becomes a path below dir.
            ArtifactStagingError expected = std::get<ArtifactStagingError>(c.outcome);
            // An empty url stays empty; joined with dir it would turn into the directory and no
            // longer match.
            if (!expected.url.empty()) expected.url = dir / expected.url;
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), expected) << result.error().description();
        }
    }
}

TEST(StagedArtifact, RequirePackageAndTheSentences) {
    test::TempDir dir;
    // The packages are written b before a but expected a before b, so the order of the payloads
    // must not follow the order of creation.
    build(dir.path(), {{{"Foo.app", "com.example.foo"}}, {"b/Two.pkg", "a/One.mpkg"}});
    const StagedArtifact staged{Uuid::random(), ArtifactType::dmg, dir.path()};
    EXPECT_EQ(staged.findPayloads(),
              (StagedArtifact::Payloads{{dir / "Foo.app"}, {dir / "a/One.mpkg", dir / "b/Two.pkg"}}));
    EXPECT_EQ(staged.requirePackage().error(), error(Kind::ambiguousPackages, [](auto& e) { e.count = 2; }));
    // The same staged object has to notice the deletions. A list remembered from findPayloads
    // would still count two packages.
    fs::remove(dir / "b/Two.pkg");
    EXPECT_EQ(staged.requirePackage(), dir / "a/One.mpkg");
    fs::remove(dir / "a/One.mpkg");
    EXPECT_EQ(staged.requirePackage().error(), error(Kind::packageMissing));

    EXPECT_EQ(error(Kind::applicationIdentityMismatch, [](auto& e) {
                  e.reason = "com.example.foo";
                  e.actual = {"com.example.a", "com.example.b"};
              }).description(),
              "The staged application identity did not match com.example.foo (found com.example.a, com.example.b). "
              "Nothing was installed.");
    // With actual left empty, a fixed phrase takes the place of the list.
    EXPECT_EQ(error(Kind::applicationIdentityMismatch, [](auto& e) { e.reason = "com.example.foo"; }).description(),
              "The staged application identity did not match com.example.foo (found no readable bundle identifier). "
              "Nothing was installed.");
    // Five digits show that the count is printed without a grouping mark.
    EXPECT_EQ(error(Kind::ambiguousApplications, [](auto& e) { e.count = 12345; }).description(),
              "The update contains 12345 possible application bundles and Tandrel could not select one safely. "
              "Nothing was installed.");
    EXPECT_EQ(error(Kind::ambiguousPackages, [](auto& e) { e.count = 2; }).description(),
              "The verified update container contains 2 installer packages and Tandrel could not select one safely. "
              "Nothing was installed.");
}

// An application at the bottom of a chain of 400 folders is found with few descriptors to spare:
// the search holds no descriptor per level.
TEST(StagedArtifact, FindsAPayloadBelowAChainDeeperThanTheDescriptorsLeft) {
    test::TempDir dir;
    fs::path chain;
    for (int level = 0; level < 400; ++level) chain /= "d";
    build(dir.path(), {{{chain / "Foo.app", "com.example.foo"}}, {chain / "Foo.pkg"}});
    const StagedArtifact staged{Uuid::random(), ArtifactType::zip, dir.path()};

    // The iterator's own descriptor can be among those counted, which only makes the limit a
    // little looser.
    int open = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // With 10 descriptors open the limit becomes 110, which leaves about 100 for a chain of 400
    // folders. Only the soft limit changes, so it can be raised again without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(open + 100);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // No check stands between lowering and restoring the limit, so a wrong result cannot leave the
    // test with the low limit in force.
    const StagedArtifact::Payloads found = staged.findPayloads();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(found, (StagedArtifact::Payloads{{dir / chain / "Foo.app"}, {dir / chain / "Foo.pkg"}}));
}

}  // namespace
}  // namespace tandrel
