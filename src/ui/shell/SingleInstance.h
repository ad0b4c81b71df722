#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <string>

class QLocalServer;

namespace tandrel {

// One running program per journal. The running program holds an exclusive lock on a file in the
// folder of its update journal, reached by the very path the journal uses (its links resolved),
// for as long as its process lives (the kernel lets it go when the process ends, however it ends),
// and listens on a local socket beside it; so two launches of one user share the lock whatever
// their sessions give them (a login session's runtime folder, a shell from "su -" or cron without
// one) and whatever links lead to the data folder. It answers a "reopen" request with "served"
// once it has brought its window forward. A later launch hands "reopen" to it and exits only on
// that answer. A program that is ending has stopped listening: the launch waits until it has
// ended (its lock is free) and then starts. The folder is the user's own (0700), so no other user
// can connect. Where the socket's path is too long for a local socket address, it is reached
// through a descriptor of the folder (/proc/self/fd), so it lies in the same place for every
// launch. A lock file left by a program that ended is simply locked again; one that cannot be
// used (a symbolic link, another user's file, not a regular file) stops the launch at once with a
// message that names it. Only a lock another process holds is waited for: a lock file that cannot
// be made (a read-only folder) or a lock the file system refuses (no locks on a network home, an
// I/O error) stops the launch at once too, naming the file, the error and what to do about the
// folder, since there is no file to remove.
//
// The previous build kept its lock and socket in the data folder itself (`previousFolder`): a
// launch takes that lock too, after its own, and hands "reopen" to a program listening there, so
// a program of the previous build and this one never run on one journal together. Only a lock
// held there counts: a file there that cannot be opened or locked is passed over, since that
// build could not have held it either.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* socketName = "tandrel-instance.sock";
    static constexpr const char* lockName = "tandrel-instance.lock";
    static constexpr const char* reopenMessage = "reopen\n";
    static constexpr const char* servedReply = "served\n";

    explicit SingleInstance(std::filesystem::path folder, std::filesystem::path previousFolder = {},
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Claim {
        served,      // a running program took the request: this process should exit
        claimed,     // no other program runs (any ending one has ended): this one starts
        unanswered,  // a program holds the lock but neither answered nor ended within the patience
        unusable,    // the lock cannot be taken: problem() says which file, why and what to do
    };
    // Hands "reopen" to a running program, or waits for an ending one to end and takes the lock.
    Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(30));
    // After Claim::unusable: the sentence for the user.
    const std::string& problem() const { return problem_; }

    // True when a running program answered "served" within the time-out.
    bool handOverToRunningInstance(int timeoutMilliseconds = 1000);
    // Starts listening (replacing a socket file that no program listens on). False when it cannot.
    bool listen();
    // The program is ending: it answers no more requests, so a later launch waits for its end.
    void stopListening();

    std::filesystem::path socketPath() const { return folder_ / socketName; }
    std::filesystem::path lockPath() const { return folder_ / lockName; }
    // The address the socket is bound and reached at: its path, or the same file through a
    // descriptor of the folder when the path is too long.
    QString socketAddress();

Q_SIGNALS:
    void reopenRequested();

private:
    enum class Lock { taken, held, unusable };
    Lock tryLock();
    bool handOverAt(const QString& address, int timeoutMilliseconds);

    enum class PreviousLock { taken, held, absent };
    PreviousLock tryPreviousLock();

    std::filesystem::path folder_;
    std::filesystem::path previousFolder_;
    QLocalServer* server_ = nullptr;
    int lock_ = -1;    // held for the process's life once claimed
    int previousLock_ = -1;  // the previous build's lock, held with lock_
    int folderDescriptor_ = -1;  // for a socket path too long to be an address
    std::string problem_;
};

}  // namespace tandrel
