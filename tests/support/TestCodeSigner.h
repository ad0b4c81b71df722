#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::test {

// A throwaway code-signing authority made with OpenSSL at test time (EC P-256): a root that
// tests configure as the code-signing anchor, and leaf certificates it issues with the team in
// the subject's OU, as Developer ID certificates carry it. Nothing of it is compiled into the
// program.
struct TestSigningIdentity {
    std::string certificatePem;  // the leaf
    std::string privateKeyPem;
    std::vector<std::string> chainPems;  // issuers to embed (the root included)
};

class TestCodeSigningAuthority {
public:
    // Writes the root certificate to <folder>/code-signing-root.pem.
    explicit TestCodeSigningAuthority(const std::filesystem::path& folder, const std::string& rootName = "Tandrel Test Code Signing Root");
    ~TestCodeSigningAuthority();
    TestCodeSigningAuthority(const TestCodeSigningAuthority&) = delete;
    TestCodeSigningAuthority& operator=(const TestCodeSigningAuthority&) = delete;

    const std::filesystem::path& rootFile() const { return rootFile_; }
    // A leaf "Developer ID Application: <name> (<team>)" with subject OU = team (omitted when empty).
    TestSigningIdentity issue(const std::string& team, const std::string& name = "Example Corp") const;

private:
    struct State;
    State* state_;
    std::filesystem::path rootFile_;
};

// Writes a full code signature, the way a release signer would: a SHA-256 CodeDirectory
// (identifier, team, Info.plist / requirements / CodeResources / entitlements special slots,
// page hashes), the requirement set, entitlements and a CMS signature from the identity
// (ad-hoc without one), into every slice of the executable. The executable must already carry a
// linker signature (its LC_CODE_SIGNATURE is reused and resized).
struct TestCodeSignerOptions {
    std::optional<std::string> identifier;  // default: the executable's file name
    std::optional<std::string> teamIdentifier;
    std::optional<TestSigningIdentity> identity;
    std::optional<std::string> designatedRequirement;  // text in the supported subset
    std::optional<std::string> entitlements;           // XML property list
    // Nested code (relative to Contents) already signed; sealed with its cdhash and requirement.
    std::vector<std::string> nestedCode;
    std::vector<std::string> optionalResources;  // sealed as optional (relative to Contents)
};

// Seals the bundle's resources (Contents/_CodeSignature/CodeResources) and signs its main
// executable. Throws std::runtime_error on failure.
void signTestBundle(const std::filesystem::path& bundle, const TestCodeSignerOptions& options);
// Signs a single executable (no Info.plist, no resources).
void signTestExecutable(const std::filesystem::path& executable, const TestCodeSignerOptions& options,
                        const std::optional<std::string>& infoPlist = std::nullopt,
                        const std::optional<std::string>& codeResources = std::nullopt);

// A real fixture bundle "<folder>/Fixture.app" (Contents/Resources/a.txt sealed) signed for the
// team by the authority, with the signing identifier "com.example.fixture".
std::filesystem::path makeTeamSignedFixtureBundle(const std::filesystem::path& folder, const TestCodeSigningAuthority& authority,
                                                  const std::string& team,
                                                  const std::vector<std::string>& architectures = {"arm64"});

}  // namespace tandrel::test
