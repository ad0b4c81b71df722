// The flat-package reader on real packages written at test time: signature and chain, checksums
// of the table of contents and of every file, payload expansion, and hostile packages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "platform/XarArchive.h"
#include "support/ByteMutator.h"
#include "support/FlatPackageWriter.h"
#include "support/HostileArchives.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::TestPayloadEntry;

// Each test gets a new fixture, so packages, certificates and anchors are made afresh and nothing
// carries over between tests. A test takes a package from signedPackage(), changes that copy if it
// needs to, and puts it on disk with write(); until then no package file exists.
class XarArchiveTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, not in the order written here.
    // installer() is a member function that uses authority_, so authority_ has to be declared
    // above installer_ and timestamps_, and dir_ above authority_, whose folder lies inside it.
    XarArchiveTest() : authority_(dir_ / "ca"), installer_(installer()), timestamps_(authority_.timestampAuthority()) {
        // The root of this test authority is the one anchor, so an anchored chain in these tests
        // is one that ends at this root. Passing an empty CodeSigningAnchors instead is how a test
        // asks what happens without it.
        auto anchors = CodeSigningAnchors::fromFiles({authority_.rootFile()});
        anchors_ = *anchors;
    }

    // Returns the description by value, so a test can drop the identity, set a table-of-contents
    // edit or switch the compression without touching what the next call returns.
    test::TestFlatPackage signedPackage() {
        test::TestFlatPackage package;
        test::TestPackageComponent component;
        component.folder = "foo.pkg";
        component.identifier = "com.example.foo";
        // The folders are listed before what they hold, and the link's target is relative to its
        // own folder. The mutation test expands this same list, both through a package and on its
        // own.
        component.payload = std::vector<TestPayloadEntry>{
            TestPayloadEntry::folder("./Applications"),
            TestPayloadEntry::folder("./Applications/Foo.app"),
            TestPayloadEntry::file("./Applications/Foo.app/Info.plist", "<plist/>"),
            TestPayloadEntry::link("./Applications/Foo.app/Current", "Info.plist"),
        };
        package.components = {component};
        package.identity = installer_;
        package.timestampAuthority = timestamps_;
        return package;
    }

    // The team and the name end up in the subject of the leaf certificate: ABCDE12345 and Example
    // Corp give the common name "Developer ID Installer: Example Corp (ABCDE12345)" that the first
    // test looks for.
    test::TestSigningIdentity installer(const std::string& team = "ABCDE12345") {
        test::TestCertificateProfile profile;
        profile.kind = test::TestCertificateProfile::Kind::developerIdInstaller;
        return authority_.issue(team, "Example Corp", profile);
    }

    // The name matters when two packages must exist side by side. A call with the same name is
    // meant to replace the earlier file, as in the loop over hostile tables of contents.
    fs::path write(const test::TestFlatPackage& package, const std::string& name = "foo.pkg") {
        const fs::path file = dir_ / name;
        test::writeTestFlatPackage(file, package);
        return file;
    }

    // Declared first, so it is built first and destroyed last: the folder outlives the authority
    // that keeps its files in it.
    test::TempDir dir_;
    test::TestCodeSigningAuthority authority_;
    test::TestSigningIdentity installer_;
    test::TestSigningIdentity timestamps_;
    CodeSigningAnchors anchors_;
};

