/*
 * Builds the identity of an installed bundle, reads it from disk, stores it as JSON and reduces it
 * to a digest. The factories all end in one normalising helper, so texts compare alike whichever
 * way they came in; they differ in how the path is prepared. capture collects its values from the
 * Info.plist and the hash reader, then passes them to make. The digest depends on field order and
 * exact bytes, so a change to either, or to the normalising, makes new digests differ from stored
 * ones.
 */
#include "model/InstalledAppFingerprint.h"

#include <sys/stat.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/Crypto.h"
#include "base/Dates.h"
#include "base/PropertyList.h"
#include "base/Text.h"
#include "model/InfoPlistVersions.h"
#include "model/RecordCoding.h"
#include "platform/BundleExecutable.h"
#include "platform/CodeDirectoryHashReading.h"

namespace tandrel {

std::string canonicalBundlePath(std::string_view path) {
    const std::filesystem::path standardized = standardizedFilePath(std::filesystem::path(path));
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(standardized, error);
    // weakly_canonical accepts a path whose last parts do not exist. When it fails, for instance
    // on a loop of links, the standardised path is used with its links unresolved, so the caller
    // still gets a path.
    return urlPathText(error ? standardized : resolved);
}

namespace {

// Touches no file and takes the path as given, so each caller must prepare it first. A build of
// spaces becomes present but empty, which == tells apart from an absent one.
InstalledAppFingerprint normalized(std::string canonicalPath, std::string_view bundleIdentifier,
                                   std::string_view version, const std::optional<std::string>& build,
                                   std::optional<double> executableModificationDate,
                                   const std::optional<std::string>& codeDirectoryHash) {
    InstalledAppFingerprint fingerprint;
    fingerprint.canonicalPath = std::move(canonicalPath);
    fingerprint.bundleIdentifier = trimWhitespace(bundleIdentifier);
    fingerprint.version = trimWhitespace(version);
    if (build) fingerprint.build = trimWhitespace(*build);
    fingerprint.executableModificationDate = executableModificationDate;
    if (codeDirectoryHash) fingerprint.codeDirectoryHash = toLower(trimWhitespace(*codeDirectoryHash));
    return fingerprint;
}

}  // namespace

InstalledAppFingerprint InstalledAppFingerprint::make(std::string_view path, std::string_view bundleIdentifier,
                                                      std::string_view version,
                                                      const std::optional<std::string>& build,
                                                      std::optional<double> executableModificationDate,
                                                      const std::optional<std::string>& codeDirectoryHash) {
    return normalized(canonicalBundlePath(path), bundleIdentifier, version, build, executableModificationDate,
                      codeDirectoryHash);
}

InstalledAppFingerprint InstalledAppFingerprint::ofCanonicalPath(std::string canonicalPath,
                                                                 std::string_view bundleIdentifier,
                                                                 std::string_view version,
                                                                 const std::optional<std::string>& build) {
    // With neither date nor hash, the result does not equal a captured fingerprint that holds one
    // of them, even for the same bundle.
    return normalized(std::move(canonicalPath), bundleIdentifier, version, build, std::nullopt, std::nullopt);
}

std::optional<InstalledAppFingerprint> InstalledAppFingerprint::capture(const std::filesystem::path& bundle) {
    return capture(bundle, defaultCodeDirectoryHashReader());
}

std::optional<InstalledAppFingerprint> InstalledAppFingerprint::capture(const std::filesystem::path& bundle,
                                                                        const CodeDirectoryHashReading& reader) {
    auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
    if (!plist) return std::nullopt;
    const PropertyList::Dictionary* info = plist->asDictionary();
    if (info == nullptr || info->empty()) return std::nullopt;
    const std::string* identifier = plist->stringAt("CFBundleIdentifier");
    if (identifier == nullptr) return std::nullopt;
    // The identifier is trimmed before the empty test, so one made only of spaces gives no
    // fingerprint.
    const std::string trimmedIdentifier = trimWhitespace(*identifier);
    if (trimmedIdentifier.empty()) return std::nullopt;

    const InfoPlistVersions versions = readInfoPlistVersions(*info);
    std::optional<std::string> hash = reader.codeDirectoryHash(bundle);
    // An empty hash counts as unreadable. Without this reset the date below would be skipped and
    // the fingerprint would carry nothing about the bundle's code.
    if (hash && hash->empty()) hash.reset();
    std::optional<double> executableDate;
    if (!hash)
        if (const std::string* executable = plist->stringAt("CFBundleExecutable"))
            executableDate = readExecutableModificationDate(*executable, bundle);
    return make(bundle.string(), trimmedIdentifier, versions.version, versions.build, executableDate, hash);
}

std::optional<double> InstalledAppFingerprint::readExecutableModificationDate(std::string_view executableName,
                                                                            const std::filesystem::path& bundle) {
    // The name is joined to the path unchanged, so this test must come first: "../../other" would
    // otherwise lead out of the MacOS folder.
    if (!isPlainBundleExecutableName(executableName)) return std::nullopt;
    const std::string path = bundle.string() + "/Contents/MacOS/" + std::string(executableName);
    struct stat status {};
    // stat follows symbolic links, so a linked executable gives its target's date. A missing or
    // unreachable file gives none.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return instantFromTimespec(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
}

std::string InstalledAppFingerprint::canonicalDigest() const {
    const std::string dateText = executableModificationDate ? digestDateText(*executableModificationDate) : "";
    // The order of this list is part of the digest. Absent values still take their place as empty
    // texts, so a hash cannot slide into the place of a date.
    return lengthPrefixedSHA256Hex(
        {canonicalPath, bundleIdentifier, version, build.value_or(""), dateText, codeDirectoryHash.value_or("")});
}

void InstalledAppFingerprint::toJson(JsonWriter& writer) const {
    writer.set("canonicalPath", canonicalPath)
        .set("bundleIdentifier", bundleIdentifier)
        .set("version", version)
        .set("build", build)
        .date("executableModificationDate", executableModificationDate)
        .set("codeDirectoryHash", codeDirectoryHash);
}

std::expected<InstalledAppFingerprint, JsonError> InstalledAppFingerprint::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(path, reader.required<std::string>("canonicalPath"));
    TANDREL_TRY_ASSIGN(identifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_ASSIGN(version, reader.required<std::string>("version"));
    TANDREL_TRY_ASSIGN(build, reader.optional<std::string>("build"));
    TANDREL_TRY_ASSIGN(date, reader.optionalDate("executableModificationDate"));
    TANDREL_TRY_ASSIGN(hash, reader.optional<std::string>("codeDirectoryHash"));
    // Uses standardizedFilePath rather than canonicalBundlePath, which would resolve links on the
    // present disk and could change a stored path and its digest.
    return normalized(urlPathText(standardizedFilePath(std::filesystem::path(path))), identifier, version, build, date,
                      hash);
}

std::string digestDateText(double secondsSince1970) {
    // Taking the bits avoids any rounding in decimal output. 978307200 is the start of 2001, so it
    // becomes 0.0 and gives "0"; one second later is 1.0 and gives "4607182418800017408".
    return std::to_string(std::bit_cast<std::uint64_t>(since2001From1970(secondsSince1970)));
}

std::string lengthPrefixedSHA256Hex(const std::vector<std::string>& texts) {
    std::string buffer;
    for (const auto& text : texts) {
        const std::uint64_t length = text.size();
        // Writes eight bytes, highest first: "ab" becomes seven zero bytes, a 2, then the text.
        // The lengths keep {"ab", "c"} apart from {"a", "bc"}, which would both join to "abc".
        for (int shift = 56; shift >= 0; shift -= 8) buffer.push_back(static_cast<char>((length >> shift) & 0xFF));
        buffer += text;
    }
    return sha256Hex(buffer);
}

}  // namespace tandrel
