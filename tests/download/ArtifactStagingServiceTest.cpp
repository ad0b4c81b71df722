#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "base/PropertyList.h"
#include "base/Text.h"
#include "download/ArtifactStagingService.h"
#include "platform/DiskImageVolume.h"
#include "platform/ProgramLocation.h"
#include "support/FakeTool.h"
#include "support/FileModes.h"
#include "support/HostileArchives.h"
#include "support/RecordingProcessRunner.h"
#include "support/TempDir.h"
#include "support/ZipArchiveWriter.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::ZipMember;
using Kind = ArtifactStagingError::Kind;

std::string infoPlist(const std::string& identifier, const std::string& executable) {
    return *writePropertyList(PropertyList::dictionary({{"CFBundleIdentifier", PropertyList::string(identifier)},
                                                        {"CFBundleExecutable", PropertyList::string(executable)}}),
                              PlistFormat::xml);
}

ZipMember withMode(ZipMember member, std::uint32_t mode) {
    member.unixMode = mode;
    return member;
}

// Foo.app with its executable and a framework whose top-level entries are links into its version.
std::vector<ZipMember> applicationMembers() {
    return {ZipMember::directory("Foo.app/"),
            ZipMember::file("Foo.app/Contents/Info.plist", infoPlist("com.example.foo", "Foo")),
            withMode(ZipMember::file("Foo.app/Contents/MacOS/Foo", "#!/bin/sh\n"), 0100755),
            ZipMember::file("Foo.app/Contents/Frameworks/Bar.framework/Versions/A/Bar", "bar"),
            ZipMember::symbolicLink("Foo.app/Contents/Frameworks/Bar.framework/Versions/Current", "A"),
            ZipMember::symbolicLink("Foo.app/Contents/Frameworks/Bar.framework/Bar", "Versions/Current/Bar")};
}

struct StagingFixture : ::testing::Test {
    test::TempDir dir;
    test::RecordingProcessRunner runner;
    fs::path root = dir / "Staging";

    static ArtifactStagingService::Tools realTools() {
        const ProgramLocation location = ProgramLocation::current();
        return {location.tool("ditto"), location.tool("hdiutil")};
    }
    std::unique_ptr<ArtifactStagingService> makeService(ArtifactStagingService::Tools tools = realTools(),
                                                        ArtifactStagingService::Limits limits = {}) {
        return std::make_unique<ArtifactStagingService>(root, limits, runner, std::move(tools));
    }
    fs::path writeArchive(const std::vector<ZipMember>& members) const {
        return dir.write("Foo.zip", test::writeZipArchive(members));
    }
    // A stand-in expander: a shell script that runs `body` in the destination folder ($4).
    fs::path scriptedDitto(const std::string& body) const {
        const fs::path script = dir / "bin" / "ditto";
        fs::create_directories(script.parent_path());
        std::ofstream(script) << "#!/bin/sh\ncd \"$4\" || exit 9\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }
    ArtifactStagingRequest request(ArtifactType type, fs::path artifact) const {
        return {Uuid::random(), std::move(artifact), type};
    }
};

TEST_F(StagingFixture, StagesAZIPIntoItsPrivateFolderAndCleansUpOnce) {
    auto members = applicationMembers();
    members.push_back(withMode(ZipMember::file("Foo.app/Contents/Resources/helper", "x"), 0104755));
    const auto service = makeService();
    const auto staging = request(ArtifactType::zip, writeArchive(members));

    const auto staged = service->stage(staging);
    ASSERT_TRUE(staged) << staged.error().description();
    const fs::path operationRoot = root / staging.operationID.text();
    EXPECT_EQ(staged->rootURL, operationRoot / "Extracted");
    EXPECT_EQ(staged->artifactType, ArtifactType::zip);
    EXPECT_EQ(staging.operationID.text(), toUpper(staging.operationID.text()));
    EXPECT_EQ(test::modeOf(operationRoot) & 0777, 0700u);
    EXPECT_EQ(test::modeOf(staged->rootURL) & 0777, 0700u);

    // The expander kept the links and modes and dropped the setuid bit.
    const fs::path app = staged->rootURL / "Foo.app";
    EXPECT_EQ(fs::read_symlink(app / "Contents/Frameworks/Bar.framework/Bar"), "Versions/Current/Bar");
    EXPECT_EQ(test::modeOf(app / "Contents/MacOS/Foo") & 07777, 0755u);
    EXPECT_EQ(test::modeOf(app / "Contents/Resources/helper") & 07777, 0755u);

    // The links' texts are read with the directory, in this process: the expansion is the one command.
    const std::string archive = staging.artifactURL.string();
    EXPECT_EQ(runner.commands(), (std::vector<std::vector<std::string>>{
                                     {"ditto", "-x", "-k", archive, staged->rootURL.string()}}));
    for (const auto& command : runner.requests()) {
        EXPECT_EQ(command.operationID, staging.operationID);
        EXPECT_EQ(command.timeout, 1800);
        EXPECT_EQ(command.terminationGracePeriod, 2);
        EXPECT_EQ(command.maximumOutputByteCountPerStream, 16'777'216);
        EXPECT_FALSE(command.standardInput);
        EXPECT_FALSE(command.workingDirectoryURL);
        EXPECT_TRUE(command.honorsTaskCancellation);
        EXPECT_TRUE(command.environment.contains("PATH"));
    }

    const auto application = staged->requireApplication(" com.example.FOO ");
    ASSERT_TRUE(application) << application.error().description();
    EXPECT_EQ(*application, app);

    ASSERT_TRUE(service->cleanup(staging.operationID));
    EXPECT_FALSE(fs::exists(operationRoot));
    EXPECT_FALSE(service->resource(staging.operationID));
    const auto commandsBefore = runner.requests().size();
    EXPECT_TRUE(service->cleanup(staging.operationID));
    EXPECT_EQ(runner.requests().size(), commandsBefore);
}

TEST_F(StagingFixture, StagingAnOperationAgainStartsFromNothing) {
    const auto service = makeService();
    auto staging = request(ArtifactType::zip, writeArchive(applicationMembers()));
    const auto first = service->stage(staging);
    ASSERT_TRUE(first) << first.error().description();
    const fs::path leftover = first->rootURL / "leftover";
    std::ofstream(leftover) << "x";

    const auto second = service->stage(staging);
    ASSERT_TRUE(second) << second.error().description();
    EXPECT_EQ(second->rootURL, first->rootURL);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::is_directory(second->rootURL / "Foo.app"));
    ASSERT_TRUE(service->cleanup(staging.operationID));
}

