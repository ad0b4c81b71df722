#include "ui/shell/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace tandrel {

SingleInstance::SingleInstance(std::filesystem::path folder, std::filesystem::path previousFolder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), previousFolder_(std::move(previousFolder)) {}

QString SingleInstance::socketAddress() {
    const std::filesystem::path beside = socketPath();
    if (beside.native().size() < sizeof(sockaddr_un::sun_path)) return QString::fromStdString(beside.string());
    if (folderDescriptor_ < 0) folderDescriptor_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor_ < 0) return QString::fromStdString(beside.string());  // fails where it is used
    return QString::fromStdString("/proc/self/fd/" + std::to_string(folderDescriptor_) + "/" + socketName);
}

// Destroyed at the very end of the program (or never, when the tear-down is cut short): the lock
// goes then, or with the process. The socket file goes first, while the folder descriptor that
// may name it is still open.
SingleInstance::~SingleInstance() {
    stopListening();
    if (lock_ >= 0) ::close(lock_);
    if (previousLock_ >= 0) ::close(previousLock_);
    if (folderDescriptor_ >= 0) ::close(folderDescriptor_);
}

bool SingleInstance::handOverToRunningInstance(int timeoutMilliseconds) {
    if (handOverAt(socketAddress(), timeoutMilliseconds)) return true;
    // A program of the previous build listens beside its lock in the data folder.
    if (previousFolder_.empty()) return false;
    const std::filesystem::path previous = previousFolder_ / socketName;
    if (previous.native().size() >= sizeof(sockaddr_un::sun_path) || !std::filesystem::is_socket(previous))
        return false;
    return handOverAt(QString::fromStdString(previous.string()), timeoutMilliseconds);
}

bool SingleInstance::handOverAt(const QString& address, int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(address);
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    socket.write(reopenMessage);
    if (!socket.waitForBytesWritten(timeoutMilliseconds)) return false;
    // Only the answer counts: a connection closed without it (a program that stopped listening
    // while the request waited) served nothing.
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(timeoutMilliseconds)) answer += socket.readAll();
    answer += socket.readAll();
    return answer.startsWith(servedReply);
}

SingleInstance::Lock SingleInstance::tryLock() {
    if (lock_ >= 0) return Lock::taken;
    const std::string file = lockPath().string();
    const std::string folder = folder_.string();
    // A file that is there but cannot serve: removing it is the way out.
    auto unusableFile = [&](const std::string& why) {
        problem_ = "Tandrel cannot use its lock file " + file + ": " + why +
                   ". Remove that file (nothing else needs it), then open Tandrel again.";
        return Lock::unusable;
    };
    // The file is fine or not there at all: the advice is about the folder or its file system.
    auto unusablePlace = [&](const std::string& action, int error, const std::string& advice) {
        problem_ = "Tandrel cannot " + action + " its lock file " + file + ": " + std::strerror(error) + " (" +
                   (strerrorname_np(error) ? strerrorname_np(error) : std::to_string(error)) + "). " + advice;
        return Lock::unusable;
    };
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (descriptor < 0) {
        const int error = errno;
        struct stat existing {};
        const bool exists = ::lstat(file.c_str(), &existing) == 0;
        if (error == ELOOP && exists && S_ISLNK(existing.st_mode)) return unusableFile("it is a symbolic link");
        if (error == EISDIR && exists) return unusableFile("it is not a regular file");
        if ((error == EACCES || error == EPERM) && exists) {
            return unusableFile(existing.st_uid != ::geteuid()
                                    ? "it belongs to another user (left by Tandrel run as that user)"
                                    : std::string("it cannot be opened for writing (") + std::strerror(error) + ")");
        }
        if (error == EROFS)
            return unusablePlace(exists ? "open" : "create", error,
                                 "The folder " + folder + " is on a file system mounted read-only: mount it "
                                 "writable, then open Tandrel again.");
        if (error == EACCES || error == EPERM)
            return unusablePlace("create", error,
                                 "Make the folder " + folder + " writable for you, then open Tandrel again.");
        return unusablePlace(exists ? "open" : "create", error,
                             "Check the folder " + folder + " and the file system it is on, then open Tandrel again.");
    }
    // Checked on what was opened: a regular file of this user's.
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return unusableFile("it is not a regular file");
    }
    if (info.st_uid != ::geteuid()) {
        ::close(descriptor);
        return unusableFile("it belongs to another user (left by Tandrel run as that user)");
    }
    int locked = 0;
    do {
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(descriptor);
        // Only "would block" means another program holds it. Any other answer (no locks on this
        // file system, an I/O error) is said at once: waiting would not change it.
        if (error == EWOULDBLOCK) return Lock::held;
        if (error == ENOLCK)
            return unusablePlace("lock", error,
                                 "The file system of " + folder + " gives no locks (a network home whose lock "
                                 "service is down, for one): start its lock service, or keep Tandrel's data on a "
                                 "local disk, then open Tandrel again.");
        return unusablePlace("lock", error,
                             "Check the folder " + folder + " and the file system it is on, then open Tandrel again.");
    }
    lock_ = descriptor;
    switch (tryPreviousLock()) {
        case PreviousLock::taken:
        case PreviousLock::absent: return Lock::taken;
        case PreviousLock::held: break;
    }
    // A program of the previous build runs on this journal: neither lock is kept until it ends.
    ::close(lock_);
    lock_ = -1;
    return Lock::held;
}

SingleInstance::PreviousLock SingleInstance::tryPreviousLock() {
    if (previousFolder_.empty()) return PreviousLock::absent;
    // Made when missing, as that build made it, so that a program of it starting now finds it
    // held; nothing is created where the folder itself is missing.
    const std::filesystem::path file = previousFolder_ / lockName;
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (descriptor < 0) return PreviousLock::absent;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(descriptor);
        return PreviousLock::absent;
    }
    int locked = 0;
    do {
        locked = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        previousLock_ = descriptor;
        return PreviousLock::taken;
    }
    const int error = errno;
    ::close(descriptor);
    return error == EWOULDBLOCK ? PreviousLock::held : PreviousLock::absent;
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        if (handOverToRunningInstance()) return Claim::served;
        switch (tryLock()) {
            case Lock::taken: return Claim::claimed;
            case Lock::unusable: return Claim::unusable;
            case Lock::held: break;
        }
        // Held by a program that is starting (not listening yet) or ending (listening no more).
        if (std::chrono::steady_clock::now() >= deadline) return Claim::unanswered;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SingleInstance::listen() {
    const QString path = socketAddress();
    server_ = new QLocalServer(this);
    // The folder is private to the user (0700): no one else reaches the socket in it.
    server_->setSocketOptions(QLocalServer::NoOptions);
    if (!server_->listen(path)) {
        // A socket file left by a program that ended without removing it.
        QLocalServer::removeServer(path);
        if (!server_->listen(path)) return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                const QByteArray request = client->readAll();
                if (request.startsWith("reopen")) {
                    Q_EMIT reopenRequested();
                    client->write(servedReply);
                    client->flush();
                }
                client->disconnectFromServer();
            });
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        }
    });
    return true;
}

void SingleInstance::stopListening() {
    if (!server_) return;
    // Requests not answered yet are dropped unanswered: their launches wait for this end.
    for (QLocalSocket* client : server_->findChildren<QLocalSocket*>()) client->abort();
    server_->close();
    delete server_;
    server_ = nullptr;
}

}  // namespace tandrel
