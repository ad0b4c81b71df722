// platformtools: the macOS command-line tools the update path runs, answering by the name it is
// started under (the build's tool folder links each name to this program), or by its first
// argument when started as "platformtools". Only the command lines the program uses are known:
//
//   ditto -x -k <archive.zip> <folder>   expands the archive with Debian's unzip: folders, files,
//                                        symbolic links and modes as stored, each under the name
//                                        its headers give (Unicode path fields ignored), set-id
//                                        and sticky bits dropped; a device, FIFO or socket fails
//                                        it, and so does a file growing past the size limit the
//                                        environment may give (kExpanderFileSizeLimitVariable)
//   ditto <source> <destination>         copies a file or a folder tree into the destination
//                                        (merged into a folder that is there), through
//                                        descriptors: permission bits kept but never set-id or
//                                        sticky bits, symbolic links copied as links (not
//                                        followed), nothing written through a link at the
//                                        destination, devices, FIFOs and sockets refused; a copy
//                                        out of an attached image gets the owner's write bit
//                                        back, which the image's read-only volume took away.
//                                        Started with a real user other than its effective one
//                                        (as the helper starts it for a client), it reads as the
//                                        real user and writes as the effective one
//   codesign --verify --deep <path>      checks the code signature of a bundle or executable:
//                                        every architecture, nested code and the resource seal,
//                                        strictly (no unsealed file); the chain must be whole but
//                                        is not judged against an anchor
//   hdiutil attach <image> [-readonly] -nobrowse [-noautoopen] [-plist] -mountpoint <folder>
//                                        reads a UDIF disk image with 7-Zip into the empty folder
//                                        (created 0700 when missing): the image is listed first
//                                        and its declared sizes held to the archive limits before
//                                        anything is written, and extraction stops past the limit
//                                        on written bytes (7-Zip's writes, as the kernel counts
//                                        them, never a walk of the tree it writes; the files'
//                                        sizes once at the end); the one file-system volume is read
//                                        with its root at the folder (partition blobs and the
//                                        file system's own files never presented, symbolic links
//                                        kept as the image stores them); every write, set-id and
//                                        sticky bit is removed, the tree marked as an attached
//                                        image, and the attach property list printed with one
//                                        mounted entity per volume (an image of several volumes
//                                        or none is not read); always read-only
//   hdiutil detach <device entry | folder> -force
//                                        removes an attached image's tree (only a marked one) and
//                                        leaves the empty folder
//   xattr -dr <name> <path>              removes the extended attribute "user.<name>" from the
//                                        path and everything below it, walking through
//                                        descriptors; symbolic links are neither followed nor
//                                        changed, and a file system without user attributes
//                                        holds none to remove
//   pkgutil, spctl, installer            flat packages, see Packages.cpp
//   open <application bundle>            starts the bundle's executable detached, see Open.cpp
//
// Exit status 0 on success; 1 when the work failed; 64 for a command line it does not know.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/TreeWalk.h"
#include "platform/CodeSigningStatus.h"
#include "platform/ArchiveExpansion.h"
#include "platform/DiskImageVolume.h"
#include "platform/StaticCode.h"

namespace fs = std::filesystem;

namespace {

constexpr int kUsage = 64;
constexpr const char* kUnzip = "/usr/bin/unzip";
constexpr const char* kSevenZip = "/usr/bin/7zz";

int usage(std::string_view tool) {
    if (tool == "ditto") {
        std::fputs("usage: ditto -x -k <archive> <folder> | ditto <source> <destination>\n", stderr);
    } else if (tool == "codesign") {
        std::fputs("usage: codesign --verify --deep <path>\n", stderr);
    } else if (tool == "hdiutil") {
        std::fputs("usage: hdiutil attach <image> [-readonly] -nobrowse [-noautoopen] [-plist] -mountpoint <folder>\n"
                   "       hdiutil detach <device | folder> -force\n",
                   stderr);
    } else {
        std::fputs("usage: platformtools ditto|hdiutil|xattr|codesign|pkgutil|spctl|installer|open <arguments>\n", stderr);
    }
    return kUsage;
}

int fail(std::string_view tool, const std::string& message) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(tool.size()), tool.data(), message.c_str());
    return 1;
}

// A path operand: never something an option parser could take for an option.
bool isOperand(std::string_view argument) { return !argument.empty() && argument.front() != '-'; }

