#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::test {

// A throwaway code-signing authority made with OpenSSL at test time (EC P-256): a root that
// tests configure as the code-signing anchor, and leaf certificates issued through an
// intermediate the way Apple's authorities issue them. Nothing of it is compiled into the
// program.
struct TestSigningIdentity {
    std::string certificatePem;  // the leaf
    std::string privateKeyPem;
    std::vector<std::string> chainPems;  // issuers to embed (the intermediate, then the root)
};

// How a leaf is shaped. Developer ID: "Developer ID Application: <name> (<team>)" with the
// team as OU and UID, issued by "Developer ID Certification Authority"; the leaf carries the
// marker extension 1.2.840.113635.100.6.1.13, the intermediate 1.2.840.113635.100.6.2.6.
// Mac App Store: "Apple Mac OS Application Signing" issued by "Apple Worldwide Developer
// Relations Certification Authority", markers .6.1.9 and .6.2.1; the team is not in the leaf.
// Apple marks the leaf's marker critical and the intermediate's not.
// Developer ID Installer: "Developer ID Installer: <name> (<team>)", an RSA 2048 leaf (flat
// packages are signed with RSA) with the marker .6.1.14 under the Developer ID intermediate.
struct TestCertificateProfile {
    enum class Kind { developerId, macAppStore, developerIdInstaller };
    Kind kind = Kind::developerId;
    bool criticalLeafMarker = true;
    bool criticalIntermediateMarker = false;
    std::optional<std::string> otherCriticalExtension;  // an OID the leaf also carries, critical
    std::optional<std::string> commonName;  // the leaf's common name in place of the kind's
};

class TestCodeSigningAuthority {
public:
    // Writes the root certificate to <folder>/code-signing-root.pem.
    explicit TestCodeSigningAuthority(const std::filesystem::path& folder, const std::string& rootName = "Tandrel Test Code Signing Root");
    ~TestCodeSigningAuthority();
    TestCodeSigningAuthority(const TestCodeSigningAuthority&) = delete;
    TestCodeSigningAuthority& operator=(const TestCodeSigningAuthority&) = delete;

    const std::filesystem::path& rootFile() const { return rootFile_; }
    // A time-stamping authority issued by the root (extended key usage timeStamping, critical).
    TestSigningIdentity timestampAuthority() const;
    // A leaf of the profile's kind; with an empty team, the Developer ID leaf has no OU.
    TestSigningIdentity issue(const std::string& team, const std::string& name = "Example Corp",
                              const TestCertificateProfile& profile = {}) const;

private:
    struct State;
    State* state_;
    std::filesystem::path rootFile_;
};

// Writes a full code signature, the way a release signer would: a SHA-256 CodeDirectory
// (identifier, team, Info.plist / requirements / CodeResources / entitlements special slots,
// page hashes), the requirement set, entitlements and a CMS signature from the identity
// (ad-hoc without one) whose signed attributes list every directory it signs, into every slice
// of the executable. The executable must already carry a linker signature (its
// LC_CODE_SIGNATURE is reused and resized).
struct TestSliceSigning {  // what differs for one slice of a fat file
    std::optional<std::string> teamIdentifier;
    std::optional<TestSigningIdentity> identity;
};
struct TestAlternateDirectory {  // a second, SHA-384 code directory in slot 0x1000
    std::optional<std::string> identifier;  // default: the primary's
    bool signedByCms = true;                 // listed in the CMS's signed directory hashes
};
struct TestCodeSignerOptions {
    std::optional<std::string> identifier;  // default: the executable's file name
    std::optional<std::string> teamIdentifier;
    std::optional<TestSigningIdentity> identity;
    std::optional<std::string> designatedRequirement;  // text in the supported subset
    std::optional<std::string> entitlements;           // XML property list
    // Nested code (relative to Contents) already signed; sealed with its cdhash and requirement.
    std::vector<std::string> nestedCode;
    // Nested code sealed with its designated requirement alone, no cdhash (relative to Contents).
    std::vector<std::string> nestedCodeByRequirement;
    std::vector<std::string> optionalResources;  // sealed as optional (relative to Contents)
    std::optional<TestAlternateDirectory> alternateDirectory;
    std::map<std::string, TestSliceSigning> slices;  // by architecture; unset fields take the above
    // Extra "omit" rules of the resource seal (patterns over paths relative to Contents).
    std::vector<std::string> omitRules;
    bool sha1OnlySeal = false;  // seal files with "hash" (SHA-1) alone, as old signers did
};

// Seals the bundle's resources (Contents/_CodeSignature/CodeResources) and signs its main
// executable: inside it when it is Mach-O, else as files beside the seal (CodeDirectory,
// CodeRequirements, CodeEntitlements, CodeSignature) over the whole executable. Throws
// std::runtime_error on failure.
void signTestBundle(const std::filesystem::path& bundle, const TestCodeSignerOptions& options);
// Signs a single executable (no Info.plist, no resources).
void signTestExecutable(const std::filesystem::path& executable, const TestCodeSignerOptions& options,
                        const std::optional<std::string>& infoPlist = std::nullopt,
                        const std::optional<std::string>& codeResources = std::nullopt);

// A real fixture bundle "<folder>/Fixture.app" (Contents/Resources/a.txt sealed) signed for the
// team by the authority, with the signing identifier "com.example.fixture".
// With a version, its Info.plist names "com.example.fixture" at that version and build.
std::filesystem::path makeTeamSignedFixtureBundle(const std::filesystem::path& folder, const TestCodeSigningAuthority& authority,
                                                  const std::string& team,
                                                  const std::vector<std::string>& architectures = {"arm64"},
                                                  const std::optional<std::pair<std::string, std::string>>& versionAndBuild = std::nullopt);

}  // namespace tandrel::test
