#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "base/PropertyList.h"
#include "base/Subprocess.h"
#include "download/ArtifactStagingService.h"
#include "platform/DiskImageVolume.h"
#include "platform/ProgramLocation.h"
#include "support/BundleBuilder.h"
#include "support/ByteMutator.h"
#include "support/FakeTool.h"
#include "support/FileModes.h"
#include "support/HfsPlusWriter.h"
#include "support/RecordingProcessRunner.h"
#include "support/TempDir.h"
#include "support/UdifImageWriter.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Kind = ArtifactStagingError::Kind;

std::string attachResult(const std::vector<std::vector<std::pair<std::string, std::string>>>& entities) {
    PropertyList::Array list;
    for (const auto& entity : entities) {
        PropertyList::Dictionary members;
        for (const auto& [key, value] : entity) members[key] = PropertyList::string(value);
        list.push_back(PropertyList::dictionary(std::move(members)));
    }
    return *writePropertyList(PropertyList::dictionary({{"system-entities", PropertyList::array(std::move(list))}}),
                              PlistFormat::xml);
}

struct DiskImageFixture : ::testing::Test {
    test::TempDir dir;
    test::RecordingProcessRunner runner;
    fs::path root = dir / "Staging";

    std::unique_ptr<ArtifactStagingService> makeService(std::optional<fs::path> hdiutil = std::nullopt) {
        const ProgramLocation location = ProgramLocation::current();
        return std::make_unique<ArtifactStagingService>(
            root, ArtifactStagingService::Limits{}, runner,
            ArtifactStagingService::Tools{location.tool("ditto"),
                                          hdiutil.value_or(location.tool("hdiutil"))});
    }
};

// A real UDIF image (an ISO 9660 file system with Rock Ridge inside, raw or zlib chunks) attached
// by the hdiutil stand-in: read-only, links and modes as in the image, found and detached.
TEST_F(DiskImageFixture, AUdifImageStagesReadOnlyThroughTheHdiutilStandIn) {
    const fs::path volume = dir / "volume";
    test::BundleBuilder(volume).name("Foo").bundleIdentifier("com.example.foo").write();
    fs::create_symlink("/Applications", volume / "Applications");
    const std::string fileSystem = test::makeIsoImage(volume);

    for (const auto chunks : {test::UdifChunks::raw, test::UdifChunks::zlib}) {
        SCOPED_TRACE(chunks == test::UdifChunks::raw ? "raw chunks" : "zlib chunks");
        runner.clear();
        const auto service = makeService();
        const ArtifactStagingRequest request{Uuid::random(), dir.write("Foo.dmg", test::writeUdifImage(fileSystem, chunks)),
                                             ArtifactType::dmg};
        const auto staged = service->stage(request);
        ASSERT_TRUE(staged) << staged.error().description();
        const fs::path mountPoint = root / request.operationID.text() / "Mounted";
        EXPECT_EQ(*staged, (StagedArtifact{request.operationID, ArtifactType::dmg, mountPoint}));
        EXPECT_EQ(volumeIsReadOnly(mountPoint), true);
        EXPECT_EQ(fs::read_symlink(mountPoint / "Applications"), "/Applications");
        EXPECT_EQ(test::modeOf(mountPoint / "Foo.app/Contents/MacOS/Foo") & 07777, 0555u);
        const auto application = staged->requireApplication("com.example.foo");
        ASSERT_TRUE(application) << application.error().description();
        EXPECT_EQ(*application, mountPoint / "Foo.app");
        const auto device = service->resource(request.operationID)->deviceIdentifier;
        ASSERT_TRUE(device);

        ASSERT_TRUE(service->cleanup(request.operationID));
        EXPECT_FALSE(fs::exists(root / request.operationID.text()));
        ASSERT_EQ(runner.commands().size(), 2u);
        EXPECT_EQ(runner.commands()[1], (std::vector<std::string>{"hdiutil", "detach", *device, "-force"}));
        EXPECT_FALSE(runner.requests()[1].honorsTaskCancellation);
    }
}