TEST_F(XarArchiveTest, ReadsASignedPackageWithItsChainTimestampAndFiles) {
    const fs::path file = write(signedPackage());
    auto archive = XarArchive::open(file);
    ASSERT_TRUE(archive) << archive.error().description();
    std::vector<std::string> paths;
    for (const auto& entry : archive->entries()) paths.push_back(entry.path);
    // The comparison covers order as well as content. Paths are joined from nested entries, so the
    // folder foo.pkg comes out as an entry of its own, ahead of the three files inside it.
    EXPECT_EQ(paths, (std::vector<std::string>{"Distribution", "foo.pkg", "foo.pkg/PackageInfo", "foo.pkg/Bom", "foo.pkg/Payload"}));
    // A SHA-256 digest has 32 bytes, and two hex digits for each byte make 64.
    EXPECT_EQ(archive->tocChecksumHex().size(), 64u);

    auto signature = archive->verifySignature(anchors_);
    ASSERT_TRUE(signature) << signature.error().description();
    EXPECT_TRUE(signature->chain.anchored);
    // Certificate 0 is the one that signed, as the common name checked next shows; the others lead
    // from it up to the root.
    ASSERT_EQ(signature->chain.certificates.size(), 3u);
    EXPECT_EQ(signature->chain.certificates[0].subject.at("CN"), "Developer ID Installer: Example Corp (ABCDE12345)");
    ASSERT_TRUE(signature->trustedTimestamp);
    // The timestamp is compared as seconds since 1970. The package was stamped moments ago, so ten
    // minutes either way leaves room for a slow machine while still catching a wrong epoch or
    // unit.
    EXPECT_NEAR(*signature->trustedTimestamp, static_cast<double>(std::time(nullptr)), 600);

    auto info = archive->readAll(*archive->find("foo.pkg/PackageInfo"), 1 << 20);
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("identifier=\"com.example.foo\""), std::string::npos);
    // This is a check of its own: a good signature covers the table of contents and the checksums
    // written in it, but says nothing yet about whether the files' bytes match those checksums.
    // The next test shows a changed payload byte passing the signature and failing here.
    EXPECT_TRUE(archive->verifyAllData());

    // Without the anchor the signature still verifies, but its chain anchors nowhere and the
    // timestamp counts for nothing.
    auto unanchored = archive->verifySignature(CodeSigningAnchors());
    ASSERT_TRUE(unanchored);
    EXPECT_FALSE(unanchored->chain.anchored);
    EXPECT_FALSE(unanchored->trustedTimestamp);
}

