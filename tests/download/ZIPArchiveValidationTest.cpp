/*
 * Builds small ZIP archives and folder trees in temporary folders and checks that
 * ArtifactStagingService accepts them or refuses them with the exact error kind and reason. The
 * archive tests turn lists of ZipMember into bytes, write them to disk and pass the path to the
 * inspection, which returns entries or an error. Other tests call name normalization and link
 * resolution directly, and the last one runs the check of an already expanded tree against real
 * files and links. Most cases sit in tables where an absent expected error means acceptance.
 * Errors are compared whole, so rewording a reason in the service means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "base/Text.h"
#include "download/ArtifactStagingService.h"
#include "support/ByteMutator.h"
#include "support/HostileArchives.h"
#include "support/TempDir.h"
#include "support/ZipArchiveWriter.h"

namespace tandrel {
namespace {

using test::ZipMember;
using Kind = ArtifactStagingError::Kind;
using EntryKind = ArtifactStagingService::ZIPEntry::Kind;

// These three builders pair a reason with its error kind, so a table row fails when the service
// refuses for the right reason under the wrong kind, or the other way round.
ArtifactStagingError invalid(std::string reason) { return {Kind::invalidZIP, std::move(reason)}; }
ArtifactStagingError unsafe(std::string reason) { return {Kind::unsafeArchiveMember, std::move(reason)}; }
ArtifactStagingError overLimit(std::string reason) { return {Kind::archiveLimitExceeded, std::move(reason)}; }

// Overwrites four bytes in little-endian order, the order ZIP headers use: 0x01020304 is stored as
// 04 03 02 01. The string does not grow and the index is not checked, so offset + 3 must lie
// inside it.
void set32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Makes a member whose headers claim deflate while its data is only zero bytes, not a real stream.
// That is enough for the size and ratio rows, which compare the two sizes. The compressed bytes
// are really present, so the data is as long as the member says; only the uncompressed size is a
// bare claim.
ZipMember deflated(std::string name, std::uint32_t compressed, std::uint32_t declared) {
    ZipMember member = ZipMember::file(std::move(name), std::string(compressed, '\0'));
    // Method 8 is deflate. Left as stored, the differing sizes would be refused as a stored size
    // mismatch before the ratio mattered.
    member.method = 8;
    member.uncompressedSize = declared;
    return member;
}

// A link whose target is stored deflated, as archivers write it.
ZipMember deflatedLink(std::string name, const std::string& target) {
    // Starting from a plain link keeps the fields that mark the member as one; only data, method
    // and declared size are replaced below.
    ZipMember member = ZipMember::symbolicLink(std::move(name), target);
    z_stream stream{};
    // Negative window bits ask zlib for a raw deflate stream without its own header and checksum,
    // which is the form ZIP members hold.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case output size, so the single Z_FINISH call below can
    // complete without a loop for more output space.
    std::string out(deflateBound(&stream, static_cast<uLong>(target.size())), '\0');
    // zlib's input pointer is not const by default, hence the cast; deflate only reads from it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(target.data()));
    stream.avail_in = static_cast<uInt>(target.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // avail_out now holds the unused part of the buffer. Without this cut the member would carry
    // trailing zero bytes after the end of the stream.
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    member.data = out;
    member.method = 8;
    // The declared size is the length of the target text, not of the compressed data, because the
    // decoded link text is checked against it.
    member.uncompressedSize = static_cast<std::uint32_t>(target.size());
    return member;
}

// Edits a copy and returns it, so a table row can alter one header field inline and leave the rest
// of the member as its factory made it.
ZipMember with(ZipMember member, const std::function<void(ZipMember&)>& edit) {
    edit(member);
    return member;
}

// The checks before expansion, each link's stored text read from the archive itself.
std::expected<std::vector<ArtifactStagingService::ZIPEntry>, ArtifactStagingError> inspect(
    const test::TempDir& dir, const std::string& archive, const std::vector<ZipMember>& /*members*/,
    const ArtifactStagingService::Limits& limits = {}) {
    // The inspection takes a path, so the bytes go to disk first. The file name is fixed, which is
    // why callers with several archives use a new TempDir for each one.
    const auto path = dir.write("archive.zip", archive);
    return ArtifactStagingService::inspectZIPArchive(path, limits);
}