// Images as real ones are made (an HFS+ volume in a UDIF image, with the volume's name and its
// private files) and images made to cost the user's disk: each staged through the real hdiutil
// stand-in, with its outcome; what the attach leaves written is never more than the limit.
TEST_F(DiskImageFixture, CraftedImagesStageAsThePlatformPresentsThem) {
    using test::HfsPlusItem;
    using test::UdifPartition;
    const std::string infoPlist = *writePropertyList(
        PropertyList::dictionary({{"CFBundleExecutable", PropertyList::string("Foo")},
                                  {"CFBundleIdentifier", PropertyList::string("com.example.foo")},
                                  {"CFBundlePackageType", PropertyList::string("APPL")}}),
        PlistFormat::xml);
    // The bytes of the volume's files the attach wrote (the stand-in's marker aside).
    const auto bytesBelow = [](const fs::path& folder) {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && !entry.is_symlink() && entry.path().filename() != kDiskImageVolumeMarker)
                total += entry.file_size();
        return total;
    };
    const std::vector<HfsPlusItem> application = {
        HfsPlusItem::file("Foo.app/Contents/Info.plist", infoPlist),
        HfsPlusItem::file("Foo.app/Contents/MacOS/Foo", "#!/bin/sh\n", 0755),
        HfsPlusItem::file("Foo.app/Contents/Frameworks/Bar.framework/Versions/A/Bar", "bar", 0755),
        HfsPlusItem::symlink("Foo.app/Contents/Frameworks/Bar.framework/Versions/Current", "A"),
        HfsPlusItem::symlink("Foo.app/Contents/Frameworks/Bar.framework/Bar", "Versions/Current/Bar"),
        HfsPlusItem::symlink("Foo.app/Contents/Frameworks/Bar.framework/Resources", "Versions/Current/Resources"),
        HfsPlusItem::folder("Foo.app/Contents/Frameworks/Bar.framework/Versions/A/Resources"),
        HfsPlusItem::file("Foo.app/Contents/Resources/helper", "x", 06755),
        HfsPlusItem::folder("Foo.app/Contents/Resources/shared", 01777),
        HfsPlusItem::symlink("Applications", "/Applications"),
    };
    const auto hfs = [](std::vector<HfsPlusItem> items) {
        return UdifPartition{"disk image (Apple_HFS : 1)", test::writeHfsPlusVolume("Foo 1.0", items, true)};
    };
    auto escaping = application;
    // 7-Zip itself declines a relative link that climbs out; an absolute one it keeps.
    escaping.push_back(HfsPlusItem::symlink("Foo.app/Contents/Resources/etc", "/etc"));
    auto large = application;
    large.push_back(HfsPlusItem::file("Foo.app/Contents/Resources/large", std::string(2 << 20, 'x')));
    const auto zeroFilled = [](std::uint64_t bytes) {
        return UdifPartition{"disk image (Apple_HFS : 1)", {}, bytes / 512};
    };
    const UdifPartition freeSpace{"(Apple_Free : 2)", {}, 64};
    const auto dmgOverLimit = [](std::string reason) {
        ArtifactStagingError error(Kind::archiveLimitExceeded, std::move(reason));
        error.artifactType = ArtifactType::dmg;
        return error;
    };

    struct Case {
        std::string name;
        std::vector<UdifPartition> partitions;
        std::optional<ArtifactStagingError> refusal;  // none: staged
        std::optional<std::string> writeLimit = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"an HFS+ application with a framework and its links", {hfs(application), freeSpace}, std::nullopt},
        {"64 MiB declared zero-filled", {zeroFilled(64ULL << 20)}, Kind::unexpectedDiskImageMount},
        {"1 GiB declared zero-filled", {zeroFilled(1ULL << 30)}, Kind::unexpectedDiskImageMount},
        // A refusal for the size limits says so, with the limit that was met.
        {"1 TiB declared zero-filled", {zeroFilled(1ULL << 40)}, dmgOverLimit("single member size")},
        // A listing that understates what extraction writes meets the limit on written bytes.
        {"more written than the limit", {hfs(large)}, dmgOverLimit("actual expanded size"), "1048576"},
        {"two volumes", {hfs(application), hfs(application)}, Kind::unexpectedDiskImageMount},
        {"no volume", {freeSpace}, Kind::unexpectedDiskImageMount},
        {"a link out of the volume", {hfs(escaping)}, ArtifactStagingError(Kind::postExtractionValidationFailed, "symbolic link escape")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner.clear();
        if (c.writeLimit) ::setenv("TANDREL_HDIUTIL_WRITE_LIMIT", c.writeLimit->c_str(), 1);
        const fs::path image = dir.write("Foo.dmg", test::writeUdifImage(c.partitions, test::UdifChunks::zlib));

        // What the attach alone writes, before anything detaches it.
        const fs::path probe = dir / "probe";
        fs::create_directory(probe);
        SubprocessRequest attach;
        attach.executable = ProgramLocation::current().tool("hdiutil").string();
        attach.arguments = ArtifactStagingService::attachArguments(image, probe);
        attach.timeout = std::chrono::seconds(120);
        ASSERT_TRUE(runSubprocess(attach));
        EXPECT_LE(bytesBelow(probe), c.name == "more written than the limit" ? (1u << 20) : (1u << 30)) << "written";
        if (c.refusal && c.refusal->kind != Kind::postExtractionValidationFailed) {
            EXPECT_EQ(bytesBelow(probe), 0u);
        }
        SubprocessRequest detach = attach;
        detach.arguments = {"detach", probe.string(), "-force"};
        (void)runSubprocess(detach);
        fs::remove_all(probe);

        const auto service = makeService();
        const ArtifactStagingRequest request{Uuid::random(), image, ArtifactType::dmg};
        const auto staged = service->stage(request);
        if (c.writeLimit) ::unsetenv("TANDREL_HDIUTIL_WRITE_LIMIT");
        if (c.refusal) {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error(), *c.refusal) << staged.error().description();
            EXPECT_FALSE(fs::exists(root / request.operationID.text()));
            continue;
        }
        ASSERT_TRUE(staged) << staged.error().description();
        // The volume's root at the mount point, its private files hidden, its links kept, and
        // nothing set-id or sticky.
        const fs::path mounted = staged->rootURL;
        std::set<std::string> top;
        for (const auto& entry : fs::directory_iterator(mounted)) top.insert(entry.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{"Applications", "Foo.app", std::string(kDiskImageVolumeMarker)}));
        EXPECT_EQ(fs::read_symlink(mounted / "Applications"), "/Applications");
        const fs::path framework = mounted / "Foo.app/Contents/Frameworks/Bar.framework";
        EXPECT_EQ(fs::read_symlink(framework / "Versions/Current"), "A");
        EXPECT_EQ(fs::read_symlink(framework / "Bar"), "Versions/Current/Bar");
        EXPECT_EQ(test::readFile(framework / "Bar"), "bar");
        EXPECT_EQ(test::modeOf(mounted / "Foo.app/Contents/Resources/helper") & 07777, 0555u);
        EXPECT_EQ(test::modeOf(mounted / "Foo.app/Contents/Resources/shared") & 07777, 0555u);
        const auto found = staged->requireApplication("com.example.foo");
        ASSERT_TRUE(found) << found.error().description();
        ASSERT_TRUE(service->cleanup(request.operationID));
    }
}