TEST_F(XarArchiveTest, ChangedBytesAndMissingSignaturesFailForTheirOwnReason) {
    const fs::path file = write(signedPackage());
    const std::string original = test::readFile(file);
    auto archive = XarArchive::open(file);
    ASSERT_TRUE(archive);
    const XarData payload = *archive->find("foo.pkg/Payload")->data;
    // Entry offsets count from the start of the heap, which is the last part of the file. The
    // largest offset plus size is therefore the heap's length, and taking it from the file size
    // gives where the heap begins: in a file of 10,000 bytes whose furthest entry ends at 7,000,
    // the heap starts at 3,000. This holds as long as the writer puts nothing after the last
    // entry's data.
    const auto heapStart = original.size() - [&] {
        std::uint64_t heap = 0;
        for (const auto& entry : archive->entries())
            if (entry.data) heap = std::max(heap, entry.data->offset + entry.data->size);
        return heap;
    }();

    // Flips the lowest bit of one byte and runs the reader's stages in order: open, signature,
    // data. The first stage to fail supplies the returned kind, so the kind also tells how far the
    // changed package got.
    const auto mutated = [&](std::size_t offset) {
        std::string bytes = original;
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
        test::TempDir scratch;
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file. A named stream would still be open when the reader starts and could
        // hold back bytes.
        std::ofstream(scratch / "x.pkg", std::ios::binary) << bytes;
        auto opened = XarArchive::open(scratch / "x.pkg");
        if (!opened) return opened.error().kind;
        if (auto signature = opened->verifySignature(anchors_); !signature) return signature.error().kind;
        if (auto data = opened->verifyAllData(); !data) return data.error().kind;
        // Serves as the marker for a change that went unnoticed. The file was just written and can
        // be read, so this kind is not expected from the stages above, and a comparison with it
        // stays clear.
        return XarError::Kind::unreadable;  // nothing noticed
    };
    // A payload byte: the table of contents and the signature still hold; the file's checksum does not.
    EXPECT_EQ(mutated(heapStart + payload.offset + payload.size / 2), XarError::Kind::checksumMismatch);
    // A byte of the compressed table of contents: its checksum no longer matches.
    EXPECT_NE(mutated(40), XarError::Kind::unreadable);
    // The stored checksum itself, then the RSA signature.
    EXPECT_EQ(mutated(heapStart + 3), XarError::Kind::checksumMismatch);
    // The heap begins with the 32 bytes of the SHA-256 checksum, and the RSA signature follows, so
    // this is the eleventh byte of the signature. The table of contents and its checksum are
    // intact here, which leaves the signature as the one thing that can fail; offset 3 above still
    // lies inside the checksum.
    EXPECT_EQ(mutated(heapStart + 32 + 10), XarError::Kind::signatureInvalid);

    test::TestFlatPackage unsignedPackage = signedPackage();
    unsignedPackage.identity.reset();
    auto plain = XarArchive::open(write(unsignedPackage, "plain.pkg"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->isSigned());
    // A package without a signature opens normally and is refused at this step, with a kind of its
    // own, so a caller can tell "not signed" from "signed but wrong".
    EXPECT_EQ(plain->verifySignature(anchors_).error().kind, XarError::Kind::unsigned_);
}

// The expected kinds name the edited content, not a checksum mismatch. That works because the edit
// reaches the table of contents before its checksum is taken; an edit made afterwards would end
// each case at the checksum.
TEST_F(XarArchiveTest, HostileTablesOfContentsAreRefused) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
        XarError::Kind kind;
    };
    // Builds an edit that changes the first match and leaves later ones alone. If the text is not
    // found, find gives npos and replace throws std::out_of_range, so a pattern that no longer
    // fits the writer's output fails the test instead of trying an unchanged package. The strings
    // are captured by value because the returned function outlives this call.
    const auto replaceFirst = [](std::string from, std::string to) {
        return [from, to](std::string& toc) { toc.replace(toc.find(from), from.size(), to); };
    };
    // Replacing the opening tag puts the new digits in front of the old ones: an offset of 32
    // becomes 99999999932, far beyond the end of the file. The type and encoding cases likewise
    // change a single entry and leave the rest of the package ordinary, so the refusal can be put
    // down to that entry.
    const std::vector<Case> cases = {
        {"heap offset outside the file", replaceFirst("<offset>", "<offset>999999999"), XarError::Kind::malformed},
        {"name ..", replaceFirst("<name>foo.pkg</name>", "<name>..</name>"), XarError::Kind::unsafeEntry},
        {"name with a slash", replaceFirst("<name>Bom</name>", "<name>a/../../b</name>"), XarError::Kind::unsafeEntry},
        {"special file", replaceFirst("<type>file</type>", "<type>character special</type>"), XarError::Kind::unsafeEntry},
        {"entity declaration", replaceFirst("<xar>", "<!DOCTYPE xar [<!ENTITY a \"b\">]><xar>"), XarError::Kind::malformed},
        {"unknown encoding", replaceFirst("application/x-gzip", "application/x-lzma"), XarError::Kind::unsupported},
        {"md5 checksum", replaceFirst("archived-checksum style=\"sha256\"", "archived-checksum style=\"md5\""), XarError::Kind::unsupported},
    };
    for (const Case& item : cases) {
        // Built again for each case, so one edit is not stacked on another.
        test::TestFlatPackage package = signedPackage();
        package.editToc = item.edit;
        auto archive = XarArchive::open(write(package, "hostile.pkg"));
        ASSERT_FALSE(archive) << item.what;
        EXPECT_EQ(archive.error().kind, item.kind) << item.what << ": " << archive.error().description();
    }

    // A header that declares a table of contents above the cap is refused before anything is inflated.
    std::string bytes = test::readFile(write(signedPackage()));
    // Bytes 16 to 23 of the header hold the uncompressed length of the table of contents, most
    // significant byte first. Index 3 has the weight 2^32, so 0x10 there declares 16 * 2^32 = 2^36
    // bytes, while the file itself stays small.
    for (int i = 0; i < 8; ++i) bytes[16 + i] = i == 3 ? '\x10' : '\0';  // 2^40 bytes uncompressed
    std::ofstream(dir_ / "huge.pkg", std::ios::binary) << bytes;
    auto huge = XarArchive::open(dir_ / "huge.pkg");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, XarError::Kind::tooLarge);
    EXPECT_EQ(XarArchive::open(dir_ / "missing.pkg").error().kind, XarError::Kind::unreadable);
    // The text has 50 characters and a xar header takes 28 bytes, so the refusal comes from the
    // wrong magic number and not from a file that is too short.
    dir_.write("text.pkg", "not a package at all, but long enough for a header");
    EXPECT_EQ(XarArchive::open(dir_ / "text.pkg").error().kind, XarError::Kind::notXar);
}