// Runs a program in this process's group (so that stopping this tool stops it too) and waits.
// Standard output is collected when asked for, else passed through; standard input is /dev/null.
struct ChildResult {
    int status = -1;  // the exit status, or -1 when it did not exit normally
    std::string output;
};
// With `maximumFileBytes`, no file the program writes grows past it: the kernel refuses the write
// and ends the program (SIGXFSZ), and no core file is left.
ChildResult runChild(const std::vector<std::string>& arguments, bool collectOutput,
                     std::optional<std::uint64_t> maximumFileBytes = std::nullopt) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (collectOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        if (input >= 0) ::dup2(input, STDIN_FILENO);
        if (collectOutput) ::dup2(pipeFds[1], STDOUT_FILENO);
        if (maximumFileBytes) {
            const rlimit fileSize{*maximumFileBytes, *maximumFileBytes};
            const rlimit noCore{0, 0};
            if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0) ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ChildResult result;
    if (collectOutput) {
        ::close(pipeFds[1]);
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// ---- ditto ----

// Clears the set-user-id, set-group-id and sticky bits (and `alsoCleared`) at and below the
// folder, links left alone; false when something there is a device, a FIFO or a socket, which
// nothing staged from an archive or an image may hold.
bool clearModeBits(const fs::path& folder, mode_t alsoCleared) {
    const auto clear = [alsoCleared](int at, const char* name, const char* path, const struct stat& status) {
        if (S_ISLNK(status.st_mode)) return true;
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            std::fprintf(stderr, "%s: devices, FIFOs and sockets are not staged\n", path);
            return false;
        }
        const mode_t cleared = status.st_mode & 0777 & ~alsoCleared;
        return cleared == (status.st_mode & 07777) || tandrel::changeModeWithoutFollowing(at, name, cleared, status) == 0;
    };
    // Walked as it is cleared: no list of every path, and no stream held open per level.
    bool cleared = true;
    const int error = tandrel::walkTree(folder, [&](const tandrel::TreeItem& item) {
        cleared = clear(item.folder, item.name, item.path, item.status);
        return cleared ? tandrel::TreeStep::next : tandrel::TreeStep::stop;
    });
    if (error != 0 || !cleared) return false;
    struct stat status {};
    return ::lstat(folder.c_str(), &status) == 0 && clear(AT_FDCWD, folder.c_str(), folder.c_str(), status);
}

// The largest file staging allows the expansion to write (kExpanderFileSizeLimitVariable); none
// when it sets no limit; a text that is no number refuses the expansion.
std::optional<std::optional<std::uint64_t>> expansionFileSizeLimit() {
    const char* text = std::getenv(std::string(tandrel::kExpanderFileSizeLimitVariable).c_str());
    if (text == nullptr) return std::optional<std::uint64_t>{};
    const std::string_view value(text);
    std::uint64_t limit = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), limit);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::optional<std::uint64_t>(limit);
}

int dittoExpand(const std::string& archive, const std::string& destination) {
    const std::optional<std::optional<std::uint64_t>> limit = expansionFileSizeLimit();
    if (!limit) return fail("ditto", "the file size limit is not a number");
    // unzip keeps modes and symbolic links of archives made on Unix and drops setuid and setgid
    // bits without -K; -o replaces without asking (nothing is asked on a closed input); -UU
    // writes each member under the name its headers give, never a name from a Unicode extra
    // field, which the archive's checks do not read. A member whose data decodes past the limit
    // ends it at the limit.
    const ChildResult unzip = runChild({kUnzip, "-qq", "-o", "-UU", archive, "-d", destination}, false, *limit);
    if (unzip.status != 0) return 1;
    // Whatever unzip made of the archive's entry types and modes, nothing expanded is set-id.
    return clearModeBits(destination, 0) ? 0 : 1;
}

// Whether the path lies in a tree the hdiutil stand-in attached (a marker in it or above it).
bool insideAttachedImage(const fs::path& path) {
    std::error_code error;
    for (fs::path folder = fs::absolute(path, error).lexically_normal(); !error; folder = folder.parent_path()) {
        struct stat marker {};
        if (::lstat((folder / std::string(tandrel::kDiskImageVolumeMarker)).c_str(), &marker) == 0 &&
            S_ISREG(marker.st_mode))
            return true;
        if (folder == folder.parent_path()) break;
    }
    return false;
}

// The tool started for another user (its real user is not its effective one, as the helper
// starts it for a client) reads with the real user's rights and writes with its own, so that it
// copies nothing that user could not read. Started normally, both are the same user.
class Identity {
public:
    static void asReader() {
        if (::getuid() == ::geteuid()) return;
        ::setfsgid(::getgid());
        ::setfsuid(::getuid());
    }
    static void asWriter() {
        if (::getuid() == ::geteuid()) return;
        ::setfsuid(::geteuid());
        ::setfsgid(::getegid());
    }
};

// A descriptor this function owns.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int value) : fd(value) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
};

constexpr int kMaximumCopyDepth = 256;

// Opens a folder the command line names: without following a link at its end, except the
// descriptors of /proc/self/fd a caller passes.
int openNamedFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR) || !path.starts_with("/proc/self/fd/")) return fd;
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The mode a copy gets: the permission bits only (never set-user-id, set-group-id or sticky),
// with the owner's write bit back for a copy out of an attached image, whose read-only volume
// took it away.
mode_t copiedMode(mode_t mode, bool giveBackWrite) { return (mode & 0777) | (giveBackWrite ? S_IWUSR : 0); }

// A copy written as root (the privileged helper's staging) leaves its file system room to spare:
// root ignores the blocks kept back for it and every quota. Holes stay holes either way.
tandrel::CopyConditions rootCopyConditions() {
    tandrel::CopyConditions conditions;
    conditions.keepFreeSpace = ::geteuid() == 0;
    return conditions;
}

struct CopyContext {
    dev_t skipDevice = 0;  // the destination folder: never copied into itself
    ino_t skipInode = 0;
    bool giveBackWrite = false;
    std::string problems;
};