// Runs a table of archives through the inspection. Rows that should be refused differ from an
// acceptable archive in one respect where possible, so that the reason points to the check under
// test.
TEST(ZIPArchiveValidation, RefusesWhatItCannotReasonAboutWithTheCheckThatFailed) {
    const std::vector<ZipMember> app = {ZipMember::directory("Foo.app/"),
                                        ZipMember::file("Foo.app/Contents/Info.plist", "<plist/>")};
    const std::string appArchive = test::writeZipArchive(app);
    std::string directoryPastEnd = appArchive;
    // With no comment the end record is the last 22 bytes of the file, and the central directory's
    // offset is the 32-bit field at byte 16 of it. Setting that offset to the file's length leaves
    // the directory's size as it was, so the directory would start where the file ends. An archive
    // with a comment would need a different position.
    set32(directoryPastEnd, directoryPastEnd.size() - 22 + 16, static_cast<std::uint32_t>(appArchive.size()));

    // A whole 22-byte end record: the four signature bytes, then 18 zeros, so its comment length
    // is 0. The row that uses it appends "x", which leaves one byte after this inner record that
    // its comment length does not account for.
    const std::string endInComment = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    ArtifactStagingService::Limits smallEntries;
    // One less than the 8 bytes of "12345678" in the row that uses it.
    smallEntries.maximumEntryByteCount = 7;
    ArtifactStagingService::Limits fiveEntries;
    // Listed members and implied folders count together against this. "a/b/c/d/e" gives 4 folders
    // and 1 file, which is 5 and passes; adding "/f" gives 6. "a/b/x" with "a/c/y" shares "a", so
    // 3 folders and 2 files also make 5, while "A/b/x" with "a/B/y" makes 4 folders and 2 files,
    // 6.
    fiveEntries.maximumEntryCount = 5;
    ArtifactStagingService::Limits twoImplied;
    // The allowance grows by one for each member that is not a folder. A single "a/b/c/x" may
    // imply 2 + 1 = 3 folders and passes, while "a/b/c/d/x" implies 4. "A/b/c/x" with "a/b/c/y"
    // may imply 2 + 2 = 4 but implies 6.
    twoImplied.maximumImpliedFolderCount = 2;
    // Joins depth copies of name with slashes, without one at the end: chain(3) is "a/a/a". The
    // last piece counts towards the depth, be it a file, a link or a folder. For the length rows,
    // 8 pieces of 127 bytes and 7 slashes make 1,023 bytes, so one more "x" reaches 1,024 and "xy"
    // 1,025.
    const auto chain = [](int depth, std::string name = "a") {
        std::string path;
        for (int i = 0; i < depth; ++i) path += (path.empty() ? "" : "/") + name;
        return path;
    };

    // One row of the table, filled in field order. A {} in third place means the archive is
    // written from the members, and a {} in fourth place means it must be accepted, so the two are
    // easy to confuse when adding a row.
    struct Case {
        std::string name;
        std::vector<ZipMember> members;
        // When set, these bytes are what gets inspected, and the members serve only for the entry
        // count of an accepted archive.
        std::optional<std::string> bytes;  // the archive, when not written plainly from the members
        std::optional<ArtifactStagingError> expected;
        // Last and with a default, so that rows run under the service's default limits unless they
        // name others.
        ArtifactStagingService::Limits limits = {};
    };
    // Bounds are mostly tested in pairs, the last value that passes next to the first that does
    // not, such as link targets of 4,096 and 4,097 bytes or depths of 128 and 129. Keep both
    // halves when a limit changes, since one alone would not notice a check that is off by one.
    const std::vector<Case> cases = {
        {"valid application", app, {}, {}},
        {"21-byte file", {}, std::string(21, 'P'), invalid("end record missing")},
        {"byte after the end record", app, appArchive + '\0', invalid("invalid end record")},
        // The last signature wins, and the one in the comment is not followed by its comment.
        {"end signature inside the comment", app, test::writeZipArchive(app, endInComment + "x"),
         invalid("invalid end record")},
        {"comment ending the file", app, test::writeZipArchive(app, "built by hand"), {}},
        {"no entries", {}, test::writeZipArchive({}), overLimit("entry count")},
        {"central directory past the end", app, directoryPastEnd, overLimit("central directory size")},
        {"duplicate path by letter case",
         {ZipMember::file("App.app/Contents/Info.plist"), ZipMember::file("app.app/contents/info.plist")},
         {},
         unsafe("duplicate path")},
        {"duplicate path by Unicode composition",
         {with(ZipMember::file("caf\xC3\xA9.txt"), [](auto& m) { m.flags = 0x0800; }),
          with(ZipMember::file("cafe\xCC\x81.txt"), [](auto& m) { m.flags = 0x0800; })},
         {},
         unsafe("duplicate path")},
        // Names meet as a case-insensitive volume folds them: full Unicode case folding.
        {"duplicate path by final sigma",
         {with(ZipMember::file("\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x82"), [](auto& m) { m.flags = 0x0800; }),
          with(ZipMember::file("\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x83"), [](auto& m) { m.flags = 0x0800; })},
         {},
         unsafe("duplicate path")},
        {"duplicate path by sharp s", {ZipMember::file("stra\xC3\x9F" "e"), ZipMember::file("STRASSE")}, {},
         unsafe("duplicate path")},
        {"member below a link named with final sigma",
         {ZipMember::symbolicLink("\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x82", "real"),
          ZipMember::file("\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x83/x")},
         {},
         unsafe("member nested below symbolic link")},
        {"symbolic link of 4,097 bytes", {ZipMember::symbolicLink("link", std::string(4097, 'a'))}, {},
         unsafe("oversized symbolic link")},
        {"symbolic link of 4,096 bytes", {ZipMember::symbolicLink("link", std::string(4096, 'a'))}, {}, {}},
        {"named pipe", {with(ZipMember::file("pipe"), [](auto& m) { m.unixMode = 010644; })}, {},
         unsafe("special device or link type")},
        {"symbolic link leaving the archive", {ZipMember::symbolicLink("a/link", "../../c")}, {},
         unsafe("symbolic link escape")},
        {"symbolic link to a sibling folder", {ZipMember::symbolicLink("a/b/link", "../c")}, {}, {}},
        {"member below a symbolic link", {ZipMember::symbolicLink("lib", "real"), ZipMember::file("lib/x")}, {},
         unsafe("member nested below symbolic link")},
        {"member beside a symbolic link", {ZipMember::symbolicLink("lib", "real"), ZipMember::file("library/x")}, {},
         {}},
        // Below a link is judged as duplicates are: letter case and Unicode composition folded.
        {"member below a link of other case", {ZipMember::symbolicLink("App/Foo", "real"), ZipMember::file("app/foo/x")},
         {}, unsafe("member nested below symbolic link")},
        {"member below a link of other composition",
         {ZipMember::symbolicLink("caf\xC3\xA9", "real"), ZipMember::file("cafe\xCC\x81/x")}, {},
         unsafe("member nested below symbolic link")},
        {"link below a link", {ZipMember::symbolicLink("a", "b"), ZipMember::symbolicLink("a/c", "../b")}, {},
         unsafe("member nested below symbolic link")},
        // Link targets are read from the archive: deflated ones decoded, padding that decodes to
        // nothing, or data that does not decode, refused.
        {"deflated link", {deflatedLink("a/link", "../c")}, {}, {}},
        {"deflated link that leaves", {deflatedLink("a/link", "../../c")}, {}, unsafe("symbolic link escape")},
        {"link padded with empty blocks",
         {with(deflatedLink("link", "a"), [](auto& m) {
             std::string padding;
             // Five bytes of an empty stored deflate block that is not the last: a zero header
             // byte, length 0000 and its complement FFFF. 2,000 of them make 10,000 bytes of input
             // that yield no output. The explicit length of 5 is needed because the first byte is
             // zero and would end a C string.
             for (int i = 0; i < 2000; ++i) padding += std::string("\x00\x00\x00\xFF\xFF", 5);
             // The padding goes in front, so the real stream for "a" still follows it and the
             // declared size of 1 stays true. What is refused is the padding, not a broken stream.
             m.data = padding + m.data;
         })}, {},
         unsafe("unreadable symbolic link")},
        {"link that does not decode", {with(deflatedLink("link", "a"), [](auto& m) { m.data = "\xFF\xFF"; })}, {},
         unsafe("unreadable symbolic link")},
        // 104,857,600 declared bytes: over 524,288 the ratio is exactly 200 and passes.
        {"expansion ratio at the maximum", {deflated("big", 524'288, 104'857'600)}, {}, {}},
        {"expansion ratio over the maximum", {deflated("big", 524'287, 104'857'600)}, {},
         overLimit("expansion ratio")},
        {"below the size the ratio is tested from", {deflated("big", 1, 104'857'599)}, {}, {}},
        {"stored sizes that differ", {with(ZipMember::file("a", "x"), [](auto& m) { m.uncompressedSize = 2; })}, {},
         invalid("stored member size mismatch")},
        {"bzip2 member", {with(ZipMember::file("a"), [](auto& m) { m.method = 12; })}, {},
         invalid("unsupported compression method")},
        {"Deflate64 member", {with(ZipMember::file("a"), [](auto& m) { m.method = 9; })}, {},
         invalid("unsupported compression method")},
        {"strong-encryption flag alone", {with(ZipMember::file("a"), [](auto& m) { m.flags = 0x0040; })}, {},
         invalid("encrypted members are not accepted")},
        {"encrypted member", {with(ZipMember::file("a"), [](auto& m) { m.flags = 0x0001; })}, {},
         invalid("encrypted members are not accepted")},
        {"member over the entry limit", {ZipMember::file("a", "12345678")}, {}, overLimit("single member size"),
         smallEntries},
        {"local name that differs", {with(ZipMember::file("a"), [](auto& m) { m.localName = "b"; })}, {},
         invalid("local member name mismatch")},
        {"local flags that differ", {with(ZipMember::file("a"), [](auto& m) { m.localFlags = 0x0008; })}, {},
         invalid("local member metadata mismatch")},
        {"traversing name", {ZipMember::file("a/../b")}, {}, unsafe("path traversal")},
        // Depth and length of one name, and the folders names imply, bounded before expansion.
        {"member 128 folders deep", {ZipMember::file(chain(128))}, {}, {}},
        {"member 129 folders deep", {ZipMember::file(chain(129))}, {}, overLimit("folder depth")},
        {"folder 129 folders deep", {ZipMember::directory(chain(129) + "/")}, {}, overLimit("folder depth")},
        {"link 129 folders deep", {ZipMember::symbolicLink(chain(129), "x")}, {}, overLimit("folder depth")},
        {"name of 1,024 bytes", {ZipMember::file(chain(8, std::string(127, 'n')) + "x")}, {}, {}},
        {"name of 1,025 bytes", {ZipMember::file(chain(8, std::string(127, 'n')) + "xy")}, {},
         overLimit("path length")},
        {"implied folders at the entry limit", {ZipMember::file("a/b/c/d/e")}, {}, {}, fiveEntries},
        {"implied folders over the entry limit", {ZipMember::file("a/b/c/d/e/f")}, {},
         overLimit("entry count with implied folders"), fiveEntries},
        {"shared folders counted once", {ZipMember::file("a/b/x"), ZipMember::file("a/c/y")}, {}, {}, fiveEntries},
        {"listed folders counted once",
         {ZipMember::directory("a/"), ZipMember::directory("a/b/"), ZipMember::file("a/b/x"), ZipMember::file("a/y")},
         {}, {}, fiveEntries},
        // Each spelling makes its own folder here, so each counts; the duplicate rule still folds.
        {"folders of other case each counted", {ZipMember::file("A/b/x"), ZipMember::file("a/B/y")}, {},
         overLimit("entry count with implied folders"), fiveEntries},
        {"folders of other composition each counted",
         {ZipMember::file("\u00e9/b/x"), ZipMember::file("e\u0301/b/y")}, {},
         overLimit("entry count with implied folders"), fiveEntries},
        {"one spelling below another's folder", {ZipMember::file("A/x"), ZipMember::file("a/y")}, {}, {}, fiveEntries},
        // 620 KB whose 1,000 spellings of one top folder would each make a chain of 127 folders.
        {"case spellings of a deep chain, at the default limits", {}, test::zipWithCaseVariantChains(1000, 126),
         overLimit("entry count with implied folders")},
        // Folders no member lists: two, and one more for each member that is not a folder.
        {"implied folders at their limit", {ZipMember::file("a/b/c/x")}, {}, {}, twoImplied},
        {"implied folders over their limit", {ZipMember::file("a/b/c/d/x")}, {}, overLimit("implied folders"),
         twoImplied},
        {"listed folders are not implied",
         {ZipMember::directory("a/"), ZipMember::directory("a/b/"), ZipMember::directory("a/b/c/"),
          ZipMember::directory("a/b/c/d/"), ZipMember::file("a/b/c/d/x")},
         {}, {}, twoImplied},
        {"one spelling of shared implied folders", {ZipMember::file("a/b/c/x"), ZipMember::file("a/b/c/y")}, {}, {},
         twoImplied},
        {"implied folders of other case each counted", {ZipMember::file("A/b/c/x"), ZipMember::file("a/b/c/y")}, {},
         overLimit("implied folders"), twoImplied},
        // 9 KB of chains of 127 folders, one member each, under the default limits.
        {"deep chains past the implied folder limit", {}, test::zipWithDeepFolders(17, 126),
         overLimit("implied folders")},
        {"deep chains within the implied folder limit", {}, test::zipWithDeepFolders(16, 126), {}},
        {"case spellings of a deep chain past the implied folder limit", {}, test::zipWithCaseVariantChains(17, 126),
         overLimit("implied folders")},
        {"case spellings of a deep chain within the implied folder limit", {}, test::zipWithCaseVariantChains(16, 126),
         {}},
        {"chains sharing nothing",
         {ZipMember::file("a/b/x"), ZipMember::file("a-b/y"), ZipMember::file("a/c")}, {},
         overLimit("entry count with implied folders"), fiveEntries},
        {"member below a link, a sibling sorting between", {ZipMember::symbolicLink("lib", "real"),
          ZipMember::file("lib-other/x"), ZipMember::file("lib/x")}, {},
         unsafe("member nested below symbolic link")},
        {"a folder of a link's name, then a member below", {ZipMember::symbolicLink("lib", "real"),
          ZipMember::directory("lib/"), ZipMember::file("lib/x")}, {},
         unsafe("member nested below symbolic link")},
        {"deep member below a deep link", {ZipMember::symbolicLink(chain(100), "real"),
          ZipMember::file(chain(100) + "/b/c")}, {},
         unsafe("member nested below symbolic link")},
        {"absolute name", {ZipMember::file("/etc/x")}, {}, unsafe("absolute or ambiguous path")},
        // Bytes the expander drops from the names it writes: "app\x01" would be written as "app",
        // "\x01-rf" as "-rf".
        {"control byte beside a member of the name without it", {ZipMember::file("app"), ZipMember::file("app\x01")},
         {}, unsafe("absolute or ambiguous path")},
        {"control byte before a dash", {ZipMember::file("\x01-rf")}, {}, unsafe("absolute or ambiguous path")},
        {"unit separator in a folder", {ZipMember::file("Foo.app/a\x1F/x")}, {}, unsafe("absolute or ambiguous path")},
        {"delete byte", {ZipMember::file("a\x7F")}, {}, unsafe("absolute or ambiguous path")},
        {"0xFF in a Latin-1 name", {ZipMember::file("caf\xFF")}, {}, unsafe("absolute or ambiguous path")},
        {"Latin-1 name", {ZipMember::file("caf\xE9")}, {}, {}},
        // The extra fields are not read: a Unicode Path field naming a deep chain, a refused name
        // or another member changes nothing here (the expander is told to ignore it too).
        {"Unicode Path field naming a deep chain", {ZipMember::file("f0").withUnicodePath(chain(2000) + "/f0")}, {}, {}},
        {"Unicode Path field naming a refused name", {ZipMember::file("ok").withUnicodePath("-dash:colon")}, {}, {}},
        {"Unicode Path field naming another member",
         {ZipMember::file("a"), ZipMember::file("b").withUnicodePath("a")}, {}, {}},
    };

    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since the rows share the same assertion lines.
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // value_or evaluates its argument either way, so the members are also written out when the
        // row brings its own bytes; that copy is then dropped.
        const auto result = inspect(dir, c.bytes.value_or(test::writeZipArchive(c.members)), c.members, c.limits);
        if (c.expected) {
            // ASSERT rather than EXPECT, because error() may only be read on a refusal. It leaves
            // the whole test, so rows after the first wrong verdict do not run.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            ASSERT_TRUE(result) << result.error().description();
            // Rows that bring bytes without members, such as the generated deep chains, have no
            // count to compare with and are checked for acceptance only.
            if (!c.members.empty() || !c.bytes) {
                // One entry per listed member: folders that names merely imply are counted against
                // the limits but not returned, so "a/b/c/d/e" gives 1 entry, not 5.
                EXPECT_EQ(result->size(), c.members.size());
            }
        }
    }
}

// Crafted variants of real archives, as a fuzzer makes them: each ends in entries or a refusal
// with its reason, never in a crash, a read outside the file or a hang, and whatever passes holds
// only relative names without traversal.
TEST(ZIPArchiveValidation, SurvivesCraftedVariantsOfRealArchives) {
    // The two seeds lead the variants to different checks: the first has an application's layout
    // with stored data and a link deep inside, the second a member marked as deflated, a backslash
    // in a name and a link at the top.
    const std::vector<std::vector<ZipMember>> seeds = {
        {ZipMember::directory("Foo.app/"), ZipMember::file("Foo.app/Contents/Info.plist", "<plist/>"),
         ZipMember::symbolicLink("Foo.app/Contents/Frameworks/Bar.framework/Versions/Current", "A"),
         ZipMember::file("Foo.app/Contents/Frameworks/Bar.framework/Versions/A/Bar", "bar")},
        {deflated("big", 16, 4096), ZipMember::file("a\\b.txt"), ZipMember::symbolicLink("link", "a")},
    };
    test::ByteMutator mutator(20261215);
    test::TempDir dir;
    // Collects the distinct refusal reasons, which the end of the test uses to measure how many
    // different checks the variants reached.
    std::set<std::string> reasons;
    int accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        SCOPED_TRACE(i);
        // The seed alternates each round and every third round adds an archive comment, so both
        // seeds occur with and without one: rounds 0 and 3 have a comment, rounds 1 and 2 do not.
        const std::string seed = test::writeZipArchive(seeds[i % seeds.size()], i % 3 == 0 ? "comment" : "");
        // A new file each time: rewriting one in place makes the file system flush it every time.
        const auto path = dir / ("archive" + std::to_string(i) + ".zip");
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the inspection opens it. A named stream would have to be
        // closed first.
        std::ofstream(path, std::ios::binary) << mutator.mutate(seed);
        const auto result = ArtifactStagingService::inspectZIPArchive(path, {});
        if (!result) {
            // This kind reports a file that could not be read, as for the absent archive in a
            // later test. Here the file exists, so damaged contents must be refused under another
            // kind.
            EXPECT_NE(result.error().kind, Kind::fileSystemFailed) << result.error().reason;
            reasons.insert(result.error().reason);
            // Removed on both paths, otherwise 4,000 archives would pile up until the TempDir goes
            // away.
            std::filesystem::remove(path);
            continue;
        }
        ++accepted;
        std::filesystem::remove(path);
        for (const auto& entry : *result) {
            // Must come before the next check, because front() on an empty string is undefined.
            ASSERT_FALSE(entry.normalizedPath.empty());
            EXPECT_NE(entry.normalizedPath.front(), '/');
            // Compares whole pieces, so a name that merely contains dots, such as "a..b", is not
            // mistaken for traversal.
            for (const auto& piece : splitNonEmpty(entry.normalizedPath, '/')) {
                EXPECT_TRUE(piece != "." && piece != "..") << entry.normalizedPath;
            }
        }
    }
    // The variants reach deep into the checks, and some still pass them.
    EXPECT_GT(accepted, 0);
    // Guards the test itself: if the variants were all stopped by the first few checks, the loop
    // would still pass while testing little. A change to the seeds or the mutator can bring this
    // below 15.
    EXPECT_GE(reasons.size(), 15u);
}

// Covers what an accepted archive returns: one entry per member in the order written, names with
// forward slashes and in UTF-8, and a kind taken from the Unix mode or, without one, from the
// trailing slash.
TEST(ZIPArchiveValidation, ReturnsTheEntriesInDirectoryOrderWithTheirKinds) {
    const std::vector<ZipMember> members = {
        ZipMember::directory("Foo.app/"),
        ZipMember::file("Foo.app\\Contents\\Info.plist", "<plist/>"),
        ZipMember::symbolicLink("Foo.app/Contents/Frameworks/Current", "A"),
        with(ZipMember::file("notes/"), [](auto& m) { m.versionMadeBy = 0x0014; }),  // not Unix: by the name
        with(ZipMember::file("caf\xE9.txt"), [](auto& m) { m.unixMode = 0; }),      // Latin-1, no file type
    };
    test::TempDir dir;
    const auto entries = inspect(dir, test::writeZipArchive(members), members);
    ASSERT_TRUE(entries) << entries.error().description();
    // The loop below indexes the entries by position, so a shorter result has to stop the test
    // here.
    ASSERT_EQ(entries->size(), 5u);
    const std::vector<std::pair<std::string, EntryKind>> expected = {
        {"Foo.app/", EntryKind::directory},
        {"Foo.app/Contents/Info.plist", EntryKind::regular},
        {"Foo.app/Contents/Frameworks/Current", EntryKind::symbolicLink},
        {"notes/", EntryKind::directory},
        {"caf\xC3\xA9.txt", EntryKind::regular},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*entries)[i].normalizedPath, expected[i].first);
        EXPECT_EQ((*entries)[i].kind, expected[i].second);
    }
    // rawName keeps the name as stored, backslashes included, while normalizedPath above has them
    // turned into slashes.
    EXPECT_EQ((*entries)[1].rawName, "Foo.app\\Contents\\Info.plist");
    // Looks at the second entry because its local header follows the first member's; for the first
    // entry an offset of 0 would be correct.
    EXPECT_GT((*entries)[1].localHeaderOffset, 0);
}

// Pins the full sentences, because the user sees them: the kind selects the sentence and the
// reason goes into the brackets unchanged.
TEST(ZIPArchiveValidation, ReportsTheReasonInsideTheUserFacingSentence) {
    EXPECT_EQ(invalid("encrypted members are not accepted").description(),
              "The ZIP archive was blocked because its contents are unsafe or malformed (encrypted members are not "
              "accepted). Nothing was installed.");
    EXPECT_EQ(overLimit("expansion ratio").description(),
              "The ZIP archive exceeded Tandrel's extraction safety limits (expansion ratio). Nothing was installed.");

    test::TempDir dir;
    // A path with no file behind it must come back as an error value of its own kind, not as a
    // malformed archive. Only the kind is compared, so the reason's wording stays free.
    const auto missing = ArtifactStagingService::validateZIPArchive(dir / "absent.zip", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::fileSystemFailed);
}

// Calls normalization directly, without an archive, so that raw bytes and the UTF-8 flag can be
// combined freely.
TEST(ZIPArchiveValidation, NormalizesMemberNames) {
    struct Case {
        std::string raw;
        // Selects how bytes are read: E9 without the flag is Latin-1 and becomes C3 A9, while with
        // the flag the same lone byte is invalid UTF-8 and the name is unreadable.
        bool utf8Flag;
        // The error side holds only the reason, since refusals here share one kind, which is added
        // when they are compared.
        std::expected<std::string, std::string> expected;  // the path, or the reason
    };
    // Backslashes become slashes before the pieces are judged, so "a/..\b" is refused as
    // traversal. One trailing slash marks a folder and is kept, but "a//" has an empty piece and
    // is refused. The name with a zero byte is built with its length, or it would end after "a".
    const Case cases[] = {
        {"a\\b.txt", false, "a/b.txt"},
        {"dir/", false, "dir/"},
        {"caf\xE9", false, "caf\xC3\xA9"},
        {"caf\xE9", true, std::unexpected("unreadable path")},
        {"", false, std::unexpected("unreadable path")},
        {"/etc/x", false, std::unexpected("absolute or ambiguous path")},
        {"-rf", false, std::unexpected("absolute or ambiguous path")},
        {"C:x", false, std::unexpected("absolute or ambiguous path")},
        {std::string("a\0b", 3), false, std::unexpected("absolute or ambiguous path")},
        {"a//b", false, std::unexpected("path traversal")},
        {"./a", false, std::unexpected("path traversal")},
        {"a/.", false, std::unexpected("path traversal")},
        {"a/..\\b", false, std::unexpected("path traversal")},
        {"a//", false, std::unexpected("path traversal")},
        {"app\x01", false, std::unexpected("absolute or ambiguous path")},
        {"\x01-rf", true, std::unexpected("absolute or ambiguous path")},
        {"a\x1F", false, std::unexpected("absolute or ambiguous path")},
        {"a\x7F", true, std::unexpected("absolute or ambiguous path")},
        {"caf\xFF", false, std::unexpected("absolute or ambiguous path")},
        {"caf\xC3\xBF", true, "caf\xC3\xBF"},  // the letter U+00FF itself, in UTF-8
        {"a\x80\xFE", false, "a\xC2\x80\xC3\xBE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto result = ArtifactStagingService::normalizeMemberName(c.raw, c.utf8Flag);
        if (c.expected) {
            ASSERT_TRUE(result) << result.error().reason;
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), unsafe(c.expected.error()));
        }
    }
}

