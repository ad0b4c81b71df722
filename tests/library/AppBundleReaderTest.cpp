/*
 * Exercises AppBundleReader on bundles written into a temporary folder: what it takes from
 * Info.plist, how it chooses version and name, how it follows a wrapped iOS app, and which bundles
 * it skips with which log line. Fake AppBundleAccess objects replace the architecture tools in all
 * but one test. Two of them also set the clock ten seconds ahead, because the reader keeps a memo
 * only for files that have settled. Given an earlier AppInstallation with such a memo, the reader
 * can reuse its architectures instead of reading the executable again.
 */
#include "library/AppBundleReader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/Dates.h"
#include "platform/CodeDirectoryHashReading.h"
#include "support/BundleBuilder.h"
#include "support/HostilePropertyLists.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::BundleBuilder;

// Answers architectures without starting the tools.
class NoToolsAccess final : public AppBundleAccess {
public:
    // Reports both architectures when the bundle has an executable and none otherwise, so a test
    // can still tell the two apart.
    BinarySlices executableArchitectures(const fs::path& bundle, const PropertyList&, std::stop_token) const override {
        return BinarySlices::executableURL(bundle) ? BinarySlices{true, true} : BinarySlices{};
    }
};

class AppBundleReaderTest : public ::testing::Test {
protected:
    test::TempDir dir;
    AppSourceClassifier classifier;
    NoToolsAccess access;
    // Stays last: members are constructed in the order they are declared, and the reader is built
    // from the classifier and the access above.
    AppBundleReader reader{classifier, access};
};

