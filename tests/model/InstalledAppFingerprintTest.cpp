/*
 * Checks how an installed application is reduced to a comparable fingerprint. Several tests write
 * a bundle into a temporary directory, run capture on it and compare the fields; others build the
 * value with make or decode it from JSON. A captured fingerprint is tied to its code either by a
 * hash that a CodeDirectoryHashReading supplies or by the executable's modification date, and one
 * that carries a hash is expected to carry no date. The digest test rebuilds the hashed bytes by
 * hand, so a change of field order or encoding shows up there.
 */
#include "model/InstalledAppFingerprint.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/Crypto.h"
#include "base/Dates.h"
#include "base/Json.h"
#include "platform/CodeDirectoryHashReading.h"
#include "platform/StaticCode.h"
#include "support/BundleBuilder.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::TempDir;

TEST(InstalledAppFingerprint, CaptureReadsIdentityVersionsAndExecutableDate) {
    TempDir dir;
    const auto bundle = BundleBuilder(dir.path()).name("App").bundleIdentifier(" com.x.app \n").version(" 1.2 ")
                            .build("45").executable("App", {"arm64"}).write();
    // utimensat takes the access time first and the modification time second. The nanosecond part
    // makes the date check fail for a capture that keeps only whole seconds.
    const timespec times[2] = {{1'650'000'000, 987'654'321}, {1'650'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (bundle / "Contents/MacOS/App").c_str(), times, 0), 0);

    const auto fingerprint = InstalledAppFingerprint::capture(bundle);
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(fingerprint->canonicalPath, std::filesystem::weakly_canonical(bundle).string());
    EXPECT_EQ(fingerprint->bundleIdentifier, "com.x.app");
    EXPECT_EQ(fingerprint->version, "1.2");
    EXPECT_EQ(fingerprint->build, "45");
    EXPECT_EQ(fingerprint->executableModificationDate, instantFromTimespec(1'650'000'000, 987'654'321));
    EXPECT_EQ(fingerprint->codeDirectoryHash, std::nullopt);

    // Through a link or a path with dot components: the same fingerprint.
    std::filesystem::create_directory_symlink(bundle, dir.path() / "Link.app");
    EXPECT_EQ(InstalledAppFingerprint::capture(dir.path() / "Link.app"), fingerprint);
    // The directory x has to exist, because the system resolves x/.. by entering x first.
    std::filesystem::create_directory(dir.path() / "x");
    EXPECT_EQ(InstalledAppFingerprint::capture(dir.path() / "x" / ".." / "." / "App.app"), fingerprint);

    // Touching the executable changes it.
    const timespec later[2] = {{1'650'000'001, 0}, {1'650'000'001, 0}};
    // The new time is only 12'345'679 nanoseconds later than the old one, so a date rounded to
    // tenths of a second would miss the change.
    ASSERT_EQ(::utimensat(AT_FDCWD, (bundle / "Contents/MacOS/App").c_str(), later, 0), 0);
    EXPECT_NE(InstalledAppFingerprint::capture(bundle), fingerprint);

    // JSON round trip in both date encodings keeps the date exactly.
    for (const auto encoding : {DateEncoding::secondsSince2001, DateEncoding::secondsSince1970}) {
        // Losing part of the sub-second value on the way through text would make a stored
        // fingerprint unequal to the app it was taken from.
        const auto text = encodeRecordText(*fingerprint, encoding);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(decodeRecordText<InstalledAppFingerprint>(*text, encoding), *fingerprint);
    }
}

// Answers for one bundle as a signature reader would.
class OneSignedBundle final : public CodeDirectoryHashReading {
public:
    explicit OneSignedBundle(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}
    // Paths are compared as given, without resolving links, so the hash comes back only if capture
    // passes on a path equal to the constructor's. The answer is untrimmed and in capitals, which
    // leaves the normalising to capture.
    std::optional<std::string> codeDirectoryHash(const std::filesystem::path& bundle) const override {
        if (bundle == bundle_) return " 0A1B2C3D\n";
        return std::nullopt;
    }

private:
    std::filesystem::path bundle_;
};

TEST(InstalledAppFingerprint, SignedBundlesCarryTheirHashInsteadOfADate) {
    TempDir dir;
    const auto bundle = BundleBuilder(dir.path()).name("Signed").bundleIdentifier("com.x.signed")
                            .executable("Signed", {"arm64"}).write();
    const OneSignedBundle reader(bundle);
    const auto signedPrint = InstalledAppFingerprint::capture(bundle, reader);
    ASSERT_TRUE(signedPrint.has_value());
    EXPECT_EQ(signedPrint->codeDirectoryHash, "0a1b2c3d");
    EXPECT_EQ(signedPrint->executableModificationDate, std::nullopt);
    // Without the reader the same bundle is fingerprinted by its executable's date.
    const auto unsignedPrint = InstalledAppFingerprint::capture(bundle, NoCodeDirectoryHashReader());
    ASSERT_TRUE(unsignedPrint.has_value());
    EXPECT_EQ(unsignedPrint->codeDirectoryHash, std::nullopt);
    EXPECT_TRUE(unsignedPrint->executableModificationDate.has_value());

    // An executable name that leaves Contents/MacOS names no executable.
    const auto escaping = BundleBuilder(dir.path()).name("Escape").extra("CFBundleExecutable", "../../Signed.app/Contents/MacOS/Signed").write();
    const auto escaped = InstalledAppFingerprint::capture(escaping, NoCodeDirectoryHashReader());
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->executableModificationDate, std::nullopt);
}

TEST(InstalledAppFingerprint, ReadingAStoredFingerprintTouchesNoFile) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "Real.app");
    std::filesystem::create_directory_symlink(dir.path() / "Real.app", dir.path() / "Link.app");
    const std::string stored = (dir.path() / "Link.app").string();
    // The path runs through a link and ends in /./ here. Decoding tidies it as text alone;
    // resolving Link.app to Real.app would make a stored record depend on what the disk holds when
    // it is read.
    const std::string text = R"({"canonicalPath":")" + stored + R"(/./","bundleIdentifier":" id ","version":"1"})";
    const auto read = decodeRecordText<InstalledAppFingerprint>(text, DateEncoding::secondsSince2001);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->canonicalPath, stored);  // standardised as text, the link left as stored
    EXPECT_EQ(read->bundleIdentifier, "id");
    // Absent values are left out instead of being written as null. Build, date and hash are
    // missing here, which leaves three members.
    EXPECT_EQ(encodeRecord(*read, DateEncoding::secondsSince2001).size(), 3u);
}

