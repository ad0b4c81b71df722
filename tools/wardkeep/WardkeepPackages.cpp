// Verified package installation: the helper checks again, on its own, everything the
// application accepted about a package before the installer runs it as root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ThreadSet.h"
#include "Wardkeep.h"
#include "base/Clock.h"
#include "WardkeepFiles.h"
#include "base/CanonicalJson.h"
#include "base/Crypto.h"
#include "base/FileDescriptor.h"
#include "base/Uuid.h"
#include "shared/WardkeepProtocol.h"

namespace tandrel {

namespace {


const std::map<std::string, std::string>& toolEnvironment() {
    static const std::map<std::string, std::string> environment{
        {"LANG", "C"}, {"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    return environment;
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool consistsOf(std::string_view text, std::string_view characters) {
    return text.find_first_not_of(characters) == std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A package copied, while it was hashed, into a folder of the helper's own: the tools check
// and install exactly the bytes that were hashed, whatever happens to the client's file later.
// The folder goes with the object.
class PackageCopy {
public:
    ~PackageCopy() { discard(); }
    // `in` is the client's package, opened with the client's rights; `name` its file name.
    static std::shared_ptr<PackageCopy> make(const std::string& temporaryDirectory, int in, const std::string& name,
                                             const std::string& expectedSHA256, std::int64_t expectedByteCount) {
        auto copy = std::make_shared<PackageCopy>();
        struct stat info {};
        if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::int64_t>(info.st_size) != expectedByteCount)
            return nullptr;
        const std::string folder = temporaryDirectory + "/tandrel_verified_package_" + asciiLower(Uuid::random().text());
        if (::mkdir(folder.c_str(), 0700) != 0) return nullptr;
        copy->folder_ = folder;
        copy->path_ = folder + "/" + name;
        const FileDescriptor out(::open(copy->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return nullptr;
        // Holes stay holes (a sparse package costs root no blocks), and the copy stops before it
        // would leave its file system short of free space.
        Sha256Hasher hasher;
        std::int64_t total = 0;
        CopyConditions conditions;
        conditions.keepFreeSpace = true;
        conditions.observe = [&](std::string_view bytes) {
            hasher.update(bytes);
            total += static_cast<std::int64_t>(bytes.size());
        };
        conditions.mayContinue = [&] { return total <= expectedByteCount; };
        if (!copyDescriptorContents(in, out.get(), conditions)) return nullptr;
        if (total != expectedByteCount || hexDigest(hasher.finish()) != expectedSHA256) return nullptr;
        if (::fsync(out.get()) != 0) return nullptr;
        return copy;
    }
    const std::string& path() const { return path_; }
    // Removes the copy now (before a reply, so that nothing of it outlasts the request).
    void discard() {
        if (folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }

private:
    std::string folder_;
    std::string path_;
};

// Whether the opened package lies in one of the requesting user's private temporary folders: the
// folder template filled in for that user, resolved, must be a folder (not a link) owned by the
// user that nobody else may enter, and the package's real location must lie below it.
bool isInPrivateFolderOf(const std::string& location, uid_t uid, const std::vector<std::string>& templates) {
    const auto home = homeFolderOf(uid);
    for (const std::string& pattern : templates) {
        std::string folder;
        bool usable = true;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'u') {
                folder += std::to_string(uid);
                ++i;
            } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'h') {
                if (!home) usable = false;
                else folder += *home;
                ++i;
            } else {
                folder += pattern[i];
            }
        }
        if (!usable || folder.empty() || folder.front() != '/') continue;
        char* real = ::realpath(folder.c_str(), nullptr);
        if (real == nullptr) continue;
        const std::string resolvedFolder = real;
        std::free(real);
        struct stat info {};
        if (::lstat(resolvedFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
            (info.st_mode & 077) != 0)
            continue;
        const std::string prefix = resolvedFolder == "/" ? resolvedFolder : resolvedFolder + "/";
        if (location.size() > prefix.size() && location.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

void Wardkeep::installVerifiedPackage(std::string packagePath, std::string expectedSHA256, std::int64_t expectedByteCount,
                                      std::string expectedTeamIdentifier, CommandReply reply) {
    auto self = shared_from_this();
    auto work = [self, packagePath, expectedSHA256, expectedByteCount, expectedTeamIdentifier, reply] {
        self->beginVerifiedPackageInstall(packagePath, expectedSHA256, expectedByteCount, expectedTeamIdentifier, reply);
    };
    try {
        commandThreads_.spawn(work);
    } catch (const std::system_error&) {
        work();  // no worker to hand it to: done on the connection's own thread
    }
}

bool Wardkeep::isAcceptedPackageSignature(const std::string& output, const std::string& expectedTeamIdentifier) {
    for (const char* required : {"Status: signed by a developer certificate issued by Apple for distribution",
                                 "Signed with a trusted timestamp on:", "Notarization: trusted by the Apple notary service"})
        if (output.find(required) == std::string::npos) return false;
    // A line "1. Developer ID Installer: <name> (<team>)": the leaf of the printed chain.
    const std::string prefix = "1. Developer ID Installer: ";
    const std::string suffix = " (" + expectedTeamIdentifier + ")";
    std::size_t start = 0;
    while (start <= output.size()) {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        std::string_view line(output.data() + start, end - start);
        while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
        while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
        if (line.size() > prefix.size() + suffix.size() && line.starts_with(prefix) && line.ends_with(suffix)) return true;
        start = end + 1;
    }
    return false;
}

void Wardkeep::beginVerifiedPackageInstall(const std::string& packagePath, const std::string& expectedSHA256,
                                           std::int64_t expectedByteCount, const std::string& expectedTeamIdentifier,
                                           CommandReply reply) {
    auto fail = [](const CommandReply& to, std::string_view text) {
        to(kVerifiedPackageAuthenticationRejectedStatus, "", std::string(text));
    };
    if (expectedByteCount <= 0 || expectedSHA256.size() != 64 || !consistsOf(expectedSHA256, "0123456789abcdef") ||
        packagePath.empty() || packagePath.front() != '/')
        return fail(reply, kPackageRejected);
    if (expectedTeamIdentifier.size() != 10 || !consistsOf(expectedTeamIdentifier, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"))
        return fail(reply, kPackageRejected);
    // Opened once, with the client's rights (nothing the client cannot read is read for it), and
    // judged where the opened file really lies; the copy is made from that very descriptor.
    FileDescriptor source;
    {
        CallerFileAccess access(gate_.caller());
        if (access.active()) source = FileDescriptor(::open(packagePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    if (!source.valid()) return fail(reply, kPackageRejected);
    const auto location = locationOf(source.get());
    if (!location || !isInPrivateFolderOf(*location, gate_.caller().uid, layout_.packageFolders))
        return fail(reply, kPackageRejected);
    const auto copy = PackageCopy::make(layout_.temporaryDirectory, source.get(),
                                        location->substr(location->rfind('/') + 1), expectedSHA256, expectedByteCount);
    if (!copy) return fail(reply, kPackageRejected);

    // The copy lives until the last step has replied. The three steps share one deadline, the
    // time-out the client waits for: each runs for at most what is left of it (the checks for no
    // longer than any other tool).
    const std::string base = "verified-package-" + asciiLower(Uuid::random().text());
    auto self = shared_from_this();
    const double deadline = clock_.now() + installerProcessTimeout;
    const auto left = [self, deadline](double cap) { return std::clamp(deadline - self->clock_.now(), 0.0, cap); };
    runProcess(base + "-signature", layout_.pkgutilPath, {"--check-signature", copy->path()}, toolEnvironment(),
               left(processTimeout),
               [self, copy, base, expectedTeamIdentifier, reply, fail, left](std::int32_t status, std::string out, std::string err) {
                   if (status != 0 || !isAcceptedPackageSignature(out + "\n" + err, expectedTeamIdentifier)) {
                       copy->discard();
                       return fail(reply, kPackageSignatureFailed);
                   }
                   self->runProcess(
                       base + "-gatekeeper", self->layout_.spctlPath,
                       {"--assess", "--type", "install", "--verbose=4", copy->path()}, toolEnvironment(),
                       left(self->processTimeout),
                       [self, copy, base, reply, fail, left](std::int32_t status, std::string out, std::string err) {
                           if (status != 0 || (out + "\n" + err).find("source=Notarized Developer ID") == std::string::npos) {
                               copy->discard();
                               return fail(reply, kPackageAssessmentFailed);
                           }
                           self->runProcess(base, self->layout_.installerPath, {"-pkg", copy->path(), "-target", "/"},
                                            toolEnvironment(), left(self->installerProcessTimeout),
                                            [copy, reply](std::int32_t status, std::string out, std::string err) {
                                                copy->discard();
                                                reply(status, std::move(out), std::move(err));
                                            });
                       });
               });
}

}  // namespace tandrel