TEST_F(XarArchiveTest, PayloadsExpandInBothFormsWithModesCleaned) {
    // Mode 04755 is the set-user-ID bit on top of 0755. The link is relative and stays inside the
    // folder, so it is allowed.
    const std::vector<TestPayloadEntry> entries = {
        TestPayloadEntry::folder("."),
        TestPayloadEntry::folder("./Foo.app"),
        TestPayloadEntry::file("./Foo.app/tool", "#!/bin/sh\n", 04755),
        TestPayloadEntry::link("./Foo.app/link", "tool"),
    };
    // Both compressions carry the same entries and must give the same files, so the form has to be
    // recognised from the data: expandPackagePayload is not told which one it gets.
    for (auto compression : {test::TestPackageComponent::Compression::gzip, test::TestPackageComponent::Compression::pbzx}) {
        test::TempDir scratch;
        const fs::path archive = scratch.write("Payload", test::testPayloadArchive(entries, compression));
        fs::create_directory(scratch / "out");
        auto expanded = expandPackagePayload(archive, scratch / "out", "/Applications");
        ASSERT_TRUE(expanded) << expanded.error().description();
        EXPECT_EQ(test::readFile(scratch / "out/Foo.app/tool"), "#!/bin/sh\n");
        struct stat status {};
        ASSERT_EQ(::stat((scratch / "out/Foo.app/tool").c_str(), &status), 0);
        // The mask 07777 keeps the permission bits together with set-user-ID, set-group-ID and
        // sticky. A mode passed through unchanged would show as 04755 and fail; masking with 0777
        // would hide exactly the bit under test.
        EXPECT_EQ(status.st_mode & 07777, 0755u);  // the set-user-ID bit is dropped
        EXPECT_EQ(fs::read_symlink(scratch / "out/Foo.app/link"), "tool");
    }
}

TEST_F(XarArchiveTest, HostilePayloadsAreRefusedBeforeAnythingEscapes) {
    struct Case {
        const char* what;
        std::vector<TestPayloadEntry> entries;
        std::string installLocation = "/";
    };
    // Counted from the output folder root/out, ./a/../../escaped goes into a, back to out and on
    // up to root/escaped. The link ./a/up starts in out/a, so ../../outside leads to root/outside.
    // The absolute link is judged against the install location: /etc is not below
    // /Applications/Foo.app.
    const std::vector<Case> cases = {
        {"a .. path", {TestPayloadEntry::file("./a/../../escaped", "x")}},
        {"an absolute path", {TestPayloadEntry::file("/tmp/escaped", "x")}},
        {"a link climbing out", {TestPayloadEntry::folder("./a"), TestPayloadEntry::link("./a/up", "../../outside")}},
        {"an absolute link outside the install location", {TestPayloadEntry::link("./Foo.app", "/etc")}, "/Applications/Foo.app"},
        {"a device-like entry", {TestPayloadEntry{"./fifo", "", TestPayloadEntry::Type::fifo, 0644}}},
    };
    for (const Case& item : cases) {
        test::TempDir scratch;
        const fs::path archive = scratch.write("Payload", test::testPayloadArchive(item.entries, test::TestPackageComponent::Compression::gzip));
        // The output folder sits one level down so that a path climbing out by one step still
        // lands inside scratch, where the check on root/escaped can see it and the temporary
        // folder takes it away.
        fs::create_directories(scratch / "root/out");
        auto expanded = expandPackagePayload(archive, scratch / "root/out", item.installLocation);
        ASSERT_FALSE(expanded) << item.what;
        EXPECT_EQ(expanded.error().kind, XarError::Kind::unsafeEntry) << item.what;
        EXPECT_FALSE(fs::exists(scratch / "root/escaped")) << item.what;
        EXPECT_FALSE(fs::exists("/tmp/escaped")) << item.what;
    }
    // An absolute link inside the install location, or anywhere under "/", is an ordinary link.
    test::TempDir scratch;
    const fs::path archive = scratch.write(
        "Payload", test::testPayloadArchive({TestPayloadEntry::link("./bin", "/usr/local/bin")}, test::TestPackageComponent::Compression::gzip));
    fs::create_directory(scratch / "out");
    // With "/" as the install location any absolute target lies inside it, so the kind of link
    // refused above is accepted here.
    EXPECT_TRUE(expandPackagePayload(archive, scratch / "out", "/"));
}

