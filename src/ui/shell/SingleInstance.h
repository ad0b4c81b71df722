#pragma once

#include <QObject>
#include <QString>
#include <filesystem>

class QLocalServer;

namespace tandrel {

// One running program per user: the first launch listens on a local socket in the user's private
// runtime folder; a later launch hands "reopen" to it and exits. The folder is the user's own (0700),
// so no other user can connect.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* socketName = "tandrel-instance.sock";
    static constexpr const char* reopenMessage = "reopen\n";

    explicit SingleInstance(std::filesystem::path runtimeFolder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when another instance took the request (this process should exit).
    bool handOverToRunningInstance(int timeoutMilliseconds = 1000);
    // Starts listening (replacing a socket file that no program listens on). False when it cannot.
    bool listen();

    std::filesystem::path socketPath() const { return runtimeFolder_ / socketName; }

Q_SIGNALS:
    void reopenRequested();

private:
    std::filesystem::path runtimeFolder_;
    QLocalServer* server_ = nullptr;
};

}  // namespace tandrel
