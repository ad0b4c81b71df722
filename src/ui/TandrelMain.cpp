#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/Paths.h"
#include "ui/shell/SingleInstance.h"
#include "ui/shell/TandrelApplication.h"

namespace {

int signalPipe[2] = {-1, -1};
constexpr int kMallocArenas = 1;

void forwardSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // glibc gives a thread that finds the arenas busy one of its own, up to eight per core, and each
    // keeps what its threads freed. The program's many worker threads (checks, refreshes, icon
    // reads, downloads) allocate little at a time and mostly from their own small-block caches, so
    // the main arena serves them all without the tens of megabytes that further arenas would hold.
    // Set before the first thread starts.
    ::mallopt(M_ARENA_MAX, kMallocArenas);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tandrel"));
    QApplication::setQuitOnLastWindowClosed(false);

    // SIGTERM and SIGINT end the event loop, so the program shuts down as it does from its menu.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        struct sigaction action = {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });

    // One program per user: a second launch hands "reopen" to the first and exits.
    std::unique_ptr<tandrel::SingleInstance> instance;
    if (auto paths = tandrel::Paths::forCurrentUser()) {
        instance = std::make_unique<tandrel::SingleInstance>(paths->temporary);
        if (instance->handOverToRunningInstance()) return 0;
        instance->listen();
    }

    std::vector<std::string> arguments(argv, argv + argc);
    int status = 0;
    {
        tandrel::TandrelApplication program({arguments});
        if (instance) QObject::connect(instance.get(), &tandrel::SingleInstance::reopenRequested, [&program] { program.reopen(); });
        program.start();
        status = QApplication::exec();
    }
    return status;
}