// Resolution starts in the folder that holds the link: for "a/b/link" with "../c" it starts at
// "a/b", goes up to "a" and ends at "a/c". From "a/link" the target "../../c" climbs past the root
// and is refused.
TEST(ZIPArchiveValidation, ResolvesLinkTargetsFromTheLinksOwnFolder) {
    struct Case {
        std::string link;
        std::string target;
        std::optional<std::string> resolved;  // absent: "symbolic link escape"
    };
    // Targets are treated more loosely than member names: "..\b//./c" passes because backslashes
    // count as slashes and empty and "." pieces are skipped, though a member name with such pieces
    // is refused.
    const Case cases[] = {
        {"a/b/link", "../c", "a/c"},
        {"a/link", ".", "a"},
        {"link", "a", "a"},
        {"a/link", "..\\b//./c", "b/c"},
        {"a/link", "../../c", std::nullopt},
        {"link", ".", std::nullopt},  // the archive's root itself
        {"link", "/x", std::nullopt},
        {"link", "", std::nullopt},
        {"link", "c:x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + " -> " + c.target);
        const auto result = ArtifactStagingService::resolveSymbolicLinkTarget(c.link, c.target);
        if (c.resolved) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, *c.resolved);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), unsafe("symbolic link escape"));
        }
    }

    ArtifactStagingService::ZIPEntry link;
    link.normalizedPath = "a/link";
    // Has to equal the length of the text passed in, so the probes meant to get past the size
    // check, "b/c" and "../", are 3 bytes long.
    link.uncompressedSize = 3;
    link.kind = EntryKind::symbolicLink;
    // Turns an acceptance into an empty optional, so a text wrongly accepted shows up as a failed
    // comparison and error() is not read on a result that holds a value.
    const auto refusal = [&](std::string_view text) {
        const auto result = ArtifactStagingService::checkSymbolicLinkTarget(link, text, {});
        return result ? std::optional<ArtifactStagingError>() : result.error();
    };
    // On a refusal value_or gives an empty string, which then fails the comparison with "a/b/c".
    EXPECT_EQ(ArtifactStagingService::checkSymbolicLinkTarget(link, "b/c", {}).value_or(""), "a/b/c");
    // Three bytes, so the size matches and the path itself is judged: from "a" it leads to the
    // archive's root, which is no valid target.
    EXPECT_EQ(refusal("../"), unsafe("symbolic link escape"));
    // The third text has the declared 3 bytes, so only its encoding can cause the refusal; the
    // first two are one byte too short and one too long.
    for (const std::string text : {"ab", "abcd", "\xFF\xFE\xFD"}) {  // size other than declared, or not UTF-8
        SCOPED_TRACE(text);
        EXPECT_EQ(refusal(text), unsafe("unreadable symbolic link"));
    }
}