TEST(InstalledAppFingerprint, BundlesThatCannotBeFingerprinted) {
    TempDir dir;
    EXPECT_EQ(InstalledAppFingerprint::capture(dir.path() / "Missing.app"), std::nullopt);
    // An identifier of blanks counts as missing once trimmed. Without a usable identifier there is
    // no fingerprint, whereas version, build and executable may be absent, as the last case shows.
    EXPECT_EQ(InstalledAppFingerprint::capture(BundleBuilder(dir.path()).name("Blank").bundleIdentifier(" \n").write()),
              std::nullopt);
    EXPECT_EQ(InstalledAppFingerprint::capture(
                  BundleBuilder(dir.path()).name("Number").extra("CFBundleIdentifier", 42).write()),
              std::nullopt);
    EXPECT_EQ(InstalledAppFingerprint::capture(BundleBuilder(dir.path()).name("Bad").rawInfoPlist("<plist>").write()),
              std::nullopt);

    const auto plain = InstalledAppFingerprint::capture(BundleBuilder(dir.path()).name("Plain").noExecutable()
                                                            .without("CFBundleShortVersionString").without("CFBundleVersion")
                                                            .write());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->version, "0.0.0");
    EXPECT_EQ(plain->build, std::nullopt);
    EXPECT_EQ(plain->executableModificationDate, std::nullopt);
}

