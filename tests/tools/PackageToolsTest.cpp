// pkgutil and spctl answer the command lines the package inspection and the helper run, with the
// output lines they parse, from real flat packages written at test time.
#include <gtest/gtest.h>

#include <fstream>

#include "base/Regex.h"
#include "base/Subprocess.h"
#include "support/FlatPackageWriter.h"
#include "support/HostileArchives.h"
#include "support/PackageTools.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::TestPayloadEntry;

// Builds flat packages at test time, signs them with certificates from a test authority and runs
// pkgutil, spctl and installer on them as child processes. The fixture holds what the tests share:
// a temporary folder, the authority, the tools set up with its root certificate, and the default
// signing and timestamp identities. A test typically takes package(), alters one part, saves it
// with write(), records a notarization or revocation through tools_ if it needs one, and then
// calls run(). In the statuses checked, 1 is a failure from pkgutil or installer, 3 a rejection by
// spctl, and 64 a command line that is not accepted.
struct ToolRun {
    // Stays -1 when the tool could not be run or left no exit code, so a crash cannot pass for one
    // of the expected statuses.
    int status = -1;
    std::string output;  // standard output, a line feed, standard error
};

constexpr const char* kDistributionLine = "Status: signed by a developer certificate issued by Apple for distribution";
// Ends at the colon, so whatever the tool prints after it is not compared.
constexpr const char* kTimestampLine = "Signed with a trusted timestamp on:";
constexpr const char* kNotarizationLine = "Notarization: trusted by the Apple notary service";

class PackageToolsTest : public ::testing::Test {
protected:
    // issue() is a member function called while the object is still being built. That works
    // because it uses only authority_, which is complete by then.
    PackageToolsTest()
        : authority_(dir_ / "ca"), tools_(dir_.path(), authority_.rootFile()), installer_(issue("ABCDE12345", "Example Corp")),
          timestamps_(authority_.timestampAuthority()) {}

    // Identities made here chain to the root that tools_ was given. A signer the tools must not
    // trust has to come from a separate authority.
    test::TestSigningIdentity issue(const std::string& team, const std::string& name) {
        test::TestCertificateProfile profile;
        profile.kind = test::TestCertificateProfile::Kind::developerIdInstaller;
        return authority_.issue(team, name, profile);
    }

    // Returns a fresh value on each call, so a test can change one field without affecting the
    // others. The result is signed and timestamped but not notarized, since notarize() needs the
    // written file.
    test::TestFlatPackage package() const {
        test::TestFlatPackage out;
        test::TestPackageComponent component;
        component.folder = "foo.pkg";
        component.identifier = "com.example.foo";
        // With the root as install location, ./Applications/Foo.app lands directly at
        // Applications/Foo.app below the target.
        component.installLocation = "/";
        component.payload = std::vector<TestPayloadEntry>{
            TestPayloadEntry::folder("."),
            TestPayloadEntry::folder("./Applications"),
            TestPayloadEntry::folder("./Applications/Foo.app"),
            TestPayloadEntry::folder("./Applications/Foo.app/Contents"),
            TestPayloadEntry::file("./Applications/Foo.app/Contents/Info.plist", "<plist/>"),
        };
        component.scripts = {TestPayloadEntry::file("./postinstall", "#!/bin/sh\nexit 0\n", 0755)};
        out.components = {component};
        out.identity = installer_;
        out.timestampAuthority = timestamps_;
        return out;
    }

    // Calls that use the same name share one path, so a test that needs several packages side by
    // side must name them apart.
    fs::path write(const test::TestFlatPackage& value, const std::string& name = "Foo.pkg") {
        const fs::path file = dir_ / name;
        test::writeTestFlatPackage(file, value);
        return file;
    }

