#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/CodeSigningAnchors.h"
#include "support/TestCodeSigner.h"

namespace tandrel::test {

// Small application bundles signed for real by a throwaway authority (the executable is a shell
// script, signed as files beside the resource seal), so the strict signature reader, the
// fingerprints and the content digests all see real signatures. Fast enough to make per test.
class SignedAppFixtures {
public:
    static constexpr const char* kTeam = "ABCDE12345";

    // The authority's root is written into `folder`; anchors() trusts it.
    explicit SignedAppFixtures(const std::filesystem::path& folder);

    // "<folder>/<name>.app" of the version: Info.plist, Contents/MacOS/<name> (a script),
    // Contents/Resources/notes.txt naming the version; signed for the team (none: unsigned).
    std::filesystem::path makeApp(const std::filesystem::path& folder, const std::string& version,
                                  const std::optional<std::string>& team = kTeam, const std::string& name = "Foo",
                                  const std::string& bundleIdentifier = "com.example.foo") const;

    const CodeSigningAnchors& anchors() const { return anchors_; }
    const TestCodeSigningAuthority& authority() const { return authority_; }

private:
    TestCodeSigningAuthority authority_;
    CodeSigningAnchors anchors_;
};

}  // namespace tandrel::test