bool copyFile(int sourceFolder, int destinationFolder, const std::string& name, const struct stat& info, CopyContext& context) {
    Identity::asReader();
    const OwnedFd in(::openat(sourceFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    Identity::asWriter();
    struct stat opened {};
    if (in.fd < 0 || ::fstat(in.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != info.st_ino) return false;
    // Whatever stood at the name goes first: nothing is written through it.
    if (::unlinkat(destinationFolder, name.c_str(), 0) != 0 && errno != ENOENT) return false;
    const OwnedFd out(::openat(destinationFolder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0 || !tandrel::copyDescriptorContents(in.fd, out.fd, rootCopyConditions())) return false;
    const timespec times[2] = {opened.st_atim, opened.st_mtim};
    ::futimens(out.fd, times);
    return ::fchmod(out.fd, copiedMode(opened.st_mode, context.giveBackWrite)) == 0;
}

bool copyInto(int source, int destination, const std::string& where, CopyContext& context, int depth) {
    if (depth > kMaximumCopyDepth) {
        context.problems += "ditto: " + where + ": too deep\n";
        return false;
    }
    Identity::asReader();
    const int listing = ::openat(source, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    std::vector<std::string> names;
    if (entries != nullptr) {
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(entries);
    } else if (listing >= 0) {
        ::close(listing);
    }
    Identity::asWriter();
    if (entries == nullptr) {
        context.problems += "ditto: " + where + ": " + std::strerror(errno) + "\n";
        return false;
    }
    bool ok = true;
    for (const std::string& name : names) {
        const std::string path = where + "/" + name;
        struct stat info {};
        Identity::asReader();
        const bool found = ::fstatat(source, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        Identity::asWriter();
        if (!found) {
            context.problems += "ditto: " + path + ": " + std::strerror(errno) + "\n";
            ok = false;
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            std::string target(PATH_MAX, '\0');
            Identity::asReader();
            const ssize_t length = ::readlinkat(source, name.c_str(), target.data(), target.size());
            Identity::asWriter();
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
                context.problems += "ditto: " + path + ": the link cannot be read\n";
                ok = false;
                continue;
            }
            target.resize(static_cast<std::size_t>(length));
            ::unlinkat(destination, name.c_str(), 0);
            if (::symlinkat(target.c_str(), destination, name.c_str()) != 0) {
                context.problems += "ditto: " + path + ": " + std::strerror(errno) + "\n";
                ok = false;
            }
        } else if (S_ISDIR(info.st_mode)) {
            if (info.st_dev == context.skipDevice && info.st_ino == context.skipInode) continue;
            Identity::asReader();
            const OwnedFd child(::openat(source, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Identity::asWriter();
            if (child.fd < 0 || (::mkdirat(destination, name.c_str(), 0700) != 0 && errno != EEXIST)) {
                context.problems += "ditto: " + path + ": " + std::strerror(errno) + "\n";
                ok = false;
                continue;
            }
            const OwnedFd made(::openat(destination, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.fd < 0) {
                context.problems += "ditto: " + path + ": " + std::strerror(errno) + "\n";
                ok = false;
                continue;
            }
            ok = copyInto(child.fd, made.fd, path, context, depth + 1) && ok;
            if (::fchmod(made.fd, copiedMode(info.st_mode, context.giveBackWrite)) != 0) ok = false;
        } else if (S_ISREG(info.st_mode)) {
            if (!copyFile(source, destination, name, info, context)) {
                context.problems += "ditto: " + path + ": " + std::strerror(errno) + "\n";
                ok = false;
            }
        } else {
            context.problems += "ditto: " + path + ": devices, FIFOs and sockets are not copied\n";
            ok = false;
        }
    }
    return ok;
}

// Copies through descriptors: no link is followed below the named source, nothing is written
// through a link at the destination, and no set-id or sticky bit is copied.
int dittoCopy(const std::string& source, const std::string& destination) {
    Identity::asReader();
    const int opened = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Identity::asWriter();
    if (opened < 0) return fail("ditto", source + ": " + std::strerror(errno));
    const OwnedFd in(opened);
    struct stat info {};
    if (::fstat(in.fd, &info) != 0) return fail("ditto", source + ": " + std::strerror(errno));
    CopyContext context;
    std::error_code ignored;
    // A descriptor the caller passed is judged where it really is.
    const fs::path named = source.starts_with("/proc/self/fd/") ? fs::read_symlink(source, ignored) : fs::path(source);
    context.giveBackWrite = insideAttachedImage(named);
    if (S_ISREG(info.st_mode)) {
        const fs::path target(destination);
        const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
        const OwnedFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.fd < 0) return fail("ditto", destination + ": " + std::strerror(errno));
        // Whatever stood at the name goes first: nothing is written through it.
        if (::unlinkat(folder.fd, target.filename().c_str(), 0) != 0 && errno != ENOENT)
            return fail("ditto", destination + ": " + std::strerror(errno));
        const OwnedFd out(
            ::openat(folder.fd, target.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.fd < 0 || !tandrel::copyDescriptorContents(in.fd, out.fd, rootCopyConditions()) || ::fchmod(out.fd, copiedMode(info.st_mode, context.giveBackWrite)) != 0)
            return fail("ditto", destination + ": " + std::strerror(errno));
        return 0;
    }
    if (!S_ISDIR(info.st_mode)) return fail("ditto", source + ": devices, FIFOs and sockets are not copied");
    int made = openNamedFolder(destination);
    if (made < 0 && errno == ENOENT) {
        if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) return fail("ditto", destination + ": " + std::strerror(errno));
        made = openNamedFolder(destination);
    }
    const OwnedFd out(made);
    if (out.fd < 0) return fail("ditto", destination + ": " + std::strerror(errno));
    struct stat folder {};
    if (::fstat(out.fd, &folder) != 0) return fail("ditto", destination + ": " + std::strerror(errno));
    context.skipDevice = folder.st_dev;
    context.skipInode = folder.st_ino;
    const bool copied = copyInto(in.fd, out.fd, source, context, 0);
    std::fputs(context.problems.c_str(), stderr);
    if (::fchmod(out.fd, copiedMode(info.st_mode, context.giveBackWrite)) != 0 || !copied) return 1;
    return 0;
}

int ditto(const std::vector<std::string>& arguments) {
    if (arguments.size() == 4 && arguments[0] == "-x" && arguments[1] == "-k" && isOperand(arguments[2]) &&
        isOperand(arguments[3])) {
        return dittoExpand(arguments[2], arguments[3]);
    }
    if (arguments.size() == 2 && isOperand(arguments[0]) && isOperand(arguments[1])) {
        return dittoCopy(arguments[0], arguments[1]);
    }
    return usage("ditto");
}

// ---- codesign ----
int codesign(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3 || arguments[0] != "--verify" || arguments[1] != "--deep" || !isOperand(arguments[2]))
        return usage("codesign");
    const auto code = tandrel::StaticCode::createWithPath(arguments[2]);
    if (!code) return fail("codesign", arguments[2] + ": code object is not signed at all (" + std::to_string(code.error()) + ")");
    const std::int32_t status =
        code->checkValidity(tandrel::codeSigningFlag::kCheckAllArchitectures | tandrel::codeSigningFlag::kCheckNestedCode |
                            tandrel::codeSigningFlag::kStrictValidate);
    if (status != tandrel::codeSigningStatus::kOk)
        return fail("codesign", arguments[2] + ": invalid signature (" + std::to_string(status) + ")");
    return 0;
}

}  // namespace

int hdiutil(const std::vector<std::string>& arguments);
namespace tandrel::platformtools {
int xattr(const std::vector<std::string>& arguments);
int pkgutil(const std::vector<std::string>& arguments, const fs::path& invokedAs);
int open(const std::vector<std::string>& arguments);
int spctl(const std::vector<std::string>& arguments, const fs::path& invokedAs);
int installer(const std::vector<std::string>& arguments, const fs::path& invokedAs);
}  // namespace tandrel::platformtools

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string tool = fs::path(argc > 0 ? argv[0] : "").filename().string();
    if (tool == "platformtools") {
        if (arguments.empty()) return usage(tool);
        tool = arguments.front();
        arguments.erase(arguments.begin());
    }
    if (tool == "ditto") return ditto(arguments);
    if (tool == "hdiutil") return hdiutil(arguments);
    if (tool == "xattr") return tandrel::platformtools::xattr(arguments);
    if (tool == "codesign") return codesign(arguments);
    const fs::path invokedAs = argc > 0 ? argv[0] : "";
    if (tool == "pkgutil") return tandrel::platformtools::pkgutil(arguments, invokedAs);
    if (tool == "spctl") return tandrel::platformtools::spctl(arguments, invokedAs);
    if (tool == "installer") return tandrel::platformtools::installer(arguments, invokedAs);
    if (tool == "open") return tandrel::platformtools::open(arguments);
    return usage(tool);
}

// ---- hdiutil ----

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// The limits an image is held to, the same as for a ZIP archive: the declared sizes of the image's
// partitions and of the volume's files, before anything is written, and the bytes really written.
// TANDREL_HDIUTIL_WRITE_LIMIT may lower (never raise) the limit on written bytes.
constexpr std::uint64_t kMaximumEntryCount = 100'000;
constexpr std::uint64_t kMaximumEntryBytes = 8ULL * 1024 * 1024 * 1024;
constexpr std::uint64_t kMaximumExpandedBytes = 16ULL * 1024 * 1024 * 1024;
constexpr double kMaximumExpansionRatio = 200.0;
constexpr std::uint64_t kExpansionRatioMinimumBytes = 100ULL * 1024 * 1024;
// What the attach may write beyond the files the volume declares: the marker, 7-Zip's messages.
constexpr std::uint64_t kWrittenBeyondDeclaredBytes = 1024 * 1024;

std::string xmlEscaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

bool isEmptyFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error)) && fs::is_empty(path, error) && !error;
}

// 7-Zip's technical listing: the blocks of the archives it opened (outermost first, after each
// "--"), then one block per entry (after "----------", separated by blank lines). Of an entry only
// the fields read here are kept: an image may list as many entries as the limits allow.
struct SevenZipListing {
    using Block = std::vector<std::pair<std::string, std::string>>;
    std::vector<Block> archives;
    std::vector<Block> entries;

    static std::string value(const Block& block, std::string_view key) {
        for (const auto& [name, text] : block)
            if (name == key) return text;
        return {};
    }

    static SevenZipListing parse(const std::string& text) {
        SevenZipListing listing;
        bool inEntries = false;
        bool blockOpen = false;
        std::size_t at = 0;
        while (at < text.size()) {
            const auto end = text.find('\n', at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            if (line == "----------") {
                inEntries = true;
                blockOpen = false;
                continue;
            }
            if (!inEntries && line == "--") {
                listing.archives.emplace_back();
                continue;
            }
            if (inEntries && line.empty()) {
                blockOpen = false;
                continue;
            }
            const auto equals = line.find(" = ");
            if (equals == std::string::npos) continue;
            if (!inEntries) {
                if (!listing.archives.empty()) listing.archives.back().emplace_back(line.substr(0, equals), line.substr(equals + 3));
                continue;
            }
            if (!blockOpen) {
                listing.entries.emplace_back();
                blockOpen = true;
            }
            const std::string_view key = std::string_view(line).substr(0, equals);
            if (key == "Path" || key == "Size" || key == "Mode" || key == "Symbolic Link" || key == "Comment")
                listing.entries.back().emplace_back(key, line.substr(equals + 3));
        }
        return listing;
    }
};

std::uint64_t sizeOf(const SevenZipListing::Block& entry) {
    const std::string text = SevenZipListing::value(entry, "Size");
    std::uint64_t size = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), size);
    return result.ec == std::errc() ? size : 0;
}

