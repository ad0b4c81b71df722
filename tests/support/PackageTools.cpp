/*
 * Sets up a folder of package tools for a test: three symlinks to one program, and a JSON file
 * beside them with the anchor, package lists and folders it is to use. The constructor makes the
 * folders and links, then writes a first configuration with both package lists empty. notarize()
 * and revoke() add a package's checksum to their own set and write the whole file anew from both
 * sets.
 */
#include "support/PackageTools.h"

#include <fstream>
#include <stdexcept>

#include "platform/ProgramLocation.h"
#include "platform/XarArchive.h"

namespace tandrel::test {

namespace {

std::string checksumOf(const std::filesystem::path& package) {
    auto archive = XarArchive::open(package);
    if (!archive) throw std::runtime_error("package tools: " + archive.error().description());
    return archive->tocChecksumHex();
}

// The size passes 1 once a value follows the bracket, so {a, b} gives ["a","b"] and an empty set
// gives []. Values go in unescaped and must hold no quote or backslash.
std::string jsonList(const std::set<std::string>& values) {
    std::string out = "[";
    for (const auto& value : values) out += (out.size() > 1 ? ",\"" : "\"") + value + "\"";
    return out + "]";
}

}  // namespace

TestPackageTools::TestPackageTools(const std::filesystem::path& folder, const std::filesystem::path& anchorFile,
                                   const std::optional<std::filesystem::path>& targetRoot)
    : folder_(folder), anchor_(anchorFile), receipts_(folder / "receipts"), targetRoot_(targetRoot.value_or(folder / "volume")) {
    // This also makes folder_ itself, as the parent, which the links below need.
    std::filesystem::create_directories(receipts_);
    std::filesystem::create_directories(targetRoot_);
    const auto program = ProgramLocation::current().tool("platformtools");
    // The throwing overload fails on an existing name, so the folder must not hold these three
    // yet.
    for (const char* name : {"pkgutil", "spctl", "installer"}) std::filesystem::create_symlink(program, folder_ / name);
    writeConfiguration();
}

void TestPackageTools::notarize(const std::filesystem::path& package) {
    notarized_.insert(checksumOf(package));
    writeConfiguration();
}

void TestPackageTools::revoke(const std::filesystem::path& package) {
    revoked_.insert(checksumOf(package));
    writeConfiguration();
}

void TestPackageTools::writeConfiguration() const {
    std::ofstream stream(folder_ / "platformtools.json", std::ios::trunc);
    stream << "{\"anchors\":[\"" << anchor_.string() << "\"],\"notarizedPackages\":" << jsonList(notarized_)
           << ",\"revokedPackages\":" << jsonList(revoked_) << ",\"receiptsFolder\":\"" << receipts_.string()
           << "\",\"targetRoot\":\"" << targetRoot_.string() << "\"}\n";
    if (!stream) throw std::runtime_error("package tools: writing the configuration failed");
}

}  // namespace tandrel::test
