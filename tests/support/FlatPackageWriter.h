#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/TestCodeSigner.h"

namespace tandrel::test {

// One entry of a component's payload (or scripts) archive, written as given: tests put ".." or
// absolute names, escaping links and special files here on purpose.
struct TestPayloadEntry {
    enum class Type { file, directory, symlink, fifo };
    std::string path;
    std::string content;  // file: its bytes; symlink: its target
    Type type = Type::file;
    unsigned mode = 0644;

    static TestPayloadEntry file(std::string path, std::string content, unsigned mode = 0644) {
        return {std::move(path), std::move(content), Type::file, mode};
    }
    static TestPayloadEntry folder(std::string path) { return {std::move(path), {}, Type::directory, 0755}; }
    static TestPayloadEntry link(std::string path, std::string target) { return {std::move(path), std::move(target), Type::symlink, 0755}; }
};

// One component package: its folder in the archive ("zoom.pkg"; empty for a component-only
// package whose PackageInfo, Payload and Scripts sit at the top), PackageInfo and archives.
struct TestPackageComponent {
    std::string folder = "component.pkg";
    std::string identifier = "com.example.component";
    std::string version = "1.0";
    std::optional<std::string> installLocation = std::string("/");
    std::optional<std::vector<TestPayloadEntry>> payload = std::vector<TestPayloadEntry>{};  // none: no Payload
    std::vector<TestPayloadEntry> scripts;  // empty: no Scripts
    enum class Compression { gzip, pbzx } compression = Compression::gzip;
};

struct TestFlatPackage {
    std::vector<TestPackageComponent> components{TestPackageComponent{}};
    bool distribution = true;  // a product archive's Distribution file at the top
    std::optional<TestSigningIdentity> identity;         // an RSA Developer ID Installer identity
    std::optional<TestSigningIdentity> timestampAuthority;  // adds the CMS signature with its token
    // Applied to the table of contents before it is compressed and checksummed (hostile packages).
    std::function<void(std::string&)> editToc;
};

// Writes a real flat package (XAR: header, zlib table of contents with a SHA-256 checksum, heap),
// signed when an identity is given: RSA over the checksum with the chain in the table, and, with a
// timestamp authority, a CMS signature carrying an RFC 3161 token. Throws std::runtime_error.
void writeTestFlatPackage(const std::filesystem::path& file, const TestFlatPackage& package);

// The entries of a folder tree (folders, files with their modes, links), named "./<prefix>/...".
std::vector<TestPayloadEntry> payloadEntriesOf(const std::filesystem::path& folder, const std::string& prefix);

// A component archive as the writer stores it (cpio, gzip or pbzx).
std::string testPayloadArchive(const std::vector<TestPayloadEntry>& entries, TestPackageComponent::Compression compression);

}  // namespace tandrel::test
