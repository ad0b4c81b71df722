/*
 * Carries a termination signal from its handler to the main thread. The handler puts a byte into a
 * socket pair, the notifier on the other end wakes the event loop, and drainAndEnd() empties the
 * socket before it exits with code 0.
 */
#include "ui/shell/TerminationSignals.h"

#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tandrel {

namespace {

// At file scope because a signal handler is given no object. Index 0 is read, index 1 written.
int signalPipe[2] = {-1, -1};

void forwardSignal(int) {
    // write() can change errno, which the interrupted code may be about to check.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void endProgram() { QCoreApplication::exit(0); }

TerminationSignals::TerminationSignals() {
    // Non-blocking, so the handler cannot stall and the drain loop stops once the socket is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drainAndEnd(); });
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    // Null when the socket pair could not be made, and then no handler was installed either.
    if (!notifier_) return;
    // The handlers go first, so none writes to a closed descriptor.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    notifier_.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void TerminationSignals::drainAndEnd() {
    // The notifier reports for as long as a byte waits, so every byte is read before the loop ends.
    char bytes[64];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    endProgram();
}

}  // namespace tandrel