// Why the declared entries break a limit, or nothing. The ratio to the image's size is tested
// for files only: partitions that are not read cost nothing, and a volume's free space compresses
// to almost nothing in any image.
std::optional<std::string> overLimits(const std::vector<SevenZipListing::Block>& entries,
                                      std::optional<std::uint64_t> imageBytes) {
    if (entries.size() > kMaximumEntryCount) return "entry count";
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        const std::uint64_t size = sizeOf(entry);
        if (size > kMaximumEntryBytes) return "single member size";
        if (size > kMaximumExpandedBytes - total) return "expanded size";
        total += size;
    }
    if (imageBytes && total >= kExpansionRatioMinimumBytes &&
        static_cast<double>(total) / static_cast<double>(std::max<std::uint64_t>(*imageBytes, 1)) > kMaximumExpansionRatio)
        return "expansion ratio";
    return std::nullopt;
}

// Whether a partition (named as the image's partition map names it, "Name (Type : n)") holds a
// file system: maps, drivers, free space and boot blocks are never presented.
bool isFileSystemPartition(const std::string& name) {
    for (const char* type : {"Apple_HFS", "Apple_HFSX", "Apple_APFS", "Apple_UFS", "Apple_ISO", "ISO9660", "DOS_FAT",
                             "Windows_FAT", "Windows_NTFS", "Microsoft Basic Data", "Linux"})
        if (name.find(type) != std::string::npos) return true;
    return false;
}