TEST_F(StagingFixture, RefusalsRemoveThePrivateRootAndReportTheFirstError) {
    struct Case {
        std::string name;
        ArtifactType type;
        std::vector<ZipMember> members;
        std::string ditto;  // the expander's script, when not the real one
        ArtifactStagingError expected;
        ArtifactStagingService::Limits limits = {};
    };
    ArtifactStagingService::Limits fourBytes;
    fourBytes.maximumEntryByteCount = 4;
    const std::vector<ZipMember> valid = {ZipMember::file("Foo.app/x", "x")};
    ArtifactStagingError pkg(Kind::unsupportedArtifactType);
    pkg.artifactType = ArtifactType::pkg;
    const std::vector<Case> cases = {
        {"an installer package", ArtifactType::pkg, valid, {}, pkg},
        // The link's text is read from the archive itself.
        {"a link leaving the archive", ArtifactType::zip, {ZipMember::symbolicLink("Foo.app/link", "../../../etc")},
         {}, {Kind::unsafeArchiveMember, "symbolic link escape"}},
        {"an expander that writes a hard link", ArtifactType::zip, valid, "echo x > a && ln a b",
         {Kind::postExtractionValidationFailed, "hard link"}},
        {"an expander that writes a named pipe", ArtifactType::zip, valid, "mkfifo pipe",
         {Kind::postExtractionValidationFailed, "special device"}},
        {"an expander that writes an oversized file", ArtifactType::zip, valid, "printf 12345 > big",
         {Kind::archiveLimitExceeded, "actual expanded size"}, fourBytes},
        {"an expander that escapes by a link", ArtifactType::zip, valid, "ln -s /etc/passwd escape",
         {Kind::postExtractionValidationFailed, "symbolic link escape"}},
        {"an expander that fails", ArtifactType::zip, valid, "echo half > half; exit 3",
         ArtifactStagingError(Kind::extractionFailed)},
        // The expanded tree must be the listing: no other name, every member, each of its kind.
        {"an expander that writes another name", ArtifactType::zip, valid, "mkdir Foo.app && echo x > Foo.app/y",
         {Kind::postExtractionValidationFailed, "expanded tree differs from the archive's listing"}},
        {"an expander that leaves a member out", ArtifactType::zip, valid, "mkdir Foo.app",
         {Kind::postExtractionValidationFailed, "expanded tree differs from the archive's listing"}},
        {"an expander that writes a folder for a file", ArtifactType::zip, valid, "mkdir -p Foo.app/x",
         {Kind::postExtractionValidationFailed, "expanded tree differs from the archive's listing"}},
        {"an expander that writes a link for a file", ArtifactType::zip, valid, "mkdir Foo.app && ln -s . Foo.app/x",
         {Kind::postExtractionValidationFailed, "expanded tree differs from the archive's listing"}},
        {"an expander that writes another link text", ArtifactType::zip,
         {ZipMember::file("Foo.app/a"), ZipMember::file("Foo.app/b"), ZipMember::symbolicLink("Foo.app/l", "a")},
         "mkdir Foo.app && printf x > Foo.app/a && printf x > Foo.app/b && ln -s b Foo.app/l",
         {Kind::postExtractionValidationFailed, "expanded tree differs from the archive's listing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tools = realTools();
        if (!c.ditto.empty()) tools.ditto = scriptedDitto(c.ditto);
        const auto service = makeService(tools, c.limits);
        const auto staging = request(c.type, writeArchive(c.members));
        const auto staged = service->stage(staging);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), c.expected) << staged.error().description();
        EXPECT_FALSE(fs::exists(root / staging.operationID.text()));
        EXPECT_FALSE(service->resource(staging.operationID));
    }
}

