// Bundles whose main executable is not Mach-O carry their signature as files beside the seal.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/CodeRequirement.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

namespace status = codeSigningStatus;
namespace fs = std::filesystem;

// Creates missing parent folders and replaces existing content. The temporary stream closes at the
// end of its statement, so the bytes are in the file when the function returns.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// "<folder>/Tool.app" with a 10 KiB script as its executable (three pages; or grown with zeros to
// `executableBytes`) and one resource.
fs::path scriptBundle(const fs::path& folder, const test::TestCodeSigningAuthority& authority,
                      std::uintmax_t executableBytes = 0) {
    const fs::path bundle = folder / "Tool.app";
    write(bundle / "Contents" / "Info.plist",
          R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleExecutable</key>)"
          R"(<string>tool</string><key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>)");
    // The script is 12 + 10240 + 8 = 10260 bytes, which is two full 4096-byte pages and a partial
    // third.
    write(bundle / "Contents" / "MacOS" / "tool", "#!/bin/sh\n# " + std::string(10 * 1024, 'x') + "\nexit 0\n");
    // Growing must come before signing, because the signature covers the executable's final length
    // and content.
    if (executableBytes != 0) fs::resize_file(bundle / "Contents" / "MacOS" / "tool", executableBytes);
    write(bundle / "Contents" / "Resources" / "a.txt", "sealed");
    test::TestCodeSignerOptions options;
    options.identifier = "com.example.tool";
    options.teamIdentifier = "TEAMID1234";
    options.identity = authority.issue("TEAMID1234");
    // Signing comes last: whatever is written into the bundle after this counts as tampering,
    // which is what the test cases rely on.
    test::signTestBundle(bundle, options);
    return bundle;
}

// Each case signs a fresh bundle, makes one change and expects the one status that names the kind
// of damage. The intact bundle is a case too, which shows that the failures come from the change
// and not from the setup.
TEST(DetachedSignature, ANonMachOBundleIsReadAndValidatedLikeAnEmbeddedSignature) {
    test::TempDir dir;
    test::TestCodeSigningAuthority authority(dir / "anchor");
    // The test authority's root is the trusted anchor here, so "anchor apple generic" in the
    // requirement is met by certificates this authority issues.
    auto anchors = CodeSigningAnchors::fromFiles({authority.rootFile()});
    ASSERT_TRUE(anchors.has_value());
    const auto requirement = CodeRequirement::compile(
        R"(anchor apple generic and identifier "com.example.tool" and certificate leaf[subject.OU] = "TEAMID1234")");
    ASSERT_TRUE(requirement.has_value());
    const std::uint32_t strict = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kCheckNestedCode |
                                 codeSigningFlag::kStrictValidate;

    // change receives the Contents folder of a bundle that is already signed; expected is the
    // status of the check that follows.
    struct Case {
        std::string name;
        std::function<void(const fs::path& contents)> change;
        std::int32_t expected;
    };
    const std::vector<Case> cases{
        {"as signed", [](const fs::path&) {}, status::kOk},
        {"one byte of the last page", [](const fs::path& c) { std::ofstream(c / "MacOS" / "tool", std::ios::app) << "#"; },
         status::kSignatureInvalid},  // the code limit no longer matches
        {"one byte changed in place",
         [](const fs::path& c) {
             // Opening for both reading and writing keeps the rest of the file; an output-only
             // stream would truncate it, and the length would differ as well.
             std::fstream f(c / "MacOS" / "tool", std::ios::in | std::ios::out | std::ios::binary);
             // Offset 5000 lies in the second page (4096 to 8191) and within the run of 'x', so
             // 'y' is a real change. The length still matches the code limit, leaving the page
             // hash as the only thing that fails.
             f.seekp(5000);
             f.put('y');
         },
         status::kSignatureFailed},
        {"a resource changed", [](const fs::path& c) { write(c / "Resources" / "a.txt", "changed"); }, status::kBadResource},
        {"a file added", [](const fs::path& c) { write(c / "Resources" / "b.txt", "new"); }, status::kBadResource},
        {"a link to a sealed file added", [](const fs::path& c) { fs::create_symlink("a.txt", c / "Resources" / "b.txt"); },
         status::kBadResource},  // named by its own path, not by the file it points to
        {"the CMS signature removed", [](const fs::path& c) { fs::remove(c / "_CodeSignature" / "CodeSignature"); },
         status::kSignatureInvalid},  // not ad-hoc, yet nothing vouches for it
        {"the code directory removed", [](const fs::path& c) { fs::remove(c / "_CodeSignature" / "CodeDirectory"); },
         status::kUnsigned},
        {"the Info.plist edited",
         [](const fs::path& c) {
             // Only the identifier differs. CFBundleExecutable still names the tool, so the bundle
             // opens and the failure comes from the Info.plist check.
             write(c / "Info.plist",
                   R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleExecutable</key>)"
                   R"(<string>tool</string><key>CFBundleIdentifier</key><string>com.example.other</string></dict></plist>)");
         },
         status::kInfoPlistFailed},
    };
    // A file the seal does not list is found whatever the flags: the installed application's
    // identity is checked without the strict flag, and a tampered one must not pass as signed.
    const std::uint32_t lenient = codeSigningFlag::kCheckAllArchitectures;
    const std::vector<Case> addedCases{
        {"as signed", [](const fs::path&) {}, status::kOk},
        {"a file added", [](const fs::path& c) { write(c / "Resources" / "b.txt", "new"); }, status::kBadResource},
        {"a file added in a new folder", [](const fs::path& c) { write(c / "Resources" / "new" / "b.txt", "x"); },
         status::kBadResource},
        {"a link added", [](const fs::path& c) { fs::create_symlink("a.txt", c / "Resources" / "b.txt"); },
         status::kBadResource},
    };
    for (const Case& c : addedCases) {
        for (const std::uint32_t flags : {lenient, strict}) {
            SCOPED_TRACE(c.name + (flags == strict ? " (strict)" : " (not strict)"));
            // The flags are part of the folder name, so the lenient and the strict run each get
            // their own newly signed bundle. Sharing one would make the second run start from a
            // changed bundle, where creating the same link again would fail.
            const fs::path folder = dir / "added" / (c.name + std::to_string(flags));
            const fs::path bundle = scriptBundle(folder, authority);
            c.change(bundle / "Contents");
            // Created after the change, so that opening the bundle and validating it both see the
            // changed files.
            auto code = StaticCode::createWithPath(bundle);
            ASSERT_TRUE(code.has_value());
            EXPECT_EQ(code->checkValidity(flags, &*requirement, *anchors), c.expected);
        }
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        const fs::path bundle = scriptBundle(folder, authority);
        c.change(bundle / "Contents");
        auto code = StaticCode::createWithPath(bundle);
        // Opening succeeds even with the code directory or the CMS signature removed; the damage
        // is reported by checkValidity as a status.
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(code->checkValidity(strict, &*requirement, *anchors), c.expected);
        // The signing details are compared for the intact bundle only, the single case here that
        // expects kOk.
        if (c.expected == status::kOk) {
            auto information = code->signingInformation();
            ASSERT_TRUE(information.has_value());
            EXPECT_EQ(information->identifier, "com.example.tool");
            EXPECT_EQ(information->teamIdentifier, "TEAMID1234");
            EXPECT_TRUE(information->hasCmsSignature);
        }
    }
}