// What the file system keeps for itself at a volume's root, which the platform never shows:
// HFS+ private folders and journal, and the system files and synthetic folders 7-Zip lists for
// FAT and NTFS volumes.
bool isFileSystemInternal(const std::string& name, const std::string& type) {
    static const std::set<std::string> hfs = {"[HFS+ Private Data]", ".HFS+ Private Directory Data\r", ".journal",
                                              ".journal_info_block", std::string("\0\0\0\0HFS+ Private Data", 21)};
    if (hfs.contains(name)) return true;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') return true;  // [SYSTEM], [DELETED], ...
    return type == "NTFS" && name.starts_with('$');
}

// The symbolic links of the volume with their stored text (7-Zip rewrites absolute link texts
// when it extracts them; the stored text is what the image says).
std::vector<std::pair<std::string, std::string>> storedLinks(const SevenZipListing& listing) {
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& entry : listing.entries) {
        const std::string target = SevenZipListing::value(entry, "Symbolic Link");
        if (SevenZipListing::value(entry, "Mode").starts_with("l") && !target.empty())
            links.emplace_back(SevenZipListing::value(entry, "Path"), target);
    }
    return links;
}

// Why an entry of the volume may not be presented, or nothing: a device, FIFO or socket (which
// extraction would turn into an empty file), or a link whose relative text climbs out of the volume
// (which 7-Zip declines to write). Absolute link texts are judged after extraction, where the
// drag-install link to /Applications is told apart.
std::optional<std::string> refusedEntry(const std::vector<SevenZipListing::Block>& entries, const std::string& type) {
    // HFS+ and APFS volumes are listed inside one folder of the volume's name: the volume's root.
    std::size_t floor = 0;
    if (type == "HFS" || type == "APFS") {
        std::optional<std::string> top;
        bool one = true;
        for (const auto& entry : entries) {
            const std::string path = SevenZipListing::value(entry, "Path");
            const std::string first = path.substr(0, path.find('/'));
            if (top && *top != first) one = false;
            top = first;
        }
        if (one && top) floor = 1;
    }
    for (const auto& entry : entries) {
        const std::string path = SevenZipListing::value(entry, "Path");
        const std::string mode = SevenZipListing::value(entry, "Mode");
        if (!mode.empty() && std::string_view("pcbs").find(mode.front()) != std::string_view::npos)
            return "the image holds a device, FIFO or socket: " + path;
        const std::string target = SevenZipListing::value(entry, "Symbolic Link");
        if (!mode.starts_with("l") || target.empty() || target.front() == '/') continue;
        std::size_t depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
        for (const auto& piece : fs::path(target)) {
            if (piece == "..") {
                if (depth <= floor) return "symbolic link escape: " + path;
                --depth;
            } else if (!piece.empty() && piece != ".") {
                ++depth;
            }
        }
    }
    return std::nullopt;
}

