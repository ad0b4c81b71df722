#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tandrel::test {

// The build's package tools (pkgutil, spctl, installer: links to platformtools) in a folder of
// their own, with the test configuration beside them that the tools read: the throwaway anchor,
// the packages the notarization service names notarized (by table-of-contents checksum), the
// receipts folder and the folder the installer's volume "/" stands for.
class TestPackageTools {
public:
    // The installer's volume "/" stands for <folder>/volume unless a target root is given.
    TestPackageTools(const std::filesystem::path& folder, const std::filesystem::path& anchorFile,
                     const std::optional<std::filesystem::path>& targetRoot = std::nullopt);

    std::filesystem::path tool(const std::string& name) const { return folder_ / name; }
    const std::filesystem::path& receiptsFolder() const { return receipts_; }
    const std::filesystem::path& targetRoot() const { return targetRoot_; }

    // Names the package notarized from now on (by its checksum, read from the package).
    void notarize(const std::filesystem::path& package);
    void revoke(const std::filesystem::path& package);

private:
    void writeConfiguration() const;

    std::filesystem::path folder_;
    std::filesystem::path anchor_;
    std::filesystem::path receipts_;
    std::filesystem::path targetRoot_;
    std::set<std::string> notarized_;
    std::set<std::string> revoked_;
};

}  // namespace tandrel::test
