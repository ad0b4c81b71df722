// The runner of the filesystem tool family: it takes only what the gate (WardkeepPolicy)
// admitted. mas runs as the administrator who asks, as brew does (WardkeepHomebrew).

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/Clock.h"
#include "base/FileDescriptor.h"

#include "DaemonLog.h"
#include "ThreadSet.h"
#include "Wardkeep.h"
#include "WardkeepFiles.h"

namespace tandrel {

namespace {

constexpr std::string_view kFallbackSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

const char* toolName(FilesystemTool tool) {
    switch (tool) {
        case FilesystemTool::chmod: return "chmod";
        case FilesystemTool::chown: return "chown";
        case FilesystemTool::mkdir: return "mkdir";
        case FilesystemTool::rmdir: return "rmdir";
        case FilesystemTool::rm: return "rm";
        case FilesystemTool::mv: return "mv";
        case FilesystemTool::cp: return "cp";
        case FilesystemTool::touch: return "touch";
    }
    return "tool";
}

// What a refusal of a file with other hard links says.
constexpr std::string_view kOtherLinks = "has other hard links and belongs to another user";

// Changes the mode or the owner of one object the walk opened (O_PATH, never a link). A regular
// file with more than one link may be another name of a file anywhere on the file system (such
// as /etc/shadow): unless it is the caller's own, it is refused (EMLINK) whatever
// fs.protected_hardlinks says.
bool changeOne(const AllowedCommand& command, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) return true;
    if (S_ISREG(info.st_mode) && info.st_nlink > 1 && info.st_uid != command.caller().uid) {
        errno = EMLINK;
        return false;
    }
    if (command.tool() == FilesystemTool::chmod) {
        // chmod of an O_PATH descriptor goes through its /proc name, which is that very object.
        return ::chmod(descriptorPath(fd).c_str(), command.mode()) == 0;
    }
    return ::fchownat(fd, "", command.owner(), command.group(), AT_EMPTY_PATH) == 0;
}

// One filesystem operation on the opened operands; the problems in the tool's words, each naming
// the path as the caller wrote it. A copy keeps to `copying` (free space, time limit).
bool performFilesystemCommand(AllowedCommand& command, const CopyConditions& copying, std::string& problems) {
    const std::string tool = toolName(command.tool());
    auto failed = [&](const OpenedOperand& operand, int error) {
        problems += tool + ": " + operand.text + ": " + (error == EMLINK ? std::string(kOtherLinks) : std::strerror(error)) + "\n";
        return false;
    };
    auto& operands = command.operands();
    if (command.tool() == FilesystemTool::mv || command.tool() == FilesystemTool::cp) {
        OpenedOperand& from = operands[0];
        OpenedOperand& to = operands[1];
        if (!from.folder.valid()) return failed(from, from.folderError);
        if (!to.folder.valid()) return failed(to, to.folderError);
        if (command.tool() == FilesystemTool::mv) {
            // Never onto something that is there: a link planted at the destination stays a link.
            if (::renameat2(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), RENAME_NOREPLACE) != 0)
                return failed(to, errno);
            return true;
        }
        // One regular file, read with the caller's rights, into a new file; no set-id bit is copied.
        FileDescriptor source;
        {
            CallerFileAccess access(command.caller());
            if (!access.active()) return failed(from, EACCES);
            source = FileDescriptor(::openat(from.folder.get(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!source.valid()) return failed(from, errno);
        }
        struct stat info {};
        if (::fstat(source.get(), &info) != 0) return failed(from, errno);
        if (!S_ISREG(info.st_mode)) return failed(from, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        const FileDescriptor destination(::openat(to.folder.get(), to.name.c_str(),
                                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!destination.valid()) return failed(to, errno);
        if (!copyDescriptorContents(source.get(), destination.get(), copying) || ::fchmod(destination.get(), info.st_mode & 0777) != 0) {
            const int error = errno;
            ::unlinkat(to.folder.get(), to.name.c_str(), 0);
            return failed(to, error);
        }
        return true;
    }
    bool ok = true;
    for (OpenedOperand& operand : operands) {
        if (!operand.folder.valid()) {
            if (!(command.tool() == FilesystemTool::rm && command.force() && operand.folderError == ENOENT))
                ok = failed(operand, operand.folderError);
            continue;
        }
        const int folder = operand.folder.get();
        const char* name = operand.name.c_str();
        switch (command.tool()) {
            case FilesystemTool::chmod:
            case FilesystemTool::chown: {
                const FileDescriptor object(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
                struct stat info {};
                if (!object.valid() || ::fstat(object.get(), &info) != 0) {
                    ok = failed(operand, errno);
                    break;
                }
                if (S_ISLNK(info.st_mode)) {
                    ok = failed(operand, ELOOP);
                    break;
                }
                const bool done = command.recursive()
                                      ? forEachBeneath(object.get(), [&](int fd) { return changeOne(command, fd); })
                                      : changeOne(command, object.get());
                if (!done) ok = failed(operand, errno != 0 ? errno : EIO);
                break;
            }
            case FilesystemTool::mkdir:
                if (::mkdirat(folder, name, 0755) != 0) ok = failed(operand, errno);
                break;
            case FilesystemTool::rmdir:
                if (::unlinkat(folder, name, AT_REMOVEDIR) != 0) ok = failed(operand, errno);
                break;
            case FilesystemTool::rm: {
                struct stat info {};
                if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (!(errno == ENOENT && command.force())) ok = failed(operand, errno);
                } else if (S_ISDIR(info.st_mode) && !command.recursive()) {
                    ok = failed(operand, EISDIR);
                } else if (!removeTree(folder, name)) {
                    ok = failed(operand, errno != 0 ? errno : EIO);
                }
                break;
            }
            case FilesystemTool::touch: {
                const FileDescriptor object(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (object.valid()) {
                    struct stat info {};
                    if (::fstat(object.get(), &info) != 0 || S_ISLNK(info.st_mode)) ok = failed(operand, ELOOP);
                    else if (::utimensat(AT_FDCWD, descriptorPath(object.get()).c_str(), nullptr, 0) != 0)
                        ok = failed(operand, errno);
                } else if (errno == ENOENT) {
                    const FileDescriptor created(
                        ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
                    if (!created.valid()) ok = failed(operand, errno);
                } else {
                    ok = failed(operand, errno);
                }
                break;
            }
            case FilesystemTool::mv:
            case FilesystemTool::cp:
                break;
        }
    }
    return ok;
}

}  // namespace

std::string Wardkeep::consoleSearchPath() {
    const char* inherited = std::getenv("PATH");
    std::string searchPath = inherited != nullptr ? std::string(inherited) : std::string(kFallbackSearchPath);
    for (const char* folder : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"})
        if (searchPath.find(folder) == std::string::npos) searchPath = std::string(folder) + ":" + searchPath;
    return searchPath;
}

void Wardkeep::runFilesystemCommand(AllowedCommand command, CommandReply reply) {
    auto work = [self = shared_from_this(), command = std::make_shared<AllowedCommand>(std::move(command)), reply] {
        // A copy writes as root: it holds no hole of a sparse source, leaves its file system room
        // to spare and ends at the time limit of any other tool.
        CopyConditions copying;
        copying.keepFreeSpace = true;
        bool timedOut = false;
        copying.mayContinue = [&, due = self->clock_.now() + self->processTimeout] {
            timedOut = self->clock_.now() >= due;
            return !timedOut;
        };
        std::string problems;
        const bool done = performFilesystemCommand(*command, copying, problems);
        const std::int32_t status = done ? 0 : timedOut ? 124 : 1;
        daemonLog(done ? UpdateLogLevel::info : UpdateLogLevel::error,
                  std::string("Filesystem command ") + toolName(command->tool()) + " ended with status " + std::to_string(status));
        if (timedOut) {
            const long seconds = static_cast<long>(self->processTimeout);
            problems += "\nProcess timed out after " + std::to_string(seconds) + "s and was killed";
        }
        reply(status, "", problems);
    };
    try {
        commandThreads_.spawn(work);
    } catch (const std::system_error&) {
        work();  // no worker to hand it to: done on the connection's own thread
    }
}

}  // namespace tandrel
