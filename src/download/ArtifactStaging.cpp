/*
 * Turns a staged folder into the one application or package to install, or into an error that says
 * why none could be chosen. `findPayloads` walks the tree and returns sorted candidates;
 * `requireApplication` and `requirePackage` each start from a fresh walk and narrow the list to a
 * single path. When more than one candidate remains, the result is an error with their count.
 * `description` turns an error and the details stored in it into the sentence for the user.
 */
#include "download/ArtifactStaging.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/Text.h"
#include "base/TreeWalk.h"
#include "platform/BundleExecutable.h"
#include "platform/BundleInfoPlist.h"

namespace tandrel {

namespace {

using Error = ArtifactStagingError;
using ErrorKind = ArtifactStagingError::Kind;

// `stat` follows a symbolic link, so type and mode are those of its target. One execute bit of any
// class is enough: 0744 passes, 0644 does not. Whether this process may run the file is not asked.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// A bundle worth installing: a readable Info.plist and its main executable in place.
bool isUsableApplication(const std::filesystem::path& bundle) {
    const auto info = readBundleInfoPlist(bundle);
    // Missing or unreadable parts make the bundle unusable but do not end the search: it drops out
    // of the candidates and the others are still weighed.
    if (!info) return false;
    const auto executable = bundleMainExecutable(bundle, *info);
    return executable && isExecutableFile(*executable);
}

std::unexpected<Error> failure(ErrorKind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> counted(ErrorKind kind, std::size_t count) {
    Error error = Error::of(kind);
    error.count = static_cast<std::int64_t>(count);
    return std::unexpected(std::move(error));
}
std::unexpected<Error> packageRequiresVerification(const std::filesystem::path& package) {
    Error error = Error::of(ErrorKind::packageRequiresVerification);
    error.url = package;
    return std::unexpected(std::move(error));
}

}  // namespace

// Each kind has its case and there is no default, so a compiler that checks switches can point at
// a kind added without a sentence. The return after the switch covers only a value outside the
// enumeration.
std::string ArtifactStagingError::description() const {
    switch (kind) {
    case Kind::unsupportedArtifactType:
        return "The update container is not a supported ZIP or DMG. Nothing was installed.";
    case Kind::invalidZIP:
    case Kind::unsafeArchiveMember:
        return "The ZIP archive was blocked because its contents are unsafe or malformed (" + reason +
               "). Nothing was installed.";
    case Kind::archiveLimitExceeded:
        // Every artifact type but `dmg` reads as a ZIP here, the default `unknown` included, so
        // whoever reports a disk image's limit must set `artifactType`.
        return std::string(artifactType == ArtifactType::dmg ? "The disk image" : "The ZIP archive") +
               " exceeded Tandrel's extraction safety limits (" + reason + "). Nothing was installed.";
    case Kind::postExtractionValidationFailed:
        return "The extracted update failed its staging safety check (" + reason + "). Nothing was installed.";
    case Kind::ambiguousApplications:
        return "The update contains " + std::to_string(count) +
               " possible application bundles and Tandrel could not select one safely. Nothing was installed.";
    case Kind::applicationIdentityMismatch:
        return "The staged application identity did not match " + reason + " (found " +
               (actual.empty() ? std::string("no readable bundle identifier") : joinedText(actual, ", ")) +
               "). Nothing was installed.";
    case Kind::packageRequiresVerification:
        return "The update container contains a package that requires a complete verification profile. It was not "
               "opened or installed.";
    case Kind::ambiguousPackages:
        return "The verified update container contains " + std::to_string(count) +
               " installer packages and Tandrel could not select one safely. Nothing was installed.";
    case Kind::privateDirectoryCreationFailed:
        return "Tandrel could not create a private staging directory. Nothing was installed.";
    case Kind::extractionFailed: return "The verified ZIP could not be extracted safely. Nothing was installed.";
    case Kind::diskImageMountFailed:
        return "The update disk image could not be mounted read-only. Nothing was installed.";
    case Kind::diskImageMountResponseInvalid:
    case Kind::unexpectedDiskImageMount:
        return "The update disk image mounted in an unexpected location, so Tandrel detached it and stopped. Nothing "
               "was installed.";
    case Kind::diskImageNotReadOnly:
        return "The update disk image was not read-only, so Tandrel detached it and stopped. Nothing was installed.";
    case Kind::cleanupFailed:
        return "Tandrel could not completely clean up the staged update. The installed application was not changed.";
    case Kind::applicationMissing:
        return "The update container does not contain a valid application bundle. Nothing was installed.";
    case Kind::packageMissing:
        return "The verified update container does not contain an installer package. Nothing was installed.";
    case Kind::fileSystemFailed: return reason;
    case Kind::processFailed: return process.description();
    case Kind::cancelled: return "The update was cancelled.";
    }
    return reason;
}

StagedArtifact::Payloads StagedArtifact::findPayloads() const {
    namespace fs = std::filesystem;
    Payloads payloads;
    // One walk through folder descriptors, which holds only a few of them however deep the tree
    // is; links are never followed (only real folders and files are payloads) and the names read
    // from each folder hold no separator, so a path below the root is the root's and the names.
    const std::string root = rootURL.string();
    (void)walkTree(rootURL, [&](const TreeItem& item) {
        const std::string_view name = item.name;
        if (name.starts_with(".")) return TreeStep::skipBelow;
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return TreeStep::next;
        // The last dot decides, in any letter case: "Tool.v2.APP" gives ".app".
        const std::string extension = toLower(name.substr(dot));
        const bool isFolder = S_ISDIR(item.status.st_mode);
        if (extension == ".app") {
            if (!isFolder) return TreeStep::next;
            // Only the part below the root is searched, so a "__MACOSX" in the root's own path
            // does not count. With the root "/r/Extracted", the item "/r/Extracted/__MACOSX/A.app"
            // leaves "/__MACOSX/A.app" and is passed over.
            const std::string_view below = std::string_view(item.path).substr(root.size());
            if (below.find("/__MACOSX/") == std::string_view::npos) payloads.applications.emplace_back(item.path);
            // Holds for a passed-over bundle as well: helper applications and packages inside a
            // bundle do not become candidates of their own.
            return TreeStep::skipBelow;
        }
        if ((extension == ".pkg" || extension == ".mpkg") && (isFolder || S_ISREG(item.status.st_mode)))
            payloads.packages.emplace_back(item.path);
        return TreeStep::next;
    });
    auto byPath = [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); };
    // The order of a folder's entries is up to the file system; sorting keeps the package that
    // callers take with `front()` for their error the same on each run.
    std::ranges::sort(payloads.applications, byPath);
    std::ranges::sort(payloads.packages, byPath);
    return payloads;
}

std::expected<std::filesystem::path, ArtifactStagingError> StagedArtifact::requireApplication(
    const std::optional<std::string>& expectedBundleIdentifier) const {
    const Payloads payloads = findPayloads();
    std::vector<std::filesystem::path> usable;
    std::ranges::copy_if(payloads.applications, std::back_inserter(usable), isUsableApplication);

    const std::optional<std::string> expected = trimmedNonEmpty(expectedBundleIdentifier);
    if (expected) {
        const std::string wanted = toLower(*expected);
        std::vector<std::filesystem::path> matches;
        std::vector<std::string> identifiers;
        for (const auto& bundle : usable) {
            const auto identifier = bundleIdentifierFromInfoPlist(bundle);
            // A bundle without an identifier can neither match nor be listed in the error, yet it
            // still counts as usable below.
            if (!identifier) continue;
            identifiers.push_back(*identifier);
            if (toLower(*identifier) == wanted) matches.push_back(bundle);
        }
        // With "com.example.a" and "com.example.b" usable, an expected "COM.Example.A" leaves one
        // match and returns it, although two bundles are usable.
        if (matches.size() == 1) return matches.front();
        if (matches.size() > 1) return counted(ErrorKind::ambiguousApplications, matches.size());
        // Tested before the mismatch: with no match, a package lying beside a wrong application is
        // what gets reported.
        if (!payloads.packages.empty()) return packageRequiresVerification(payloads.packages.front());
        if (!usable.empty()) {
            Error error = Error::of(ErrorKind::applicationIdentityMismatch);
            error.reason = *expected;
            error.actual = std::move(identifiers);
            return std::unexpected(std::move(error));
        }
    }
    // With an expected identifier this is reached only when there are neither usable bundles nor
    // packages, so the result is then `applicationMissing`; a lone bundle with the wrong
    // identifier is not returned here.
    if (usable.size() == 1) return usable.front();
    if (usable.size() > 1) return counted(ErrorKind::ambiguousApplications, usable.size());
    if (!payloads.packages.empty()) return packageRequiresVerification(payloads.packages.front());
    return failure(ErrorKind::applicationMissing);
}

// Goes by name and file type alone; the package's contents are not looked at here.
std::expected<std::filesystem::path, ArtifactStagingError> StagedArtifact::requirePackage() const {
    const Payloads payloads = findPayloads();
    if (payloads.packages.size() == 1) return payloads.packages.front();
    if (payloads.packages.empty()) return failure(ErrorKind::packageMissing);
    return counted(ErrorKind::ambiguousPackages, payloads.packages.size());
}

}  // namespace tandrel