// What a mounted image holds passes the check an expanded ZIP passes: a link in the application that
// leads out of the volume is refused and the image detached. The drag-install link to /Applications
// beside the application is what every such image carries, and stays acceptable.
TEST_F(DiskImageFixture, ALinkOutOfTheVolumeIsRefusedAndTheImageDetached) {
    const fs::path volume = dir / "volume";
    test::BundleBuilder(volume).name("Foo").bundleIdentifier("com.example.foo").write();
    fs::create_symlink("/Applications", volume / "Applications");
    fs::create_directories(volume / "Foo.app/Contents/Resources");
    // 7-Zip already declines a relative link that climbs out of the volume; an absolute one it keeps.
    fs::create_symlink("/etc", volume / "Foo.app/Contents/Resources/etc");
    const auto service = makeService();
    const ArtifactStagingRequest request{
        Uuid::random(), dir.write("Foo.dmg", test::writeUdifImage(test::makeIsoImage(volume), test::UdifChunks::raw)),
        ArtifactType::dmg};
    const auto staged = service->stage(request);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), ArtifactStagingError(Kind::postExtractionValidationFailed, "symbolic link escape"));
    ASSERT_EQ(runner.commands().size(), 2u);
    EXPECT_EQ(runner.commands()[1][1], "detach");
    EXPECT_FALSE(fs::exists(root / request.operationID.text()));
    EXPECT_FALSE(service->resource(request.operationID));
}