    ToolRun run(const std::string& tool, std::vector<std::string> arguments) {
        SubprocessRequest request;
        request.executable = tools_.tool(tool).string();
        request.arguments = std::move(arguments);
        request.timeout = std::chrono::seconds(120);
        const auto result = runSubprocess(request);
        if (!result) return {};
        // The line feed keeps the first line of standard error from running into an unfinished
        // last line of standard output, which matters to the line-based pattern in
        // namesLeafTeam().
        return {result->exitCode.value_or(-1), result->standardOutput + "\n" + result->standardError};
    }

    // The installer certificate line the inspection and the helper look for, with a team.
    static bool namesLeafTeam(const std::string& output, const std::string& team) {
        // (?m) lets ^ and $ match at each line, so the number, name and team must stand on one
        // line. "1. Developer ID Installer: Example Corp (ABCDE12345)" matches for ABCDE12345,
        // while the same text numbered 2 does not. The team goes into the pattern unescaped and
        // must therefore be plain letters and digits.
        const Regex pattern = Regex::compile("(?m)^\\s*1\\. Developer ID Installer: .+ \\(" + team + "\\)\\s*$").value();
        return pattern.firstMatch(output).has_value();
    }

    // Fields are built in this order, and each step needs the earlier ones: the authority keeps
    // its files in dir_, the tools take the authority's root file, and both identities are issued
    // by the authority. Destruction runs in reverse, so the folder outlives everything that uses
    // it.
    test::TempDir dir_;
    test::TestCodeSigningAuthority authority_;
    test::TestPackageTools tools_;
    test::TestSigningIdentity installer_;
    test::TestSigningIdentity timestamps_;
};

TEST_F(PackageToolsTest, ASignedNotarizedPackagePassesBothChecksWithTheLinesTheyParse) {
    const fs::path pkg = write(package());
    // This record is what lets the assessment below pass: the same package without it gets status
    // 3 from spctl in a later test.
    tools_.notarize(pkg);

    const ToolRun signature = run("pkgutil", {"--check-signature", pkg.string()});
    EXPECT_EQ(signature.status, 0) << signature.output;
    EXPECT_NE(signature.output.find(kDistributionLine), std::string::npos) << signature.output;
    EXPECT_NE(signature.output.find(kTimestampLine), std::string::npos) << signature.output;
    EXPECT_NE(signature.output.find(kNotarizationLine), std::string::npos) << signature.output;
    EXPECT_TRUE(namesLeafTeam(signature.output, "ABCDE12345")) << signature.output;

    const ToolRun assessment = run("spctl", {"--assess", "--type", "install", "--verbose=4", pkg.string()});
    EXPECT_EQ(assessment.status, 0) << assessment.output;
    EXPECT_NE(assessment.output.find("source=Notarized Developer ID"), std::string::npos) << assessment.output;
}

