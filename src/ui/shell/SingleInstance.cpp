#include "ui/shell/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace tandrel {

SingleInstance::SingleInstance(std::filesystem::path folder, std::filesystem::path runtimeFolder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), runtimeFolder_(std::move(runtimeFolder)) {}

std::filesystem::path SingleInstance::socketPath() const {
    const std::filesystem::path beside = folder_ / socketName;
    if (runtimeFolder_.empty() || beside.native().size() < sizeof(sockaddr_un::sun_path)) return beside;
    return runtimeFolder_ / socketName;
}

// Destroyed at the very end of the program (or never, when the tear-down is cut short): the lock
// goes then, or with the process.
SingleInstance::~SingleInstance() {
    if (lock_ >= 0) ::close(lock_);
}

bool SingleInstance::handOverToRunningInstance(int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath().string()));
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

bool SingleInstance::tryLock() {
    if (lock_ >= 0) return true;
    const int descriptor =
        ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (descriptor < 0) return false;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return false;
    }
    lock_ = descriptor;
    return true;
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
        if (handOverToRunningInstance()) return Claim::served;
        if (tryLock()) return Claim::claimed;
        // Held by a program that is starting (not listening yet) or ending (listening no more).
        if (std::chrono::steady_clock::now() >= deadline) return Claim::unanswered;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SingleInstance::listen() {
    const QString path = QString::fromStdString(socketPath().string());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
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