TEST(InstalledAppFingerprint, NormalisingConstructorAndDigest) {
    // The path does not exist, so its normal form comes from the text: the dot goes, b and ..
    // cancel out, and the trailing slash is dropped.
    const auto fingerprint =
        InstalledAppFingerprint::make("/nonexistent/a/./b/../C.app/", " id ", " 1.0\n", std::string("  "), 0.0, " ABcd ");
    EXPECT_EQ(fingerprint.canonicalPath, "/nonexistent/a/C.app");
    EXPECT_EQ(fingerprint.bundleIdentifier, "id");
    EXPECT_EQ(fingerprint.version, "1.0");
    EXPECT_EQ(fingerprint.build, "");  // a blank build stays present
    EXPECT_EQ(fingerprint.codeDirectoryHash, "abcd");

    // The digest: six length-prefixed texts, the date as the bits of its seconds since 2001.
    const double date = kSeconds1970To2001 + 1.5;  // 1.5 s after 2001: bits 0x3FF8000000000000
    const auto dated = InstalledAppFingerprint::make("/nonexistent/C.app", "id", "1", std::nullopt, date, std::nullopt);
    const auto prefixed = [](const std::string& text) {
        // Eight bytes of length, most significant first, then the text. Only the last length byte
        // is filled in, which is enough below 256 bytes: "id" becomes seven zero bytes, a 2 and
        // the two letters.
        std::string out(8, '\0');
        out[7] = static_cast<char>(text.size());
        return out + text;
    };
    // The order is path, identifier, version, build, date, hash. The absent build and hash still
    // add eight zero bytes each, and the date goes in as decimal digits: 0x3FF8000000000000 is
    // 4609434218613702656.
    const std::string expected = prefixed("/nonexistent/C.app") + prefixed("id") + prefixed("1") + prefixed("") +
                                 prefixed("4609434218613702656") + prefixed("");
    EXPECT_EQ(dated.canonicalDigest(), sha256Hex(expected));
    // Joined without lengths, both lists would read abc; the prefixes 2, 1 and 1, 2 keep them
    // apart. In the next check the extra empty text adds eight zero bytes.
    EXPECT_NE(lengthPrefixedSHA256Hex({"ab", "c"}), lengthPrefixedSHA256Hex({"a", "bc"}));
    EXPECT_NE(lengthPrefixedSHA256Hex({"a"}), lengthPrefixedSHA256Hex({"a", ""}));
    EXPECT_EQ(lengthPrefixedSHA256Hex({}), sha256Hex(""));
    // An absent and an empty build differ as values but not in the digest.
    auto emptyBuild = dated;
    emptyBuild.build = "";
    EXPECT_NE(emptyBuild, dated);
    EXPECT_EQ(emptyBuild.canonicalDigest(), dated.canonicalDigest());
}

TEST(InstalledAppFingerprint, SignedBundleIsFingerprintedByItsCodeDirectoryHash) {
    if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
    TempDir dir;
    const auto bundle = test::makeSignedFixtureBundle(dir.path(), "Signed", {"arm64", "x86_64"});
    // No reader is passed, so the default one has to find the hash in a signature made by real
    // tools, where the earlier test used a canned answer.
    const auto fingerprint = InstalledAppFingerprint::capture(bundle);
    ASSERT_TRUE(fingerprint);
    const auto information = StaticCode::createWithPath(bundle)->signingInformation();
    ASSERT_TRUE(information);
    EXPECT_EQ(fingerprint->codeDirectoryHash, information->cdhashHex());
    EXPECT_EQ(fingerprint->codeDirectoryHash->size(), 40u);
    EXPECT_EQ(fingerprint->executableModificationDate, std::nullopt);
}

}  // namespace
}  // namespace tandrel
