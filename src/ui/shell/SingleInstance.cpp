#include "ui/shell/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace tandrel {

SingleInstance::SingleInstance(std::filesystem::path runtimeFolder, QObject* parent)
    : QObject(parent), runtimeFolder_(std::move(runtimeFolder)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::handOverToRunningInstance(int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath().string()));
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    socket.write(reopenMessage);
    if (!socket.waitForBytesWritten(timeoutMilliseconds)) return false;
    // The running instance closes the connection once it has read the request.
    socket.waitForDisconnected(timeoutMilliseconds);
    return true;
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
                if (request.startsWith("reopen")) Q_EMIT reopenRequested();
                client->disconnectFromServer();
            });
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        }
    });
    return true;
}

}  // namespace tandrel