// A relative path of plain names below the folder, with no link on the way to it.
bool isPlainPathBelow(const fs::path& folder, const std::string& relative) {
    const fs::path path(relative);
    if (path.empty() || path.is_absolute()) return false;
    fs::path walked = folder;
    for (const auto& piece : path) {
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (walked != folder) {
            std::error_code error;
            if (!fs::is_directory(fs::symlink_status(walked, error))) return false;
        }
        walked /= piece;
    }
    return true;
}

// The bytes of every file below the folder, as their sizes say.
std::uint64_t writtenBytes(const fs::path& folder) {
    std::uint64_t total = 0;
    tandrel::walkTree(folder, [&](const tandrel::TreeItem& item) {
        if (S_ISREG(item.status.st_mode)) total += static_cast<std::uint64_t>(item.status.st_size);
        return tandrel::TreeStep::next;
    });
    return total;
}

// The bytes the process has written so far, as the kernel counts them (every write it made,
// wherever to): what 7-Zip has expanded, read without looking at the tree it writes. Nothing
// when the counters cannot be read.
std::optional<std::uint64_t> bytesWrittenBy(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/io";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[1024];
    const ssize_t count = ::read(fd, text, sizeof text);
    ::close(fd);
    if (count <= 0) return std::nullopt;
    const std::string_view counters(text, static_cast<std::size_t>(count));
    constexpr std::string_view key = "wchar: ";
    const auto at = counters.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* start = counters.data() + at + key.size();
    if (std::from_chars(start, counters.data() + counters.size(), value).ec != std::errc()) return std::nullopt;
    return value;
}

std::uint64_t writeLimit() {
    const char* text = std::getenv("TANDREL_HDIUTIL_WRITE_LIMIT");
    std::uint64_t lowered = kMaximumExpandedBytes;
    if (text != nullptr) {
        const std::string_view value(text);
        std::from_chars(value.data(), value.data() + value.size(), lowered);
    }
    return std::min(lowered, kMaximumExpandedBytes);
}