// Each broken package differs from the good one in a known way, and pkgutil must name that cause.
// The unsigned and foreign packages are notarized as well, so a missing notarization cannot be
// what makes spctl reject them.
TEST_F(PackageToolsTest, EachBrokenPackageFailsForItsRealReason) {
    const fs::path good = write(package());
    const std::string bytes = test::readFile(good);
    const auto changed = [&](std::size_t offset, const std::string& name) {
        std::string copy = bytes;
        // Flipping one bit changes the byte whatever its value, for example 0x61 to 0x41, and
        // leaves the file size as it was.
        copy[offset] = static_cast<char>(copy[offset] ^ 0x20);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(dir_ / name, std::ios::binary) << copy;
        return dir_ / name;
    };
    // The last byte belongs to the last file of the heap (the scripts archive).
    const fs::path payloadChanged = changed(bytes.size() - 20, "payload.pkg");
    // Offset 60 is close to the start of the file, where a xar archive keeps its table of
    // contents, right after a short header.
    const fs::path tocChanged = changed(60, "toc.pkg");
    test::TestFlatPackage unsignedPackage = package();
    unsignedPackage.identity.reset();
    const fs::path plain = write(unsignedPackage, "unsigned.pkg");
    test::TestFlatPackage otherTeam = package();
    // Same authority, different team: the signature is valid, so this package is checked after the
    // table and not as one of its failures.
    otherTeam.identity = issue("ZZZZZ99999", "Other Corp");
    const fs::path other = write(otherTeam, "other.pkg");
    test::TestCodeSigningAuthority stranger(dir_ / "stranger");
    test::TestCertificateProfile profile;
    profile.kind = test::TestCertificateProfile::Kind::developerIdInstaller;
    test::TestFlatPackage untrusted = package();
    // Team and name equal those of the good package, so only the issuing authority sets this
    // signer apart.
    untrusted.identity = stranger.issue("ABCDE12345", "Example Corp", profile);
    const fs::path foreign = write(untrusted, "foreign.pkg");
    // The signature is judged before any data is read: broken data in an unsigned or untrusted
    // package is never decoded, and the package is refused for its signature.
    const auto dataChanged = [&](const fs::path& source, const std::string& name) {
        // Does the same edit as changed(), but starts from the given file, because the unsigned
        // and foreign packages have bytes of their own.
        std::string copy = test::readFile(source);
        copy[copy.size() - 20] = static_cast<char>(copy[copy.size() - 20] ^ 0x20);
        std::ofstream(dir_ / name, std::ios::binary) << copy;
        return dir_ / name;
    };
    const fs::path plainDataChanged = dataChanged(plain, "unsigned-payload.pkg");
    const fs::path foreignDataChanged = dataChanged(foreign, "foreign-payload.pkg");
    // Notarized as written (the changed payload keeps the original table of contents and so its checksum).
    for (const fs::path& pkg : {good, plain, other, foreign}) tools_.notarize(pkg);

    struct Case {
        fs::path package;
        int status;
        // Matched as a substring, so the row for the changed table of contents leaves the reason
        // in brackets open.
        std::string line;
    };
    for (const Case& item : std::vector<Case>{
             {payloadChanged, 1, "Status: package is invalid (The data of foo.pkg/Scripts does not match its checksum.)"},
             {tocChanged, 1, "Status: package is invalid"},
             {plain, 1, "Status: no signature"},
             {foreign, 1, "Status: signed by untrusted certificate"},
             {plainDataChanged, 1, "Status: no signature"},
             {foreignDataChanged, 1, "Status: signed by untrusted certificate"},
         }) {
        const ToolRun result = run("pkgutil", {"--check-signature", item.package.string()});
        EXPECT_EQ(result.status, item.status) << item.package;
        EXPECT_NE(result.output.find(item.line), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(kDistributionLine), std::string::npos) << result.output;
        const ToolRun assessment = run("spctl", {"--assess", "--type", "install", "--verbose=4", item.package.string()});
        EXPECT_EQ(assessment.status, 3) << assessment.output;
        EXPECT_EQ(assessment.output.find("source=Notarized Developer ID"), std::string::npos) << assessment.output;
    }
    // Another team signs validly, but its certificate line names that team, not the expected one.
    const ToolRun another = run("pkgutil", {"--check-signature", other.string()});
    // pkgutil accepts this package, so the status alone does not tell whose it is. A caller that
    // expects one team has to check the certificate line too.
    EXPECT_EQ(another.status, 0);
    EXPECT_FALSE(namesLeafTeam(another.output, "ABCDE12345")) << another.output;
    EXPECT_TRUE(namesLeafTeam(another.output, "ZZZZZ99999")) << another.output;
}