// Whatever the expander made of the modes, nothing staged keeps a set-id or sticky bit.
TEST_F(StagingFixture, SetIdAndStickyBitsAnExpanderLeftAreCleared) {
    auto tools = realTools();
    tools.ditto = scriptedDitto("mkdir -p Foo.app/d && printf x > Foo.app/f && chmod 6755 Foo.app/f && chmod 3777 Foo.app/d");
    const auto service = makeService(tools);
    const auto staged = service->stage(
        request(ArtifactType::zip, writeArchive({ZipMember::file("Foo.app/f", "x"), ZipMember::directory("Foo.app/d/")})));
    ASSERT_TRUE(staged) << staged.error().description();
    EXPECT_EQ(test::modeOf(staged->rootURL / "Foo.app/f") & 07777, 0755u);
    EXPECT_EQ(test::modeOf(staged->rootURL / "Foo.app/d") & 07777, 0777u);
    ASSERT_TRUE(service->cleanup(staged->operationID));
}

// Every item below a folder, relative to it ("/" after a folder), with a file's contents.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(folder).string();
        if (it->is_directory()) items[relative + "/"] = "";
        else items[relative] = test::readFile(it->path());
    }
    return items;
}

void set32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// What the expander writes is held to what the headers declare, and the headers read are the
// ones it reads: a member whose data inflates far past its declared size is refused before the
// expander runs (so nothing of it is written), as is an archive whose end record names a
// directory that does not end there (an expander reading the second directory behind it would
// write members no check saw), a local header that disagrees with the central directory, and
// data that is not what its CRC-32 says. An expander that writes a file of another size than its
// member declares fails the tree check.
TEST_F(StagingFixture, WhatIsWrittenIsHeldToWhatTheHeadersDeclare) {
    constexpr std::uint64_t kInflated = 1536ULL << 20;  // 1.5 GB of zeros, about 1.5 MB stored
    const std::string zeros = test::deflatedZeros(kInflated);
    const auto bomb = [&](bool descriptor) {
        ZipMember member = ZipMember::file("Foo.app/Contents/Resources/zeros", zeros);
        member.method = 8;
        member.uncompressedSize = 100;
        member.crc = test::crcOfZeros(kInflated);
        member.dataDescriptor = descriptor;
        return test::writeZipArchive({ZipMember::file("Foo.app/Contents/Info.plist", infoPlist("com.example.foo", "Foo")),
                                      member});
    };
    // The end record names the first directory; the second, as long, stands right before the end
    // record with its member's local header in the padding, where an expander that takes the
    // directory to end at the end record looks for both.
    const std::string first = test::writeZipArchive({ZipMember::file("Foo.app/a", "1")});
    const std::string second = test::writeZipArchive({ZipMember::file("Foo.app/b", "2")});
    const std::size_t localPart = first.size() - 22 - 46 - std::string("Foo.app/a").size();
    const std::size_t directoryPart = first.size() - 22 - localPart;
    const std::string twoDirectories = first.substr(0, localPart + directoryPart) + second.substr(0, localPart) +
                                       second.substr(localPart, directoryPart) + first.substr(localPart + directoryPart);
    std::string localCRC = test::writeZipArchive({ZipMember::file("Foo.app/a", "1")});
    set32(localCRC, 14, 0x12345678);
    ZipMember wrongCRC = ZipMember::file("Foo.app/a", "1");
    wrongCRC.crc = 0x12345678;

    struct Case {
        std::string name;
        std::string archive;
        std::string ditto;  // the expander's script, when not the real one
        ArtifactStagingError expected;
    };
    const std::vector<Case> cases = {
        {"a member declaring 100 bytes that inflates to 1.5 GB", bomb(false), {},
         {Kind::archiveLimitExceeded, "actual member size"}},
        {"the same member written with a data descriptor", bomb(true), {},
         {Kind::archiveLimitExceeded, "actual member size"}},
        {"a second central directory behind a padded first", twoDirectories, {},
         {Kind::invalidZIP, "unexpected data after the central directory"}},
        {"a local header whose CRC-32 is not the central directory's", localCRC, {},
         {Kind::invalidZIP, "local member metadata mismatch"}},
        {"data that is not what its CRC-32 says", test::writeZipArchive({wrongCRC}), {},
         {Kind::invalidZIP, "member data does not match its header"}},
        {"an expander that writes more than the member declares",
         test::writeZipArchive({ZipMember::file("Foo.app/a", "1")}), "mkdir Foo.app && printf 12 > Foo.app/a",
         {Kind::archiveLimitExceeded, "actual expanded size"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tools = realTools();
        if (!c.ditto.empty()) tools.ditto = scriptedDitto(c.ditto);
        runner.clear();
        const auto service = makeService(tools);
        const auto staged = service->stage(request(ArtifactType::zip, dir.write("Foo.zip", c.archive)));
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), c.expected) << staged.error().description();
        // Refused from the headers: the expander never ran, so nothing of the archive was written.
        const bool expanded = !runner.requests().empty();
        EXPECT_EQ(expanded, !c.ditto.empty());
    }
}