// A payload cut short inside a file, or one that expands past the limits, is refused and leaves
// no file behind (never one of the size its header declares, read or not).
TEST_F(XarArchiveTest, PayloadsCutShortOrTooLargeLeaveNothingOfTheEntry) {
    std::string noise(256 * 1024, '\0');
    std::uint32_t state = 1;
    // A linear congruential generator whose unsigned arithmetic wraps modulo 2^32; the top byte is
    // used because the low bits repeat after short cycles. The first state is 1103527590, whose
    // top byte is 65. The fixed start gives the same bytes on each run. Were the data
    // compressible, half of the archive might not end inside the file's contents.
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);  // does not compress
    const auto payload = [&](std::vector<TestPayloadEntry> files) {
        return test::testPayloadArchive(files, test::TestPackageComponent::Compression::gzip);
    };
    const std::string whole = payload({TestPayloadEntry::file("./big", noise)});
    // "a" and then "b", a hard link to it that carries the shared data, declares 6 GiB and ends
    // after 4 bytes.
    const std::string cutLink = test::cpioWithHardLinkCarryingData(6ULL << 30);
    struct Case {
        const char* what;
        std::string bytes;
        XarPayloadLimits limits;
        XarError::Kind kind;
        std::vector<const char*> left;  // what may stay written
    };
    // The noise is 262,144 bytes. It exceeds the entry limit of 102,400 by itself. Under the total
    // limit of 307,200 the first file fits, and the second would bring the sum to 524,288, so
    // expansion fails there and the finished first file is allowed to stay.
    const std::vector<Case> cases = {
        {"cut short inside a file", whole.substr(0, whole.size() / 2), {}, XarError::Kind::malformed, {}},
        // Both names of the shared file go, and neither is left at the declared size.
        {"a hard link cut short inside the data it carries", cutLink, {}, XarError::Kind::malformed, {}},
        {"a file past the entry limit", whole, {.maximumEntryBytes = 100 * 1024}, XarError::Kind::tooLarge, {}},
        {"files past the total limit",
         payload({TestPayloadEntry::file("./first", noise), TestPayloadEntry::file("./second", noise)}),
         {.maximumTotalBytes = 300 * 1024},
         XarError::Kind::tooLarge,
         {"first"}},
    };
    for (const Case& item : cases) {
        test::TempDir scratch;
        const fs::path archive = scratch.write("Payload", item.bytes);
        fs::create_directory(scratch / "out");
        auto expanded = expandPackagePayload(archive, scratch / "out", "/", false, item.limits);
        ASSERT_FALSE(expanded) << item.what;
        EXPECT_EQ(expanded.error().kind, item.kind) << item.what << ": " << expanded.error().description();
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(scratch / "out")) left.push_back(entry.path().filename().string());
        // A directory iterator has no set order, which does no harm here because no case expects
        // more than one name. A second expected name would need both lists sorted.
        EXPECT_EQ(left, std::vector<std::string>(item.left.begin(), item.left.end())) << item.what;
    }
    // Within the limits the same files expand.
    test::TempDir scratch;
    const fs::path archive = scratch.write("Payload", whole);
    fs::create_directory(scratch / "out");
    // The limit equals the file's size, 262,144 bytes, so this also pins the limit as inclusive.
    ASSERT_TRUE(expandPackagePayload(archive, scratch / "out", "/", false, {.maximumEntryBytes = 256 * 1024}));
    EXPECT_EQ(test::readFile(scratch / "out/big"), noise);
}