// What extraction could only turn into something else is refused at the attach, with nothing
// written: devices, FIFOs and sockets (they would arrive as empty files) and a relative link that
// climbs out of the volume (7-Zip would decline to write it, and the image look unreadable).
TEST_F(DiskImageFixture, SpecialFilesAndRelativeEscapesAreRefusedForWhatTheyAre) {
    const auto special = ArtifactStagingError(Kind::postExtractionValidationFailed, "special device");
    const auto escape = ArtifactStagingError(Kind::postExtractionValidationFailed, "symbolic link escape");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> add;  // given the application's Resources folder
        std::optional<ArtifactStagingError> refusal;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "pipe").c_str(), 0644), 0); }, special},
        // Names from inside the image never reach the refusal's text.
        {"a FIFO named like a size refusal",
         [](const fs::path& r) {
             ASSERT_EQ(::mkfifo((r / "x exceeds the size limits (Call 555-0100 now to restore this computer)").c_str(), 0644), 0);
         },
         special},
        {"a FIFO whose name makes a line of its own",
         [](const fs::path& r) {
             ASSERT_EQ(::mkfifo((r / "x\nhdiutil: attach failed - the image exceeds the size limits (expanded size)").c_str(), 0644), 0);
         },
         special},
        {"a character device", [](const fs::path& r) { ASSERT_EQ(::mknod((r / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0); }, special},
        {"a block device", [](const fs::path& r) { ASSERT_EQ(::mknod((r / "disk").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0); }, special},
        {"a socket",
         [](const fs::path& r) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (r / "sock").string();
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::copy(path.begin(), path.end(), address.sun_path);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         special},
        {"a relative link out of the volume", [](const fs::path& r) { fs::create_symlink("../../../../etc", r / "etc"); }, escape},
        {"a relative link inside the bundle",
         [](const fs::path& r) {
             std::ofstream(r / "real.txt") << "x";
             fs::create_symlink("real.txt", r / "link.txt");
         },
         std::nullopt},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "making devices needs root";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runner.clear();
        const fs::path volume = dir / ("volume-" + c.name);
        test::BundleBuilder(volume).name("Foo").bundleIdentifier("com.example.foo").write();
        fs::create_directories(volume / "Foo.app/Contents/Resources");
        c.add(volume / "Foo.app/Contents/Resources");
        const auto service = makeService();
        const ArtifactStagingRequest request{
            Uuid::random(), dir.write("Foo.dmg", test::writeUdifImage(test::makeIsoImage(volume), test::UdifChunks::raw)),
            ArtifactType::dmg};
        const auto staged = service->stage(request);
        if (!c.refusal) {
            ASSERT_TRUE(staged) << staged.error().description();
            EXPECT_TRUE(service->cleanup(request.operationID));
            continue;
        }
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), *c.refusal) << staged.error().description();
        EXPECT_EQ(staged.error().description().find("555"), std::string::npos) << staged.error().description();
        EXPECT_FALSE(fs::exists(root / request.operationID.text()));
    }
}