// What a misbehaving expander could write: the tree check must catch what the metadata checks
// could not see.
TEST(ZIPArchiveValidation, ChecksTheExpandedTreeAgain) {
    namespace fs = std::filesystem;
    // Small limits keep the files tiny: 4 bytes for one file and 6 for all together. "1234" alone
    // passes, "12345" breaks the first limit, and "1234" with "123" breaks only the second, at 7.
    ArtifactStagingService::Limits limits;
    limits.maximumEntryByteCount = 4;
    limits.maximumExpandedByteCount = 6;
    const auto postCheck = [](std::string reason) {
        return ArtifactStagingError{Kind::postExtractionValidationFailed, std::move(reason)};
    };
    struct Case {
        std::string name;
        // Fills the folder x below the given directory. That folder is the tree under test, so
        // anything beside it counts as outside.
        std::function<void(const test::TempDir&)> write;
        std::optional<ArtifactStagingError> expected;
    };
    const std::vector<Case> cases = {
        {"application with links inside",
         [](const test::TempDir& d) {
             d.write("x/Foo.app/Contents/Frameworks/A/Lib", "1234");
             fs::create_directory_symlink("A", d / "x/Foo.app/Contents/Frameworks/Current");
             // Counted from x/Foo.app/Contents, the two steps up reach x, so the target is
             // x/Missing. It stays inside, and a target that does not exist is no reason to
             // refuse.
             fs::create_symlink("../../Missing", d / "x/Foo.app/Contents/Dangling");  // dangling, inside
             // Points at the tree's own root, which is accepted here, whereas a link in a ZIP that
             // resolves to the root is refused.
             fs::create_symlink(".", d / "x/Self");
         },
         {}},
        {"hard link",
         [](const test::TempDir& d) {
             d.write("x/a", "1");
             // Gives the same file a second name. Both names are inside the tree, and it is still
             // refused.
             fs::create_hard_link(d / "x/a", d / "x/b");
         },
         postCheck("hard link")},
        {"named pipe", [](const test::TempDir& d) { ASSERT_EQ(::mkfifo((d / "x/pipe").c_str(), 0644), 0); },
         postCheck("special device")},
        {"link leaving the folder", [](const test::TempDir& d) { fs::create_symlink("../outside", d / "x/out"); },
         postCheck("symbolic link escape")},
        {"absolute link", [](const test::TempDir& d) { fs::create_symlink("/etc", d / "x/etc"); },
         postCheck("symbolic link escape")},
        {"link through a dangling link",
         [](const test::TempDir& d) {
             // This target leaves x and does not exist. The second link names only its neighbour,
             // so its own text looks harmless; the refusal must not depend on there being a file
             // at the far end.
             fs::create_symlink("../gone", d / "x/hop");
             fs::create_symlink("hop", d / "x/link");
         },
         postCheck("symbolic link escape")},
        {"file over the member limit", [](const test::TempDir& d) { d.write("x/big", "12345"); },
         ArtifactStagingError{Kind::archiveLimitExceeded, "actual expanded size"}},
        {"files over the expanded limit",
         [](const test::TempDir& d) {
             // Each file keeps to the limit of 4 on its own, and they lie in different folders, so
             // the total has to be carried across the whole tree.
             d.write("x/a", "1234");
             d.write("x/b/c", "123");
         },
         ArtifactStagingError{Kind::archiveLimitExceeded, "actual expanded size"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Created before the writer runs, because the rows that only make a link or a pipe need
        // the parent folder to exist.
        fs::create_directory(dir / "x");
        // An ASSERT inside a writer, as in the named pipe row, returns from the lambda only; the
        // failure is recorded and the check below still runs.
        c.write(dir);
        const auto result = ArtifactStagingService::validateExtractedTree(dir / "x", limits);
        if (c.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            EXPECT_TRUE(result) << result.error().description();
        }
    }

    test::TempDir dir;
    // A missing folder is reported as a failed post-extraction check, unlike a missing archive,
    // which is a file system failure.
    EXPECT_EQ(ArtifactStagingService::validateExtractedTree(dir / "absent", limits).error(),
              postCheck("directory unreadable"));

    // A disk image's drag-install link to /Applications: accepted at the volume's top when asked
    // for, never deeper and never in a ZIP.
    fs::create_directories(dir / "volume/Foo.app");
    fs::create_symlink("/Applications", dir / "volume/Applications");
    // Without the third argument the link to /Applications is treated like any other absolute
    // link.
    EXPECT_EQ(ArtifactStagingService::validateExtractedTree(dir / "volume", limits).error(), postCheck("symbolic link escape"));
    EXPECT_TRUE(ArtifactStagingService::validateExtractedTree(dir / "volume", limits, true));
    // Added only after the tree with the top link was accepted, so the refusal that follows can
    // come only from this deeper one. Creating both at once would lose that.
    fs::create_symlink("/Applications", dir / "volume/Foo.app/Applications");
    EXPECT_EQ(ArtifactStagingService::validateExtractedTree(dir / "volume", limits, true).error(),
              postCheck("symbolic link escape"));
}

}  // namespace
}  // namespace tandrel
