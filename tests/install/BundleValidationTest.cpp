// The checks of a downloaded bundle, in their order, with the texts the user reads; a version
// that is lower than expected and a signature that does not verify only print a warning.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "install/InstallerFixture.h"
#include "support/BundleBuilder.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Records each validation it is asked for and answers with a scripted refusal or acceptance.
class RecordingValidator final : public ReplacementCodeSignatureValidating {
public:
    // Empty means accept. Once set, the same refusal answers every validation until the test
    // resets it.
    std::optional<ReplacementValidationError> refusal;
    // Mutable because the interface's methods are const and still have to record the call.
    mutable int calls = 0;
    mutable std::optional<AuthenticatedPublisherMigration> lastMigration;
    std::expected<void, ReplacementValidationError> validate(const fs::path& replacement,
                                                             const ApplicationTrustProfile& profile) const override {
        // Goes through the other method, so calls counts a validation whichever of the two the
        // installer uses.
        return validateMigration(replacement, profile, std::nullopt);
    }
    // Ignores the path and the profile; the outcome depends on refusal alone. The call is counted
    // before the answer is chosen, so refused validations count too.
    std::expected<void, ReplacementValidationError> validateMigration(
        const fs::path&, const ApplicationTrustProfile&,
        const std::optional<AuthenticatedPublisherMigration>& migration) const override {
        ++calls;
        lastMigration = migration;
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
};

// InstallerFixture is a base class and therefore constructed before the members, which is what
// lets installer call dependencies() in its own initializer.
struct BundleValidationTest : ::testing::Test, test::InstallerFixture {
    TransactionalAppBundleInstaller installer{dependencies()};
    RecordingValidator validator;