TEST_F(AppBundleReaderTest, ReadsIdentityVersionsAndDate) {
    const auto bundle = BundleBuilder(dir.path()).name("Editor").bundleIdentifier("Com.Example.Editor ")
                            .version(" 2.4.1\n").build("2401").infoPlistFormat(test::InfoPlistFormat::binary).write();
    struct stat info {};
    // The expected date is that of the bundle folder itself, not of a file inside it, and lstat
    // would not follow a link.
    ASSERT_EQ(::lstat(bundle.c_str(), &info), 0);

    const auto installation = reader.readApplication(bundle);
    ASSERT_TRUE(installation);
    EXPECT_EQ(installation->id, AppInstallation::stableIdentifier("Com.Example.Editor ", bundle));
    EXPECT_EQ(installation->name, "Editor");
    EXPECT_EQ(installation->bundleIdentifier, "Com.Example.Editor ");  // exactly as stored
    EXPECT_EQ(installation->currentVersion, "2.4.1");                  // trimmed by the version rule
    EXPECT_EQ(installation->buildNumber, std::optional<std::string>("2401"));
    EXPECT_EQ(installation->installLocation, bundle);
    EXPECT_EQ(installation->lastModifiedDate, instantFromTimespec(info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
    EXPECT_EQ(installation->homebrewStatus, HomebrewStatus::unknown());
    EXPECT_FALSE(installation->teamId || installation->iconData || installation->providerIdentifier);
    ASSERT_TRUE(installation->identity);
    EXPECT_EQ(installation->identity->bundlePath, bundle);
    // The identity keeps the version with its space and newline, while currentVersion above has
    // them trimmed.
    EXPECT_EQ(installation->identity->versionInfo, VersionInfo(" 2.4.1\n", std::string("2401")));
    EXPECT_EQ(installation->identity->detectedBinaryArchitectures, (BinarySlices{true, true}));

    // Read again: the same identifier.
    EXPECT_EQ(reader.readApplication(bundle)->id, installation->id);
}

TEST_F(AppBundleReaderTest, ArchitecturesComeFromTheRealTools) {
    if (!fs::exists(BinarySliceTools{}.lipoPath)) GTEST_SKIP() << "llvm-lipo-14 is not installed";
    const AppBundleReader realReader(classifier);
    const auto intel = BundleBuilder(dir.path()).name("Intel").executable("Intel", {"x86_64"}).write();
    const auto none = BundleBuilder(dir.path()).name("NoExecutable").noExecutable().write();
    // The second flag stands for x86_64. A bundle without an executable leaves both flags unset
    // and is still read.
    EXPECT_EQ(realReader.readApplication(intel)->identity->detectedBinaryArchitectures, (BinarySlices{false, true}));
    EXPECT_EQ(realReader.readApplication(none)->identity->detectedBinaryArchitectures, BinarySlices{});
}

TEST_F(AppBundleReaderTest, VersionPairAndName) {
    struct Case {
        const char* name;
        std::function<void(BundleBuilder&)> configure;
        std::string expectedVersion;
        std::optional<std::string> expectedBuild;
        std::string expectedName;
    };
    // CFBundleGetInfoString wins only in the first row, where it is a bare version and the short
    // version is 1.200101. With a word in front of it, or beside a plain 5.0, the short version
    // stays. Without a short version the build number serves as the version, and without either
    // the result is 0.0.0 and no build. The name loses one .app ending, in lower case only:
    // Twice.app.app becomes Twice.app and Upper.APP stays whole.
    const std::vector<Case> cases = {
        {"GetInfo", [](BundleBuilder& b) { b.version("1.200101").extra("CFBundleGetInfoString", "1.2.3"); }, "1.2.3",
         "1", "GetInfo"},
        {"GetInfoWord", [](BundleBuilder& b) { b.version("1.200101").extra("CFBundleGetInfoString", "Tool 1.2.3"); },
         "1.200101", "1", "GetInfoWord"},
        {"ShortVersionKept", [](BundleBuilder& b) { b.version("5.0").extra("CFBundleGetInfoString", "1.2.3"); }, "5.0",
         "1", "ShortVersionKept"},
        {"BuildOnly", [](BundleBuilder& b) { b.without("CFBundleShortVersionString").build("1234"); }, "1234", "1234",
         "BuildOnly"},
        {"NoVersions", [](BundleBuilder& b) { b.without("CFBundleShortVersionString").without("CFBundleVersion"); },
         "0.0.0", std::nullopt, "NoVersions"},
        {"Twice.app", [](BundleBuilder& b) { b.folderName("Twice.app.app"); }, "1.0", "1", "Twice.app"},
        {"Upper", [](BundleBuilder& b) { b.folderName("Upper.APP"); }, "1.0", "1", "Upper.APP"},
    };
    for (const auto& c : cases) {
        BundleBuilder builder(dir.path());
        // Comes before configure, so that what a row sets itself, such as folderName, is applied
        // last.
        builder.name(c.name);
        c.configure(builder);
        const auto installation = reader.readApplication(builder.write());
        ASSERT_TRUE(installation) << c.name;
        EXPECT_EQ(installation->currentVersion, c.expectedVersion) << c.name;
        EXPECT_EQ(installation->buildNumber, c.expectedBuild) << c.name;
        EXPECT_EQ(installation->name, c.expectedName) << c.name;
    }
}

TEST_F(AppBundleReaderTest, WrappedIOSApplicationIsReadFromItsInnerBundle) {
    // The inner bundle has Info.plist directly inside, as iOS bundles do.
    const fs::path inner = dir / "Wrapper/Game.app/Wrapper/Game.app";
    fs::create_directories(inner);
    {
        // SUFeedURL is the key in which Sparkle looks for its feed. It is here to show that a
        // wrapped app is given to appStore even so; without it the check on providerIdentifier
        // would prove less.
        auto plist = PropertyList::dictionary({{"CFBundleIdentifier", PropertyList::string("com.example.game")},
                                               {"CFBundleShortVersionString", PropertyList::string("3.1")},
                                               {"SUFeedURL", PropertyList::string("https://x")}});
        dir.write("Wrapper/Game.app/Wrapper/Game.app/Info.plist", *writePropertyList(plist, PlistFormat::xml));
    }
    // The outer bundle has no Info.plist of its own, only the link. Its relative target is
    // resolved from the folder that holds the link, which leads to the inner bundle made above.
    const auto outer = BundleBuilder(dir / "Wrapper").name("Game").noInfoPlist().noExecutable()
                           .symlink("WrappedBundle", "Wrapper/Game.app").write();

    test::LogRecorder log;
    const auto installation = reader.readApplication(outer);
    ASSERT_TRUE(installation);
    EXPECT_EQ(installation->bundleIdentifier, "com.example.game");
    EXPECT_EQ(installation->currentVersion, "3.1");
    EXPECT_EQ(installation->providerIdentifier, std::optional<std::string>("appStore"));  // not classified
    EXPECT_EQ(installation->installLocation, outer);
    EXPECT_EQ(installation->identity->bundlePath, outer);
    EXPECT_EQ(installation->identity->detectedBinaryArchitectures, BinarySlices{});
    // The logged path is canonical, so the expected one must be too: the temporary folder may
    // itself lie behind a link.
    EXPECT_EQ(log.messages("AppDiscovery"),
              std::vector<std::string>{"Detected wrapped iOS app: Game.app \u2192 " + fs::canonical(inner).string()});
}

TEST_F(AppBundleReaderTest, UnreadableBundlesAreSkippedWithTheirLogLine) {
    // WrappedBundle is an ordinary folder here, not a link. The bundle ends in the same parsing
    // failure as one without Info.plist, and no line about a wrapped app is logged.
    const auto plainWrapper = BundleBuilder(dir.path()).name("PlainWrapper").noInfoPlist().noExecutable()
                                  .file("WrappedBundle/Info.plist", "<plist/>").write();
    const auto missing = BundleBuilder(dir.path()).name("Missing").noInfoPlist().write();
    const auto malformed = BundleBuilder(dir.path()).name("Malformed").rawInfoPlist("<plist><dict><key>").write();
    const auto notDictionary = BundleBuilder(dir.path()).name("Array")
                                   .rawInfoPlist(*writePropertyList(PropertyList::array({}), PlistFormat::xml)).write();
    // Over the reader's 8 MiB limit, though well formed.
    std::string big = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                      "<string>com.example.big</string><key>Padding</key><string>";
    // The identifier comes first and is valid, so the 9 MiB of padding is the only reason left to
    // refuse this list.
    big += std::string(9 * 1024 * 1024, 'x') + "</string></dict></plist>";
    const auto oversized = BundleBuilder(dir.path()).name("Oversized").rawInfoPlist(big).write();
    // A number is not converted to text: 42 is reported in the same words as an empty or an absent
    // identifier.
    const auto numeric = BundleBuilder(dir.path()).name("Numeric").extra("CFBundleIdentifier", 42).write();
    const auto empty = BundleBuilder(dir.path()).name("Empty").bundleIdentifier("").write();
    const auto absent = BundleBuilder(dir.path()).name("Absent").without("CFBundleIdentifier").write();
    // Lists that would stop the parsing library, and with it every scan.
    const auto nulString = BundleBuilder(dir.path()).name("NulString").rawInfoPlist(test::binaryPlistWithNulInString()).write();
    const auto nulXml = BundleBuilder(dir.path()).name("NulXml").rawInfoPlist(test::xmlPlistWithNulInString()).write();
    // Dates in a binary list are floating-point seconds, so 1e300 can be stored although no
    // calendar reaches it.
    const auto farDate = BundleBuilder(dir.path()).name("FarDate").rawInfoPlist(test::binaryPlistWithDate(1e300)).write();
    // One string of 1 MiB used 600 times stays under the 8 MiB file limit, yet would take about
    // 600 MiB if each use were copied out. The file size alone therefore cannot rule it out.
    const auto expanding = BundleBuilder(dir.path()).name("Expanding")
                               .rawInfoPlist(test::binaryPlistSharingOneString(1024 * 1024, 600)).write();

    test::LogRecorder log;
    // The expected log below follows this order with one line for each bundle, so a bundle added
    // here needs its line in the same place.
    for (const auto& bundle : {plainWrapper, missing, malformed, notDictionary, oversized, numeric, empty, absent,
                               nulString, nulXml, farDate, expanding})
        EXPECT_FALSE(reader.readApplication(bundle)) << bundle;
    EXPECT_EQ(log.messages("AppDiscovery"),
              (std::vector<std::string>{
                  "Skipped PlainWrapper.app because of plist parsing failure",
                  "Skipped Missing.app because of plist parsing failure",
                  "Skipped Malformed.app because of plist parsing failure",
                  "Skipped Array.app because of plist parsing failure",
                  "Skipped Oversized.app because of plist parsing failure",
                  "Skipped Numeric.app because of empty CFBundleIdentifier",
                  "Skipped Empty.app because of empty CFBundleIdentifier",
                  "Skipped Absent.app because of empty CFBundleIdentifier",
                  "Skipped NulString.app because of plist parsing failure",
                  "Skipped NulXml.app because of plist parsing failure",
                  "Skipped FarDate.app because of plist parsing failure",
                  "Skipped Expanding.app because of plist parsing failure",
              }));
}

// A clock ahead of the files, so the bundles just written count as settled.
class LaterClockAccess final : public AppBundleAccess {
public:
    BinarySlices executableArchitectures(const fs::path&, const PropertyList&, std::stop_token) const override { return {}; }
    // A file written just now looks ten seconds old to the reader, which spares the test a real
    // wait.
    double now() const override { return nowSince1970() + 10; }
};

TEST_F(AppBundleReaderTest, KeepsAMemoOfTheReadOnlyOnceTheBundleHasSettled) {
    const auto bundle = BundleBuilder(dir.path()).name("Editor").bundleIdentifier(" com.example.editor")
                            .version("2.4").build("2401").extra("SUPublicEDKey", " key ").write();
    // Taken before the first read, so the comparison with the memo also shows that reading leaves
    // the stamps as they were.
    const auto stampsBefore = BundleFileStamps::of(bundle);
    ASSERT_TRUE(stampsBefore.has_value());

    const auto fresh = reader.readApplication(bundle);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_FALSE(fresh->readMemo.memo.has_value()) << "files written just now may change again within the same tick";

    LaterClockAccess later;
    const auto settled = AppBundleReader(classifier, later).readApplication(bundle);
    ASSERT_TRUE(settled.has_value() && settled->readMemo.memo.has_value());
    const BundleReadMemo& memo = *settled->readMemo.memo;
    EXPECT_EQ(memo.stamps, *stampsBefore);
    EXPECT_EQ(memo.sparklePublicKey, "key");
    // What a capture reads, but for the executable's date, which cached records do not compare.
    auto captured = InstalledAppFingerprint::capture(bundle, NoCodeDirectoryHashReader{});
    ASSERT_TRUE(captured.has_value());
    // Makes sure there is a date to remove. Otherwise the reset below would change nothing and
    // hide a capture that had stopped reading it.
    EXPECT_TRUE(captured->executableModificationDate.has_value());
    captured->executableModificationDate.reset();
    // The captured value is known to be present, so a memo that finds the bundle changed and
    // returns nothing fails here.
    EXPECT_EQ(memo.fingerprintIfUnchanged(bundle), captured);
}

// Counts the architecture reads (each one a tool start in the program), on a clock ahead of the files.
class CountingArchitectureAccess final : public AppBundleAccess {
public:
    BinarySlices executableArchitectures(const fs::path&, const PropertyList&, std::stop_token) const override {
        ++reads;
        // The second flag alternates: the first read gives true, false and the second true, true.
        // A needless second read therefore shows in the architectures as well as in the count.
        return BinarySlices{true, reads % 2 == 0};
    }
    double now() const override { return nowSince1970() + 10; }
    mutable int reads = 0;
};

// A bundle read again with what its last read gave: the architectures come from that read while
// the executable is the same file with the same stamp, and are read again once it is not.
TEST_F(AppBundleReaderTest, AnUnchangedExecutableIsNotReadAgain) {
    const auto bundle = BundleBuilder(dir.path()).name("Tool").bundleIdentifier("com.example.tool").version("1.0")
                            .executable("Tool", {"arm64"}).write();
    // Hides the fixture's member of the same name, so this test counts its own reads only.
    CountingArchitectureAccess access;
    const AppBundleReader counted(classifier, access);
    const auto first = counted.readApplication(bundle);
    ASSERT_TRUE(first && first->readMemo.memo && first->readMemo.memo->executable);
    EXPECT_EQ(access.reads, 1);

    // The earlier installation is passed by pointer; the call above leaves it out and has to read
    // the executable.
    const auto again = counted.readApplication(bundle, &*first);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(access.reads, 1) << "an unchanged executable is not read again";
    EXPECT_EQ(again->identity->detectedBinaryArchitectures, first->identity->detectedBinaryArchitectures);
    EXPECT_EQ(again->readMemo.memo, first->readMemo.memo);

    struct Case {
        const char* name;
        // A function rather than a ready value, because one row changes the file on disk and must
        // do so only when its turn comes.
        std::function<AppInstallation()> earlier;
    };
    const fs::path executable = bundle / "Contents/MacOS/Tool";
    // The row that writes the executable again has to stay last. After it the stamp in first no
    // longer fits the file, so a later row would be read again for that reason and prove nothing
    // of its own.
    for (const Case& c : {
             Case{"a memo without an executable stamp", [&] {
                      AppInstallation made = *first;
                      made.readMemo.memo->executable.reset();
                      return made;
                  }},
             Case{"no memo", [&] {
                      AppInstallation made = *first;
                      made.readMemo.memo.reset();
                      return made;
                  }},
             Case{"another bundle's read", [&] {
                      // The memo still fits the executable; only the location differs, and that
                      // alone must prevent its reuse.
                      AppInstallation made = *first;
                      made.installLocation = dir.path() / "Other.app";
                      return made;
                  }},
             Case{"the executable written again", [&] {
                      // The bytes are read before the stream opens, since truncation empties the
                      // file. The same bytes go back, so content and size do not change and only
                      // the stamp can reveal the write. The temporary stream closes at the end of
                      // its statement, before the reader looks.
                      const std::string bytes = test::readFile(executable);
                      std::ofstream(executable, std::ios::binary | std::ios::trunc) << bytes;
                      return *first;
                  }},
         }) {
        SCOPED_TRACE(c.name);
        // Counted from here, because the total grows with each row and only the one read of this
        // row matters.
        const int before = access.reads;
        const AppInstallation earlier = c.earlier();
        const auto read = counted.readApplication(bundle, &earlier);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(access.reads, before + 1);
    }
}

TEST(FallbackVersionString, FollowsTheDisplayRule) {
    EXPECT_EQ(fallbackVersionString("2.0", std::string("99")), "2.0");
    // The version 0.0.0 counts as none, so the build number takes its place; with an empty version
    // and no build, 0.0.0 is what remains.
    EXPECT_EQ(fallbackVersionString("0.0.0", std::string("1234")), "1234");
    EXPECT_EQ(fallbackVersionString("", std::nullopt), "0.0.0");
    EXPECT_EQ(bundleDisplayName("/Applications/Foo.app"), "Foo");
    // A trailing slash leaves an empty last path component, which must not become the name.
    EXPECT_EQ(bundleDisplayName("/Applications/Foo.app/"), "Foo");
}

}  // namespace
}  // namespace tandrel