// The expander translates the names of archives made on DOS and OS/2 from the DOS code page,
// whatever their UTF-8 flag says: each byte from 0x80 up (but 0x98, which it turns into a byte it
// then drops) is validated as the byte it writes, and the tree it writes is the one validated.
TEST_F(StagingFixture, NamesFromDOSArchivesAreValidatedAsTheExpanderTranslatesThem) {
    std::vector<ZipMember> members;
    std::map<std::string, std::string> tree;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        if (byte == 0x98) continue;
        char number[8];
        std::snprintf(number, sizeof number, "%02X-", byte);
        ZipMember member = ZipMember::file(std::string(number) + static_cast<char>(byte), number);
        member.versionMadeBy = 0x0014;  // DOS, version 2.0
        member.unixMode = 0;
        const auto written = ArtifactStagingService::nameAsWritten(member.name, member.versionMadeBy, 0);
        ASSERT_TRUE(written);
        tree[*written] = number;
        members.push_back(std::move(member));
    }
    const auto service = makeService();
    const auto staged = service->stage(request(ArtifactType::zip, writeArchive(members)));
    ASSERT_TRUE(staged) << staged.error().description();
    EXPECT_EQ(treeOf(staged->rootURL), tree);
}

// A one-byte file "1" under `name` from an archiver of that host and version, without Unix attributes.
ZipMember fromHost(std::uint16_t versionMadeBy, std::string name, std::uint16_t flags = 0) {
    ZipMember member = ZipMember::file(std::move(name), "1");
    member.versionMadeBy = versionMadeBy;
    member.unixMode = 0;
    member.flags = flags;
    return member;
}