// A program far larger than the side files (the desktop program is over 100 MiB with its symbols)
// is checked page by page like a small one.
TEST(DetachedSignature, AnExecutableLargerThanTheSideFileCapIsValidatedInFull) {
    test::TempDir dir;
    test::TestCodeSigningAuthority authority(dir / "anchor");
    auto anchors = CodeSigningAnchors::fromFiles({authority.rootFile()});
    ASSERT_TRUE(anchors.has_value());
    const std::uint32_t strict = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kStrictValidate;
    // 65 MiB is a whole number of pages, so the extra 100 bytes form a short last page, which must
    // be hashed at its real length.
    const std::uintmax_t size = 65ull * 1024 * 1024 + 100;
    const fs::path bundle = scriptBundle(dir.path(), authority, size);
    auto code = StaticCode::createWithPath(bundle);
    ASSERT_TRUE(code.has_value());
    // No requirement is passed: the test is about the executable's pages, and the signer's
    // identity is covered by the test above.
    EXPECT_EQ(code->checkValidity(strict, nullptr, *anchors), status::kOk);

    std::fstream f(bundle / "Contents" / "MacOS" / "tool", std::ios::in | std::ios::out | std::ios::binary);
    // Ten bytes before the end lies in that short last page, so the change is found only if
    // checking reaches the very end. The byte was zero from the growth, so 'y' differs.
    f.seekp(static_cast<std::streamoff>(size - 10));
    f.put('y');
    // Closing flushes the buffered byte to disk; without it the check below could still read the
    // old content.
    f.close();
    // The same code object gave kOk before the change, so this also shows that each call reads the
    // executable again instead of reusing an earlier result.
    EXPECT_EQ(code->checkValidity(strict, nullptr, *anchors), status::kSignatureFailed);
}

}  // namespace
}  // namespace tandrel