    // The defaults match the bundle foo() builds, so a test passes just the argument it is about.
    // With a null profile the strict validator is not asked.
    std::expected<void, AppBundleInstallerError> validate(const fs::path& bundle,
                                                          std::optional<std::string> identifier = "com.example.foo",
                                                          std::optional<std::string> version = "2.0",
                                                          const ApplicationTrustProfile* profile = nullptr) {
        return installer.validateBundle(bundle, identifier, version, "Foo", profile, validator, std::nullopt);
    }
    // A test that needs several bundles gives each a folder of its own, since they share the name
    // Foo. The setters are chained on a temporary builder; the move takes its contents into the
    // returned one before the temporary ends.
    test::BundleBuilder foo(const fs::path& folder) {
        fs::create_directories(folder);
        return std::move(test::BundleBuilder(folder).name("Foo").bundleIdentifier("com.example.foo").version("2.0"));
    }
};

std::string failureText(const std::expected<void, AppBundleInstallerError>& result) {
    return result ? "passed" : describe(result.error());
}

TEST_F(BundleValidationTest, EachCheckFailsWithItsOwnTextInOrder) {
    const fs::path missing = dir / "a" / "Foo.app";
    // Exists on disk, so it gets past the existence check and fails on the spelling of its
    // extension.
    const fs::path upper = foo(dir / "b").folderName("Foo.APP").write();
    // A plain file with the right extension passes the first two checks and is caught by the
    // missing Info.plist.
    const fs::path file = dir.write("c/Foo.app", "not a folder");
    const fs::path noInfo = foo(dir / "d").noInfoPlist().write();
    const fs::path malformed = foo(dir / "e").rawInfoPlist("<plist><dict><key>").write();
    // Well-formed, but its root is an array. That gives the installer's own text, while the
    // cut-off XML above gives the reader's error.
    const fs::path notDictionary =
        foo(dir / "f").rawInfoPlist("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>").write();
    const fs::path noExecutableKey = foo(dir / "g").noExecutable().write();
    const fs::path emptyExecutable = foo(dir / "h").extra("CFBundleExecutable", "").write();
    // From Foo.app/Contents/MacOS four steps up lead through Contents, Foo.app and i to the test's
    // folder, outside the bundle. Such a name is treated like a missing key and is not looked up
    // as a path.
    const fs::path escapingExecutable = foo(dir / "i").extra("CFBundleExecutable", "../../../../bin/sh").write();
    const fs::path executableMissing = foo(dir / "j").write();
    // Removed after write(), so Info.plist still names Foo and the check fails on the file, not on
    // the key.
    fs::remove(executableMissing / "Contents/MacOS/Foo");
    const fs::path notExecutable = foo(dir / "k").write();
    // 0644 has no execute bit for the owner, the group or others.
    fs::permissions(notExecutable / "Contents/MacOS/Foo", static_cast<fs::perms>(0644));

    EXPECT_EQ(failureText(validate(missing)), "App bundle does not exist at " + missing.string());
    EXPECT_EQ(failureText(validate(upper)), "Path is not an .app bundle");  // exactly "app"
    EXPECT_EQ(failureText(validate(file)), "Info.plist not found");
    EXPECT_EQ(failureText(validate(noInfo)), "Info.plist not found");
    const auto unreadable = validate(malformed);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(std::holds_alternative<PlistError>(unreadable.error()));  // the reader's own error
    EXPECT_EQ(failureText(validate(notDictionary)), "Failed to parse Info.plist");
    EXPECT_EQ(failureText(validate(noExecutableKey)), "CFBundleExecutable not found in Info.plist");
    EXPECT_EQ(failureText(validate(emptyExecutable)), "CFBundleExecutable not found in Info.plist");
    EXPECT_EQ(failureText(validate(escapingExecutable)), "CFBundleExecutable not found in Info.plist");
    EXPECT_EQ(failureText(validate(executableMissing)),
              "Executable not found at " + (executableMissing / "Contents/MacOS/Foo").string());
    EXPECT_EQ(failureText(validate(notExecutable)), "Executable does not have execute permissions");
    EXPECT_TRUE(printedLines().empty());  // a failed check prints nothing
}

TEST_F(BundleValidationTest, IdentityIsComparedTrimmedAndCaseSensitively) {
    // The spaces and the newline are in the bundle's own value; the next checks put spaces around
    // the expected value as well, so both sides are trimmed.
    const fs::path bundle = foo(dir / "a").bundleIdentifier("  com.example.foo\n").write();
    const fs::path blank = foo(dir / "b").bundleIdentifier("   ").write();
    const fs::path none = foo(dir / "c").without("CFBundleIdentifier").write();

    EXPECT_TRUE(validate(bundle, " com.example.foo ").has_value());
    const auto wrongCase = validate(bundle, "com.example.Foo");
    ASSERT_FALSE(wrongCase.has_value());
    // The error carries the expected identifier first and the found one second, the latter already
    // without its spaces and newline.
    EXPECT_EQ(std::get<AppBundleIdentityValidationError>(wrongCase.error()),
              AppBundleIdentityValidationError::unexpectedIdentifier("com.example.Foo", "com.example.foo"));
    EXPECT_EQ(failureText(wrongCase),
              "The downloaded app has bundle identifier com.example.foo, but the authenticated update identity requires "
              "com.example.Foo. Nothing was installed.");
    for (const fs::path& bundleWithout : {blank, none}) {
        // The trailing space is trimmed from the message too: it reads "expected com.example.foo."
        // with nothing before the full stop.
        const auto missing = validate(bundleWithout, "com.example.foo ");
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(failureText(missing),
                  "The downloaded app has no bundle identifier; expected com.example.foo. Nothing was installed.");
    }
    // An expected identifier of spaces, or none, checks no identity.
    EXPECT_TRUE(validate(blank, "   ").has_value());
    EXPECT_TRUE(validate(none, std::nullopt).has_value());
}

TEST_F(BundleValidationTest, ALowerVersionAndAnUnsignedBundleOnlyWarn) {
    const fs::path older = foo(dir / "a").version("1.9.5").write();
    const fs::path newer = foo(dir / "b").version("2.1").write();

    // Version 1.9.5 is below 2.0, yet the result is a success. The spaces around 2.0 do not reach
    // the printed line.
    ASSERT_TRUE(validate(older, "com.example.foo", " 2.0 ").has_value());
    ASSERT_TRUE(validate(newer).has_value());
    const auto lines = printedLines();
    // Two lines for the older bundle, version and signature, and one for the newer: 2.1 satisfies
    // "2.0+", so just its signature is mentioned.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "⚠️ Version mismatch during install for Foo: expected 2.0+, got 1.9.5. Proceeding.");
    // The fixtures are unsigned: the real verification says so, and the install proceeds.
    EXPECT_EQ(lines[1], "⚠️ Code signature warning for Foo: " + older.string() +
                            ": code object is not signed at all. Proceeding with install.");
    EXPECT_EQ(lines[2], "⚠️ Code signature warning for Foo: " + newer.string() +
                            ": code object is not signed at all. Proceeding with install.");
}

TEST_F(BundleValidationTest, TheStrictValidationRunsOnlyWithATrustProfileAndItsRefusalStands) {
    const fs::path bundle = foo(dir / "a").write();
    ASSERT_TRUE(validate(bundle).has_value());
    EXPECT_EQ(validator.calls, 0);
    EXPECT_EQ(printedLines().size(), 1u);  // the signature line still comes

    // An empty profile is enough, because the recording validator does not look at it; passing a
    // pointer to it is what turns the strict validation on.
    ApplicationTrustProfile profile;
    validator.refusal = ReplacementValidationError(
        StrictAppleCodeSignatureValidationFailure::of(StrictAppleCodeSignatureValidationError::replacementUnsigned, "TEAM1"));
    const auto refused = validate(bundle, "com.example.foo", "2.0", &profile);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<ReplacementValidationError>(refused.error()));
    EXPECT_EQ(validator.calls, 1);
    // printedLines() still holds the line of the first validation, so an unchanged count of 1
    // means the refused one added nothing.
    EXPECT_EQ(printedLines().size(), 1u);  // the refusal ends the checks before the signature line

    validator.refusal.reset();
    EXPECT_TRUE(validate(bundle, "com.example.foo", "2.0", &profile).has_value());
    EXPECT_EQ(validator.calls, 2);
}

TEST_F(BundleValidationTest, ALinkedBundleIsJudgedByWhatItPointsToAndAReadOnlyFolderIsOnlyRead) {
    const fs::path real = foo(dir / "real").write();
    fs::create_directories(dir / "linked");
    fs::create_directory_symlink(real, dir / "linked/Foo.app");
    EXPECT_TRUE(validate(dir / "linked/Foo.app").has_value());
    // Same target as the link above, but the extension is taken from the link's own name, so this
    // one is refused.
    fs::create_directory_symlink(real, dir / "linked/Foo.link");
    EXPECT_EQ(failureText(validate(dir / "linked/Foo.link")), "Path is not an .app bundle");

    const fs::path readOnly = foo(dir / "ro").write();
    // Without write permission on the parent folder nothing can be created, renamed or removed
    // beside the bundle, so a validation that needed a scratch file there would fail.
    fs::permissions(dir / "ro", static_cast<fs::perms>(0555));
    EXPECT_TRUE(validate(readOnly).has_value());
    // Deleting the bundle needs write permission on this folder, so it is given back before the
    // fixture cleans up.
    fs::permissions(dir / "ro", static_cast<fs::perms>(0755));
}

}  // namespace
}  // namespace tandrel