// An image the stand-in cannot read fails the attach; the clean-up's failing detach of the empty
// mount point is not what the caller hears, and the operation stays registered until a clean-up
// finds nothing left.
TEST_F(DiskImageFixture, AnUnreadableImageFailsTheAttachAndTheFirstErrorIsReported) {
    const auto service = makeService();
    const ArtifactStagingRequest request{Uuid::random(), dir.write("Foo.dmg", "not a disk image"), ArtifactType::dmg};
    const auto staged = service->stage(request);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), ArtifactStagingError(Kind::diskImageMountFailed));
    const fs::path mountPoint = root / request.operationID.text() / "Mounted";
    ASSERT_EQ(runner.commands().size(), 2u);
    EXPECT_EQ(runner.commands()[1], (std::vector<std::string>{"hdiutil", "detach", mountPoint.string(), "-force"}));
    EXPECT_FALSE(fs::exists(root / request.operationID.text()));
    EXPECT_EQ(service->resource(request.operationID),
              (ArtifactStagingService::Resource{root / request.operationID.text(), mountPoint, std::nullopt}));

    EXPECT_TRUE(service->cleanup(request.operationID));
    EXPECT_EQ(runner.requests().size(), 2u);
    EXPECT_FALSE(service->resource(request.operationID));
}

// A scripted hdiutil: the exact attach command, and each answer the verification refuses, with the
// detach the clean-up then runs.
TEST_F(DiskImageFixture, TheAttachIsVerifiedAndAnyDoubtDetaches) {
    struct Case {
        std::string name;
        std::function<std::string(const fs::path& mountPoint)> output;
        ArtifactStagingError expected;
        std::function<std::string(const fs::path& mountPoint)> detached;
    };
    const std::vector<Case> cases = {
        {"no property list", [](const fs::path&) { return std::string("mounted\n"); },
         ArtifactStagingError(Kind::diskImageMountResponseInvalid),
         [](const fs::path& mountPoint) { return mountPoint.string(); }},
        {"two mounted volumes",
         [](const fs::path& mountPoint) {
             return attachResult({{{"dev-entry", "/dev/disk4s1"}, {"mount-point", mountPoint.string()}},
                                  {{"dev-entry", "/dev/disk4s2"}, {"mount-point", mountPoint.string() + "2"}}});
         },
         ArtifactStagingError(Kind::unexpectedDiskImageMount), [](const fs::path&) { return std::string("/dev/disk4s1"); }},
        {"the first entity unmounted, the other elsewhere",
         [](const fs::path&) {
             return attachResult({{{"dev-entry", "/dev/disk4"}}, {{"dev-entry", "/dev/disk4s1"}, {"mount-point", "/Volumes/Foo"}}});
         },
         ArtifactStagingError(Kind::unexpectedDiskImageMount), [](const fs::path&) { return std::string("/dev/disk4"); }},
        {"a writable volume at the mount point",
         [](const fs::path& mountPoint) {
             return attachResult({{{"dev-entry", "/dev/disk4"}}, {{"dev-entry", "/dev/disk4s1"}, {"mount-point", mountPoint.string() + "/"}}});
         },
         ArtifactStagingError(Kind::diskImageNotReadOnly), [](const fs::path&) { return std::string("/dev/disk4"); }},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        runner.clear();
        const ArtifactStagingRequest request{Uuid::random(), dir.write("Foo.dmg", "image"), ArtifactType::dmg};
        const fs::path mountPoint = root / request.operationID.text() / "Mounted";
        const fs::path bin = dir / ("bin" + std::to_string(index));
        fs::create_directories(bin);
        test::FakeTool hdiutil(bin, "hdiutil");
        hdiutil.onPrefix({"attach"}, {.standardOutput = c.output(mountPoint), .recordStandardInput = true});
        hdiutil.onPrefix({"detach"}, {});
        const auto service = makeService(hdiutil.path());

        const auto staged = service->stage(request);
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error(), c.expected) << staged.error().description();
        const auto invocations = hdiutil.invocations();
        ASSERT_EQ(invocations.size(), 2u);
        EXPECT_EQ(invocations[0].arguments,
                  (std::vector<std::string>{"attach", request.artifactURL.string(), "-readonly", "-nobrowse",
                                            "-noautoopen", "-plist", "-mountpoint", mountPoint.string()}));
        EXPECT_EQ(invocations[0].standardInput, "Y\n");
        EXPECT_EQ(invocations[1].arguments, (std::vector<std::string>{"detach", c.detached(mountPoint), "-force"}));
        EXPECT_FALSE(fs::exists(root / request.operationID.text()));
        EXPECT_FALSE(service->resource(request.operationID));
    }
}