// A payload's names are held to the depth, length and implied-folder limits of a ZIP's, before
// anything of the entry is written: one file below 20,000 folders, in a payload of a few hundred
// bytes, is refused and nothing of its chain is made.
TEST_F(XarArchiveTest, PayloadNamesAreHeldToTheArchiveNameLimits) {
    // chain(2) gives ./a/a. The leading dot is not a folder of the payload and does not add to the
    // depth.
    const auto chain = [](std::size_t folders) {
        std::string name = ".";
        for (std::size_t i = 0; i < folders; ++i) name += "/a";
        return name;
    };
    const auto gzip = [](std::vector<TestPayloadEntry> entries) {
        return test::testPayloadArchive(entries, test::TestPackageComponent::Compression::gzip);
    };
    // With this limit ./a/b/c/x passes although three folders lie above the file, and ./a/b/c/d/x
    // with four is refused. The number counted for such a chain is thus one less than its folders.
    const XarPayloadLimits twoImplied{.maximumImpliedFolderCount = 2};
    // The leading ./ is not part of the counted length. After the loop the string has 1 + 7 * 128
    // = 897 characters, which is 895 without those two; the eighth folder brings it to 1,022, so
    // adding /x reaches 1,024 exactly and /xy goes one over.
    std::string longFolders = ".";  // 7 folders of 127 bytes and their separators: 895 bytes
    for (int i = 0; i < 7; ++i) longFolders += "/" + std::string(127, 'n');
    longFolders += "/" + std::string(126, 'n');  // and an eighth: 1,022 bytes
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::string> refusal;
        XarPayloadLimits limits = {};
    };
    // This name breaks both the length limit and the depth limit. The sentence expected for it is
    // the one about length, so length has to be judged before depth.
    const std::string deepest = test::payloadWithDeepName(20'000);
    // The file's own name counts as a level: chain(127) plus /f has 128 parts and passes,
    // chain(128) plus /f has 129 and does not, just like a folder entry of 129 parts.
    const std::vector<Case> cases = {
        {"a file 128 folders deep", gzip({TestPayloadEntry::file(chain(127) + "/f", "x")}), {}},
        {"a file 129 folders deep", gzip({TestPayloadEntry::file(chain(128) + "/f", "x")}),
         "The payload holds a name deeper than 128 folders."},
        {"a folder 129 folders deep", gzip({TestPayloadEntry::folder(chain(129))}),
         "The payload holds a name deeper than 128 folders."},
        {"a name of 1,024 bytes", gzip({TestPayloadEntry::file(longFolders + "/x", "x")}), {}},
        {"a name of 1,025 bytes", gzip({TestPayloadEntry::file(longFolders + "/xy", "x")}),
         "The payload holds a name longer than 1024 bytes."},
        {"one file below 20,000 folders", deepest, "The payload holds a name longer than 1024 bytes."},
        {"implied folders at their limit", gzip({TestPayloadEntry::file("./a/b/c/x", "x")}), {}, twoImplied},
        {"implied folders over their limit", gzip({TestPayloadEntry::file("./a/b/c/d/x", "x")}),
         "The payload's names imply more folders than allowed.", twoImplied},
        {"listed folders are not implied",
         gzip({TestPayloadEntry::folder("./a"), TestPayloadEntry::folder("./a/b"), TestPayloadEntry::folder("./a/b/c"),
               TestPayloadEntry::folder("./a/b/c/d"), TestPayloadEntry::file("./a/b/c/d/x", "x")}),
         {}, twoImplied},
        {"folders listed after the names below them",
         gzip({TestPayloadEntry::file("./a/b/x", "x"), TestPayloadEntry::folder("./a"), TestPayloadEntry::folder("./a/b"),
               TestPayloadEntry::file("./c/d/y", "y")}),
         {}, twoImplied},
        {"shared implied folders counted once",
         gzip({TestPayloadEntry::file("./a/b/c/x", "x"), TestPayloadEntry::file("./a/b/c/y", "y")}), {}, twoImplied},
    };
    // Confirms that the payload is tiny as stored, so what gets refused is the name it unpacks to
    // and not the size of the archive.
    EXPECT_LT(deepest.size(), 1024u);
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        test::TempDir scratch;
        const fs::path archive = scratch.write("Payload", item.bytes);
        fs::create_directory(scratch / "out");
        auto expanded = expandPackagePayload(archive, scratch / "out", "/", false, item.limits);
        if (!item.refusal) {
            EXPECT_TRUE(expanded) << expanded.error().description();
            continue;
        }
        ASSERT_FALSE(expanded);
        EXPECT_EQ(expanded.error().kind, XarError::Kind::tooLarge);
        // All the refusals here share the kind tooLarge, so the sentence is what tells the length,
        // depth and implied-folder limits apart.
        EXPECT_EQ(expanded.error().description(), *item.refusal);
        EXPECT_TRUE(fs::is_empty(scratch / "out"));
    }
}