// Packages built to cost the reader memory or decoding time end both tools with an error, never an
// abort: the statuses the checks print and a refusal.
TEST_F(PackageToolsTest, PackagesBuiltToExhaustTheReaderEndWithAnError) {
    const std::vector<std::pair<std::string, std::string>> packages = {
        {"long-parent.pkg", test::xarWithLongParent(64 * 1024, 16'000)},
        {"shared-stream.pkg", test::xarWithSharedStream(16, 1 << 20)},
    };
    for (const auto& [name, bytes] : packages) {
        SCOPED_TRACE(name);
        const fs::path pkg = dir_.write(name, bytes);
        const ToolRun signature = run("pkgutil", {"--check-signature", pkg.string()});
        // A process that died without an exit code would show up as -1, so requiring exactly 1
        // tells an orderly error from an abort.
        EXPECT_EQ(signature.status, 1) << signature.output;
        EXPECT_NE(signature.output.find("Status: package is invalid ("), std::string::npos) << signature.output;
        const ToolRun assessment = run("spctl", {"--assess", "--type", "install", pkg.string()});
        EXPECT_EQ(assessment.status, 3) << assessment.output;
    }
}

TEST_F(PackageToolsTest, WithoutANotarizationThePackageIsRejected) {
    const fs::path pkg = write(package());
    const ToolRun signature = run("pkgutil", {"--check-signature", pkg.string()});
    // A missing notarization does not make the signature check fail. It only leaves out the
    // notarization line, while spctl turns the package down.
    EXPECT_EQ(signature.status, 0);
    EXPECT_EQ(signature.output.find(kNotarizationLine), std::string::npos) << signature.output;
    ToolRun assessment = run("spctl", {"--assess", "--type", "install", "--verbose=4", pkg.string()});
    EXPECT_EQ(assessment.status, 3);
    EXPECT_NE(assessment.output.find("source=Unnotarized Developer ID"), std::string::npos) << assessment.output;

    // The file itself is not rewritten, so the change of pkgutil's status from 0 to 1 comes from
    // the revocation alone.
    tools_.revoke(pkg);
    EXPECT_EQ(run("pkgutil", {"--check-signature", pkg.string()}).status, 1);
    EXPECT_EQ(run("spctl", {"--assess", "--type", "install", "--verbose=4", pkg.string()}).status, 3);
    // The package is still revoked here, yet the answer is 64 and not 3: an assessment type other
    // than install is refused as a command line.
    EXPECT_EQ(run("spctl", {"--assess", "--type", "execute", pkg.string()}).status, 64);
}

TEST_F(PackageToolsTest, ExpandFullWritesTheComponentLayout) {
    for (auto compression : {test::TestPackageComponent::Compression::gzip, test::TestPackageComponent::Compression::pbzx}) {
        test::TestFlatPackage value = package();
        value.components.front().compression = compression;
        const fs::path pkg = write(value);
        const fs::path out = dir_ / "Expanded";
        // The first round leaves its folder behind, and the tool refuses one that exists, so
        // without this the second compression would fail.
        fs::remove_all(out);
        const ToolRun result = run("pkgutil", {"--expand-full", pkg.string(), out.string()});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(test::readFile(out / "foo.pkg/PackageInfo").find("identifier=\"com.example.foo\""), std::string::npos);
        EXPECT_EQ(test::readFile(out / "foo.pkg/Payload/Applications/Foo.app/Contents/Info.plist"), "<plist/>");
        EXPECT_EQ(test::readFile(out / "foo.pkg/Scripts/postinstall"), "#!/bin/sh\nexit 0\n");
        EXPECT_TRUE(fs::exists(out / "Distribution"));
        // The payload must be there only as an unpacked folder, with no intermediate archive left
        // next to it.
        EXPECT_FALSE(fs::exists(out / "foo.pkg/Payload.archive"));
        // The folder must be new.
        EXPECT_EQ(run("pkgutil", {"--expand-full", pkg.string(), out.string()}).status, 1);
    }
}

TEST_F(PackageToolsTest, ExpandFullRefusesHostilePayloadsAndLeavesNothing) {
    // Three ways out of the output folder: parent steps in a name, an absolute name, and a link
    // whose target climbs above its own folder.
    const std::vector<std::vector<TestPayloadEntry>> payloads = {
        {TestPayloadEntry::file("./../../escaped", "x")},
        {TestPayloadEntry::file("/escaped", "x")},
        {TestPayloadEntry::link("./Applications", "../../..")},
    };
    for (const auto& entries : payloads) {
        test::TestFlatPackage value = package();
        value.components.front().payload = entries;
        const fs::path pkg = write(value, "hostile.pkg");
        const fs::path out = dir_ / "Hostile";
        const ToolRun result = run("pkgutil", {"--expand-full", pkg.string(), out.string()});
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find("Error: could not expand"), std::string::npos) << result.output;
        // The whole output folder must be absent, not just the offending entry. The next round
        // relies on this too: it reuses the path, and a leftover folder would cause status 1 by
        // itself.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    }
}

TEST_F(PackageToolsTest, PackageInfoPlistPrintsAReceiptOrSaysThereIsNone) {
    // Receipts are found by file name, the package identifier followed by .plist, so this one line
    // is enough to set one up.
    std::ofstream(tools_.receiptsFolder() / "com.example.foo.plist") << "<plist><dict/></plist>\n";
    const ToolRun found = run("pkgutil", {"--pkg-info-plist", "com.example.foo"});
    EXPECT_EQ(found.status, 0);
    EXPECT_NE(found.output.find("<plist><dict/></plist>"), std::string::npos);
    const ToolRun missing = run("pkgutil", {"--pkg-info-plist", "com.example.bar"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("No receipt for 'com.example.bar' found at '/'."), std::string::npos);
    dir_.write("outside.plist", "<plist/>");
    // Since the identifier becomes part of a file name, one with a parent step could point outside
    // the receipts folder. It must end with status 1.
    EXPECT_EQ(run("pkgutil", {"--pkg-info-plist", "../outside"}).status, 1);
}

TEST_F(PackageToolsTest, InstallerPlacesPayloadsOverTheInstalledFilesAndWritesReceipts) {
    // The tools treat this folder as the system root: the commands below pass "/" as the target,
    // and the files are expected here.
    const fs::path volume = tools_.targetRoot();
    fs::create_directories(volume / "Applications/Foo.app/Contents");
    // An older file at the same path shows that the install replaces content and does not merely
    // add what is missing.
    std::ofstream(volume / "Applications/Foo.app/Contents/Info.plist") << "old";
    const fs::path pkg = write(package());

    const ToolRun result = run("installer", {"-pkg", pkg.string(), "-target", "/"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("installer: The install was successful."), std::string::npos);
    EXPECT_NE(result.output.find("The scripts of com.example.foo are not run on this system."), std::string::npos);
    EXPECT_EQ(test::readFile(volume / "Applications/Foo.app/Contents/Info.plist"), "<plist/>");
    // Reading the receipt back through pkgutil shows that installer writes it where, and under the
    // name, pkgutil looks for it.
    const ToolRun receipt = run("pkgutil", {"--pkg-info-plist", "com.example.foo"});
    EXPECT_EQ(receipt.status, 0);
    EXPECT_NE(receipt.output.find("<string>com.example.foo</string>"), std::string::npos) << receipt.output;

    // A package whose data changed, or whose install location climbs out, installs nothing.
    test::TestFlatPackage climbing = package();
    // The first install already left a receipt for com.example.foo, so the check that no receipt
    // appears needs an identifier of its own.
    climbing.components.front().identifier = "com.example.climbing";
    // One step down into Applications and two up ends one level above the target root.
    climbing.components.front().installLocation = "/Applications/../../escaped";
    const ToolRun refused = run("installer", {"-pkg", write(climbing, "climbing.pkg").string(), "-target", "/"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("The install failed."), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(tools_.receiptsFolder() / "com.example.climbing.plist"));
    std::string bytes = test::readFile(pkg);
    // Alters the data near the end of the file, as in the signature test, and saves it under a new
    // name so that the good package stays usable for the last check.
    bytes[bytes.size() - 20] ^= 0x20;
    std::ofstream(dir_ / "changed.pkg", std::ios::binary) << bytes;
    EXPECT_EQ(run("installer", {"-pkg", (dir_ / "changed.pkg").string(), "-target", "/"}).status, 1);
    // The package is intact here. Only the missing -target leads to 64.
    EXPECT_EQ(run("installer", {"-pkg", pkg.string()}).status, 64);
}

}  // namespace
}  // namespace tandrel