// Extracts the image's one volume into `folder`, no file larger than `largestFile` (the kernel
// refuses the write past it and ends 7-Zip) and the whole stopped as soon as 7-Zip has written
// more than `limit` bytes (counted by the kernel as it writes; where that count cannot be read, by
// the sizes of the files written so far); false when 7-Zip failed or was stopped. The files' own
// sizes are held to the limit once, when the volume is sealed.
bool extractVolume(const std::string& image, const fs::path& folder, std::uint64_t limit, std::uint64_t largestFile) {
    const std::vector<std::string> arguments = {kSevenZip, "x", "-snl", "-y", "-bd", "-bso0", "-bsp0",
                                                "-o" + folder.string(), "--", image};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int input = ::open("/dev/null", O_RDWR);
        if (input >= 0) {
            ::dup2(input, STDIN_FILENO);
            ::dup2(input, STDOUT_FILENO);
        }
        const rlimit fileSize{largestFile, largestFile};
        const rlimit noCore{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0 || ::setrlimit(RLIMIT_CORE, &noCore) != 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        const std::optional<std::uint64_t> written = bytesWrittenBy(pid);
        if ((written ? *written : writtenBytes(folder)) > limit) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::fputs("hdiutil: attach failed - the image exceeds the size limits (actual expanded size)\n", stderr);
            return false;
        }
        ::usleep(50'000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves the volume's root (the one folder 7-Zip put its files in, for file systems that carry a
// volume name) to the mount point, leaving the file system's own files behind.
bool presentVolumeRoot(const fs::path& scratch, const fs::path& mountPoint, const std::string& type) {
    std::error_code error;
    fs::path root = scratch;
    std::vector<fs::path> top;
    for (const auto& entry : fs::directory_iterator(scratch, error)) top.push_back(entry.path());
    if (error) return false;
    if ((type == "HFS" || type == "APFS") && top.size() == 1 && fs::is_directory(fs::symlink_status(top.front(), error)))
        root = top.front();
    for (const auto& entry : fs::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (isFileSystemInternal(name, type) || name == std::string(tandrel::kDiskImageVolumeMarker)) continue;
        if (::rename(entry.path().c_str(), (mountPoint / name).c_str()) != 0) return false;
    }
    if (error) return false;
    fs::remove_all(scratch, error);
    return !error;
}

// The presented volume, made read-only in one walk: every write bit off (set-id and sticky bits
// too; a folder's once everything in it is done), links left alone but for those 7-Zip wrote with
// an absolute text below `scratch`, the folder it extracted to, which get back the text the image
// stores. Refused on the way: a device, FIFO or socket, and files whose sizes together pass
// `limit`.
bool sealVolume(const fs::path& folder, const fs::path& scratch, std::uint64_t limit) {
    const std::string prefix = scratch.string() + "/";
    const auto clearWriteBits = [](int at, const char* name, const struct stat& status) {
        const mode_t cleared = status.st_mode & 0777 & ~kWriteBits;
        return cleared == (status.st_mode & 07777) || tandrel::changeModeWithoutFollowing(at, name, cleared, status) == 0;
    };
    const auto restoreLink = [&](const tandrel::TreeItem& item) {
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(item.folder, item.name, text, sizeof text);
        if (length < 0 || static_cast<std::size_t>(length) == sizeof text) return false;
        const std::string_view target(text, static_cast<std::size_t>(length));
        if (!target.starts_with(prefix)) return true;
        const std::string stored = "/" + std::string(target.substr(prefix.size()));
        return ::unlinkat(item.folder, item.name, 0) == 0 && ::symlinkat(stored.c_str(), item.folder, item.name) == 0;
    };
    std::uint64_t total = 0;
    bool sealed = true;
    const auto visit = [&](const tandrel::TreeItem& item) {
        const mode_t mode = item.status.st_mode;
        if (S_ISLNK(mode)) {
            sealed = restoreLink(item);
        } else if (S_ISREG(mode)) {
            total += static_cast<std::uint64_t>(item.status.st_size);
            if (total > limit) {
                std::fputs("hdiutil: attach failed - the image exceeds the size limits (actual expanded size)\n", stderr);
                sealed = false;
            } else {
                sealed = clearWriteBits(item.folder, item.name, item.status);
            }
        } else if (!S_ISDIR(mode)) {
            std::fprintf(stderr, "hdiutil: attach failed - the image holds a device, FIFO or socket: %s\n", item.path);
            sealed = false;
        }
        return sealed ? tandrel::TreeStep::next : tandrel::TreeStep::stop;
    };
    const auto leave = [&](const tandrel::TreeItem& item) {
        sealed = clearWriteBits(item.folder, item.name, item.status);
        return sealed ? tandrel::TreeStep::next : tandrel::TreeStep::stop;
    };
    const int error = tandrel::walkTree(folder, visit, leave);
    if (error != 0 || !sealed) return false;
    struct stat status {};
    return ::lstat(folder.c_str(), &status) == 0 && clearWriteBits(AT_FDCWD, folder.c_str(), status);
}

// Empties the folder again: its own write bit back (never through a link), then each thing in
// it removed as a tree, which gives its folders their owner's rights on the way.
bool emptyFolder(const fs::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        tandrel::changeModeWithoutFollowing(AT_FDCWD, folder.c_str(), 0700, status) != 0)
        return false;
    std::error_code error;
    bool removed = true;
    for (const auto& entry : fs::directory_iterator(folder, error))
        removed = tandrel::removeTree(entry.path()) == 0 && removed;
    return removed && !error && fs::is_empty(folder, error);
}

// One device entity of the attach answer.
struct Entity {
    std::string device;
    std::string contentHint;
    std::optional<std::string> mountPoint;
};

void printEntities(const std::vector<Entity>& entities) {
    std::printf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>system-entities</key>\n\t<array>\n");
    for (const Entity& entity : entities) {
        std::printf("\t\t<dict>\n\t\t\t<key>content-hint</key>\n\t\t\t<string>%s</string>\n"
                    "\t\t\t<key>dev-entry</key>\n\t\t\t<string>%s</string>\n",
                    xmlEscaped(entity.contentHint).c_str(), xmlEscaped(entity.device).c_str());
        if (entity.mountPoint)
            std::printf("\t\t\t<key>mount-point</key>\n\t\t\t<string>%s</string>\n", xmlEscaped(*entity.mountPoint).c_str());
        std::printf("\t\t\t<key>potentially-mountable</key>\n\t\t\t<%s/>\n\t\t</dict>\n",
                    entity.mountPoint ? "true" : "false");
    }
    std::printf("\t</array>\n</dict>\n</plist>\n");
}

// The partition's type as the map names it: "Apple_HFS" of "disk image (Apple_HFS : 2)".
std::string partitionType(const std::string& name) {
    const auto open = name.rfind('(');
    const auto colon = name.rfind(" : ");
    if (open == std::string::npos || colon == std::string::npos || colon < open) return name;
    return name.substr(open + 1, colon - open - 1);
}

int attach(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || !isOperand(arguments[1])) return usage("hdiutil");
    const std::string image = arguments[1];
    std::optional<std::string> mountPoint;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "-mountpoint" && i + 1 < arguments.size() && isOperand(arguments[i + 1])) {
            mountPoint = arguments[++i];
        } else if (option != "-readonly" && option != "-nobrowse" && option != "-noautoopen" && option != "-plist") {
            return usage("hdiutil");  // an image is always attached read-only
        }
    }
    if (!mountPoint) return usage("hdiutil");
    // The answer to a licence agreement comes on standard input; there is none to accept here.
    char discard[256];
    while (::read(STDIN_FILENO, discard, sizeof discard) > 0) {
    }

    const fs::path folder = fs::absolute(*mountPoint).lexically_normal();
    // A missing mount point is made here, for this image only (never an existing one in its place).
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("hdiutil", "attach failed - the mount point could not be created");
    if (!isEmptyFolder(folder)) return fail("hdiutil", "attach failed - the mount point is not an empty folder");
    struct stat imageStatus {};
    if (::stat(image.c_str(), &imageStatus) != 0 || !S_ISREG(imageStatus.st_mode))
        return fail("hdiutil", "attach failed - image not recognized");
    const auto imageBytes = static_cast<std::uint64_t>(imageStatus.st_size);

    // Only a UDIF image is attached. Its partitions, as declared, are held to the limits first.
    const ChildResult partitionListing = runChild({kSevenZip, "l", "-slt", "-tDmg", "--", image}, true);
    const SevenZipListing partitions = SevenZipListing::parse(partitionListing.output);
    if (partitionListing.status != 0 || partitions.archives.empty() ||
        SevenZipListing::value(partitions.archives.front(), "Type") != "Dmg")
        return fail("hdiutil", "attach failed - image not recognized");
    if (const auto reason = overLimits(partitions.entries, std::nullopt))
        return fail("hdiutil", "attach failed - the image exceeds the size limits (" + *reason + ")");

    const fs::path marker = folder / std::string(tandrel::kDiskImageVolumeMarker);
    const std::string device = marker.string();
    std::vector<Entity> entities = {{device, "Apple_partition_scheme", std::nullopt}};
    std::size_t volumes = 0;
    for (std::size_t i = 0; i < partitions.entries.size(); ++i) {
        const std::string name = SevenZipListing::value(partitions.entries[i], "Comment");
        Entity entity{device + "s" + std::to_string(i + 1), partitionType(name), std::nullopt};
        if (isFileSystemPartition(name)) ++volumes;
        entities.push_back(std::move(entity));
    }

    // One volume: 7-Zip opens it inside the image, and its files are held to the limits too.
    std::optional<SevenZipListing> files;
    std::string type;
    if (volumes == 1) {
        const ChildResult listing = runChild({kSevenZip, "l", "-slt", "--", image}, true);
        SevenZipListing parsed = SevenZipListing::parse(listing.output);
        if (listing.status == 0 && parsed.archives.size() >= 2) {
            type = SevenZipListing::value(parsed.archives.back(), "Type");
            if (const auto reason = overLimits(parsed.entries, imageBytes))
                return fail("hdiutil", "attach failed - the image exceeds the size limits (" + *reason + ")");
            if (const auto reason = refusedEntry(parsed.entries, type)) return fail("hdiutil", "attach failed - " + *reason);
            files = std::move(parsed);
        }
    }

    bool ok = true;
    const fs::path scratch = folder / ".tandrel-volume";
    // What 7-Zip writes costs what the volume declares: no file larger than its largest file, and
    // the whole no more than its files together (with room for the marker and what else 7-Zip
    // writes, its messages), however the image's data decodes.
    std::uint64_t limit = writeLimit();
    if (files) {
        std::uint64_t largest = 0;
        std::uint64_t total = 0;
        for (const auto& entry : files->entries) {
            largest = std::max(largest, sizeOf(entry));
            total += sizeOf(entry);  // within the limits: overLimits held the sum
        }
        limit = std::min(limit, total + kWrittenBeyondDeclaredBytes);
        ok = ::mkdir(scratch.c_str(), 0700) == 0 && extractVolume(image, scratch, limit, largest);
        for (const auto& [relative, target] : storedLinks(*files)) {
            if (!ok) break;
            if (!isPlainPathBelow(scratch, relative)) continue;
            const fs::path link = scratch / relative;
            std::error_code error;
            if (!fs::is_symlink(fs::symlink_status(link, error))) continue;
            ok = ::unlink(link.c_str()) == 0 && ::symlink(target.c_str(), link.c_str()) == 0;
        }
        ok = ok && presentVolumeRoot(scratch, folder, type);
    }
    if (ok) {
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
        ok = fd >= 0 && ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
        if (fd >= 0) ::close(fd);
    }
    ok = ok && sealVolume(folder, scratch, limit);
    if (!ok) {
        emptyFolder(folder);
        return fail("hdiutil", "attach failed - the image could not be read");
    }
    // One mounted entity per volume, as the platform answers: the one volume read at the mount
    // point; with several, the others mounted elsewhere (nothing of them is read here); with none,
    // no mounted entity at all. The marker stands for the device: detaching it removes the tree.
    std::size_t volume = 0;
    for (std::size_t i = 1; i < entities.size(); ++i) {
        if (!isFileSystemPartition(SevenZipListing::value(partitions.entries[i - 1], "Comment"))) continue;
        if (volumes == 1 && !files) continue;  // a file system 7-Zip cannot read is not mounted
        entities[i].mountPoint = volume == 0 ? folder.string() : folder.string() + " " + std::to_string(volume);
        ++volume;
    }
    printEntities(entities);
    return 0;
}

int detach(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || !isOperand(arguments[1])) return usage("hdiutil");
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        if (arguments[i] != "-force") return usage("hdiutil");
    }
    fs::path folder = fs::absolute(arguments[1]).lexically_normal();
    // A device entry is the marker, or the marker and a partition number.
    const std::string name = folder.filename().string();
    const std::string markerName(tandrel::kDiskImageVolumeMarker);
    if (name == markerName ||
        (name.starts_with(markerName + "s") && name.size() > markerName.size() + 1 &&
         name.find_first_not_of("0123456789", markerName.size() + 1) == std::string::npos))
        folder = folder.parent_path();
    const fs::path markerPath = folder / markerName;
    struct stat status {};
    struct stat marker {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        ::lstat(markerPath.c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
        return fail("hdiutil", "detach failed - no attached image at " + folder.string());
    }
    if (!emptyFolder(folder)) return fail("hdiutil", "detach failed - " + folder.string() + " could not be emptied");
    return 0;
}

}  // namespace

int hdiutil(const std::vector<std::string>& arguments) {
    if (!arguments.empty() && arguments.front() == "attach") return attach(arguments);
    if (!arguments.empty() && arguments.front() == "detach") return detach(arguments);
    return usage("hdiutil");
}