// Whatever a member's Unicode Path extra field says, the member is written under the name its
// headers give, which the checks read: a field naming a deep chain, a refused name or another
// member stages exactly as validated. Names with the bytes the expander drops are refused, and so
// is a name the expander writes otherwise than it was read.
TEST_F(StagingFixture, MembersAreWrittenUnderTheNamesTheChecksRead) {
    std::string deep;
    for (int level = 0; level < 2002; ++level) deep += "d/";
    std::vector<ZipMember> chains;
    std::map<std::string, std::string> chainTree;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f" + std::to_string(i);
        chains.push_back(ZipMember::file(name, name).withUnicodePath(deep + name));
        chainTree[name] = name;
    }
    struct Case {
        std::string name;
        std::vector<ZipMember> members;
        std::optional<std::map<std::string, std::string>> tree;  // absent: refused
        ArtifactStagingError refusal = ArtifactStagingError(Kind::unsafeArchiveMember, "absolute or ambiguous path");
    };
    const std::vector<Case> cases = {
        {"Unicode Path fields naming a deep chain", chains, chainTree},
        {"a Unicode Path field naming a refused name", {ZipMember::file("ok", "1").withUnicodePath("-dash:colon")},
         std::map<std::string, std::string>{{"ok", "1"}}},
        {"a Unicode Path field naming another member",
         {ZipMember::file("a", "1"), ZipMember::file("b", "2").withUnicodePath("a")},
         std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}},
        {"a Latin-1 name", {ZipMember::file("caf\xE9", "1")}, std::map<std::string, std::string>{{"caf\xE9", "1"}}},
        {"a control byte the expander would drop", {ZipMember::file("app", "1"), ZipMember::file("app\x01", "2")}, {}},
        {"0xFF, which the expander would drop", {ZipMember::file("\xFF-rf", "1")}, {}},
        // Read as "a/b.txt", but unzip writes the name of a Unix archive as it stands: refused
        // by the comparison with the listing rather than staged under another name.
        {"a backslash in a name from a Unix archive", {ZipMember::file("a\\b.txt", "1")}, {},
         ArtifactStagingError(Kind::postExtractionValidationFailed, "expanded tree differs from the archive's listing")},
        // Names of archives made on DOS (host 0) and OS/2 (host 6), and by the Windows archiver
        // that marks NTFS as version 5.0, as the expander writes them: translated from the DOS
        // code page, flagged UTF-8 or not. A sound Windows-made archive stages.
        {"a DOS-made archive with a UTF-8-flagged name", {fromHost(0x0014, "Foo/caf\xC3\xA9", 0x0800)},
         std::map<std::string, std::string>{{"Foo/", ""}, {"Foo/caf+\xAE", "1"}}},
        {"a DOS-made archive with a code-page name", {fromHost(0x0014, "Foo/caf\x82")},
         std::map<std::string, std::string>{{"Foo/", ""}, {"Foo/caf\xE9", "1"}}},
        {"an OS/2-made archive with a UTF-8-flagged name", {fromHost(0x0614, "caf\xC3\xA9", 0x0800)},
         std::map<std::string, std::string>{{"caf+\xAE", "1"}}},
        {"an OS/2-made archive with a code-page name", {fromHost(0x0614, "caf\x82")},
         std::map<std::string, std::string>{{"caf\xE9", "1"}}},
        {"an NTFS name as version 5.0 marks it", {fromHost(0x0B32, "caf\x82")},
         std::map<std::string, std::string>{{"caf\xE9", "1"}}},
        {"an NTFS name of another version, kept as stored", {fromHost(0x0B14, "caf\xC3\xA9", 0x0800)},
         std::map<std::string, std::string>{{"caf\xC3\xA9", "1"}}},
        {"a DOS-made name the expander writes with a leading dash", {fromHost(0x0014, "\xC4rf")}, {}},
        {"two DOS-made names the expander writes as one", {fromHost(0x0014, "x\xBB"), fromHost(0x0014, "x\xBC")}, {},
         ArtifactStagingError(Kind::unsafeArchiveMember, "duplicate path")},
        {"a DOS-made name the expander reads two ways", {fromHost(0x0028, "caf\x82")}, {},
         ArtifactStagingError(Kind::unsafeArchiveMember, "unreadable path")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto service = makeService();
        const auto staged = service->stage(request(ArtifactType::zip, writeArchive(c.members)));
        if (!c.tree) {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error(), c.refusal) << staged.error().description();
            continue;
        }
        ASSERT_TRUE(staged) << staged.error().description();
        EXPECT_EQ(treeOf(staged->rootURL), *c.tree);
        ASSERT_TRUE(service->cleanup(staged->operationID));
    }
}

TEST_F(StagingFixture, CancelStopsTheRunningExpanderAndCleansUp) {
    test::FakeTool ditto(dir.path(), "ditto");
    ditto.otherwise({.sleepSeconds = 600});
    auto tools = realTools();
    tools.ditto = ditto.path();
    const auto service = makeService(tools);
    const auto staging = request(ArtifactType::zip, writeArchive({ZipMember::file("a")}));

    auto staged = std::async(std::launch::async, [&] { return service->stage(staging); });
    ASSERT_TRUE(ditto.waitUntilSleeping());
    // The service is free while the command runs: the cancel gets in and stops it.
    service->cancel(staging.operationID);
    const auto result = staged.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCancellation()) << result.error().description();
    EXPECT_FALSE(fs::exists(root / staging.operationID.text()));
    EXPECT_FALSE(service->resource(staging.operationID));

    // A caller stopped before it starts ends at once; a cancel before the stage does not count.
    const auto real = makeService();
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(real->stage(staging, stopped.get_token()).error(), ArtifactStagingError(Kind::cancelled));
    real->cancel(staging.operationID);
    const auto again = real->stage(staging);
    EXPECT_TRUE(again) << again.error().description();
    EXPECT_TRUE(real->cleanup(staging.operationID));
}

}  // namespace
}  // namespace tandrel
