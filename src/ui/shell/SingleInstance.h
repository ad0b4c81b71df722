#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>

class QLocalServer;

namespace tandrel {

// One running program per journal. The running program holds an exclusive lock on a file in the
// folder that holds its update journal for as long as its process lives (the kernel lets it go
// when the process ends, however it ends), and listens on a local socket beside it; so two
// launches of one user share the lock whatever runtime folder their sessions give them (a login
// session's, a shell from "su -" or cron without one). It answers a "reopen" request with
// "served" once it has brought its window forward. A later launch hands "reopen" to it and exits
// only on that answer. A program that is ending has stopped listening: the launch waits until it
// has ended (its lock is free) and then starts. The folder is the user's own (0700), so no other
// user can connect. Where the socket's path would be too long for a local socket, it lies in the
// runtime folder instead (the lock stays).
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* socketName = "tandrel-instance.sock";
    static constexpr const char* lockName = "tandrel-instance.lock";
    static constexpr const char* reopenMessage = "reopen\n";
    static constexpr const char* servedReply = "served\n";

    explicit SingleInstance(std::filesystem::path folder, std::filesystem::path runtimeFolder = {},
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Claim {
        served,      // a running program took the request: this process should exit
        claimed,     // no other program runs (any ending one has ended): this one starts
        unanswered,  // a program holds the lock but neither answered nor ended within the patience
    };
    // Hands "reopen" to a running program, or waits for an ending one to end and takes the lock.
    Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(30));

    // True when a running program answered "served" within the time-out.
    bool handOverToRunningInstance(int timeoutMilliseconds = 1000);
    // Starts listening (replacing a socket file that no program listens on). False when it cannot.
    bool listen();
    // The program is ending: it answers no more requests, so a later launch waits for its end.
    void stopListening();

    std::filesystem::path socketPath() const;
    std::filesystem::path lockPath() const { return folder_ / lockName; }

Q_SIGNALS:
    void reopenRequested();

private:
    bool tryLock();

    std::filesystem::path folder_;
    std::filesystem::path runtimeFolder_;
    QLocalServer* server_ = nullptr;
    int lock_ = -1;  // held for the process's life once claimed
};

}  // namespace tandrel