// The reader is a fuzz target: mutated packages give errors, never a crash or a read outside
// the file (run under the debug preset to make that fatal).
// Packages made to cost memory or decoding time: small on disk, refused by their declared sizes and
// ranges before any path is joined or any byte decoded. The well-formed small ones still open.
TEST_F(XarArchiveTest, PackagesBuiltToCostMemoryOrDecodingAreRefusedUpFront) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<XarError::Kind> refusal;  // none: opens and decodes
    };
    // The cost lies in products, not in file size: a parent name of 65,536 bytes joined to 16,000
    // children would need 1,048,576,000 bytes of paths. The cases that pass use the same builders
    // with small numbers, which shows that the refusals come from the amounts and not from the way
    // the packages are built.
    const std::vector<Case> cases = {
        {"long parent name, few children", test::xarWithLongParent(100, 10), std::nullopt},
        {"long parent name times many children", test::xarWithLongParent(64 * 1024, 16'000), XarError::Kind::tooLarge},
        {"one entry on a stream", test::xarWithSharedStream(1, 1 << 20), std::nullopt},
        {"two entries sharing one stream", test::xarWithSharedStream(2, 1 << 20), XarError::Kind::malformed},
        {"declared length above the entry cap",
         test::xarWithSharedStream(1, 1 << 10, XarArchive::kMaxEntryDecodedBytes + 1), XarError::Kind::tooLarge},
        // Names are judged as each record is read: the first bad one ends the reading, before
        // the records after it are held (or counted past the entry limit).
        {"unsafe first name before too many entries", test::xarWithNamedFirst("..", XarArchive::kMaxEntries + 1),
         XarError::Kind::unsafeEntry},
        {"empty first name before too many entries", test::xarWithNamedFirst("", XarArchive::kMaxEntries + 1),
         XarError::Kind::unsafeEntry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto archive = XarArchive::open(dir_.write("hostile.pkg", c.bytes));
        if (!c.refusal) {
            ASSERT_TRUE(archive) << archive.error().description();
            // Opening alone would not show that the entry can be decoded, because open judges
            // declared sizes and ranges. This reads the data as well.
            EXPECT_TRUE(archive->verifyAllData()) << "every entry decodes and matches its checksum";
            continue;
        }
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error().kind, *c.refusal) << archive.error().description();
    }
}

// There is nothing to compare: results and errors are dropped, and the test passes if it reaches
// its end. A failed signature does not end a round, so entries of packages with a broken signature
// are read too.
TEST_F(XarArchiveTest, MutatedPackagesNeverCrashTheReader) {
    test::TestFlatPackage package = signedPackage();
    package.components.front().compression = test::TestPackageComponent::Compression::pbzx;
    const std::string original = test::readFile(write(package));
    test::ByteMutator mutator(5417);
    for (int i = 0; i < 400; ++i) {
        const std::string bytes = mutator.mutate(original);
        std::ofstream(dir_ / "fuzz.pkg", std::ios::binary | std::ios::trunc) << bytes;
        auto archive = XarArchive::open(dir_ / "fuzz.pkg");
        if (!archive) continue;
        (void)archive->verifySignature(anchors_);
        for (const XarEntry& entry : archive->entries()) {
            // Caps each entry at 16 MiB (16,777,216 bytes), so a mutated length cannot make a
            // round hold much more than that.
            auto data = archive->readAll(entry, 1 << 24);
            if (!data || entry.path != "foo.pkg/Payload") continue;
            test::TempDir scratch;
            const fs::path payload = scratch.write("Payload", *data);
            fs::create_directory(scratch / "out");
            (void)expandPackagePayload(payload, scratch / "out", "/");
        }
    }
    // The payload reader on its own, in both forms.
    for (auto compression : {test::TestPackageComponent::Compression::gzip, test::TestPackageComponent::Compression::pbzx}) {
        // A mutation inside a whole package can be stopped by a checksum before the expander sees
        // it. Mutating the payload itself takes the package out of the way, so the changed bytes
        // go straight to the decompressor and the entry reader, 200 times in each form.
        const std::string payload = test::testPayloadArchive(*package.components.front().payload, compression);
        for (int i = 0; i < 200; ++i) {
            test::TempDir scratch;
            const fs::path file = scratch.write("Payload", mutator.mutate(payload));
            fs::create_directory(scratch / "out");
            (void)expandPackagePayload(file, scratch / "out", "/");
        }
    }
}

}  // namespace
}  // namespace tandrel