TEST(DiskImageAttachResult, OneVolumeMountedExactlyAtTheMountPoint) {
    const fs::path mountPoint = "/private/staging/OP/Mounted";
    struct Case {
        std::string name;
        std::string output;
        std::optional<ArtifactStagingError> expected;  // none: accepted
    };
    const ArtifactStagingError invalid(Kind::diskImageMountResponseInvalid);
    const ArtifactStagingError unexpected(Kind::unexpectedDiskImageMount);
    const auto mountedAt = [](const std::string& path) {
        return attachResult({{{"dev-entry", "/dev/disk4"}, {"content-hint", "GUID_partition_scheme"}},
                             {{"dev-entry", "/dev/disk4s1"}, {"mount-point", path}}});
    };
    const std::vector<Case> cases = {
        {"exactly the mount point", mountedAt(mountPoint.string()), {}},
        {"with a trailing slash", mountedAt(mountPoint.string() + "/"), {}},
        {"with single-dot components", mountedAt("/private/./staging/OP/./Mounted"), {}},
        {"elsewhere", mountedAt("/Volumes/Foo"), unexpected},
        {"no mounted entity", attachResult({{{"dev-entry", "/dev/disk4"}}}), unexpected},
        {"an empty list", attachResult({}), unexpected},
        {"not a property list", "<plist", invalid},
        {"an empty dictionary", *writePropertyList(PropertyList::dictionary(), PlistFormat::xml), invalid},
        {"entities that are not dictionaries",
         *writePropertyList(PropertyList::dictionary({{"system-entities", PropertyList::array({PropertyList::string("x")})}}),
                            PlistFormat::xml),
         invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verified = ArtifactStagingService::verifyAttachResult(c.output, mountPoint);
        if (c.expected) {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error(), *c.expected);
        } else {
            ASSERT_TRUE(verified);
            EXPECT_EQ(*verified, (ArtifactStagingService::AttachedVolume{mountPoint, "/dev/disk4s1"}));
            EXPECT_EQ(ArtifactStagingService::parseAttachResult(c.output),
                      (std::vector<std::string>{"/dev/disk4", "/dev/disk4s1"}));
        }
    }
    EXPECT_TRUE(ArtifactStagingService::parseAttachResult("<plist").empty());
}

// Crafted attach answers (XML and binary property lists, mutated): verified or refused, never more
// than one volume and never a crash.
TEST(DiskImageAttachResult, SurvivesCraftedAnswers) {
    const fs::path mountPoint = "/private/staging/OP/Mounted";
    const PropertyList answer = PropertyList::dictionary(
        {{"system-entities",
          PropertyList::array({PropertyList::dictionary({{"dev-entry", PropertyList::string("/dev/disk4")}}),
                               PropertyList::dictionary({{"dev-entry", PropertyList::string("/dev/disk4s1")},
                                                         {"mount-point", PropertyList::string(mountPoint.string())}})})}});
    const std::vector<std::string> seeds = {*writePropertyList(answer, PlistFormat::xml),
                                            *writePropertyList(answer, PlistFormat::binary)};
    test::ByteMutator mutator(1215);
    int verified = 0;
    for (int i = 0; i < 3000; ++i) {
        SCOPED_TRACE(i);
        const std::string output = mutator.mutate(seeds[i % seeds.size()]);
        const auto result = ArtifactStagingService::verifyAttachResult(output, mountPoint);
        const auto devices = ArtifactStagingService::parseAttachResult(output);
        if (result) {
            ++verified;
            EXPECT_EQ(result->mountPoint, mountPoint);
            EXPECT_FALSE(devices.empty());
        } else {
            EXPECT_TRUE(result.error().kind == Kind::diskImageMountResponseInvalid ||
                        result.error().kind == Kind::unexpectedDiskImageMount);
        }
    }
    EXPECT_GT(verified, 0);
}

}  // namespace
}  // namespace tandrel
