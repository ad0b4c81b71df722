// open <bundle.app>: starts the application bundle's main executable detached from the caller
// (double fork, a new session, standard streams on /dev/null, the working folder "/"), as the
// platform's open starts an application: not as a child of the program that asked. When the
// bundle's executable already runs, nothing is started (the platform brings the running instance
// forward). Exit status 0 once the executable has been started (or already runs), 1 when it could
// not be started (no bundle, no main executable, exec refused), 64 for another command line.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/BundleExecutable.h"
#include "platform/RunningApplications.h"

namespace fs = std::filesystem;

namespace tandrel::platformtools {

namespace {

int openFailed(const std::string& message) {
    std::fprintf(stderr, "open: %s\n", message.c_str());
    return 1;
}

bool alreadyRunning(const fs::path& executable) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(executable, error);
    for (const RunningApplication& application : ProcRunningApplications().runningApplications())
        if (application.executableURL == resolved || application.executableURL == executable) return true;
    return false;
}

void redirectToNull() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
}

}  // namespace

int open(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1 || arguments[0].empty() || arguments[0].front() == '-') {
        std::fputs("usage: open <application bundle>\n", stderr);
        return 64;
    }
    std::error_code error;
    const fs::path bundle = fs::absolute(arguments[0], error);
    if (error || !fs::is_directory(bundle, error))
        return openFailed("The file " + arguments[0] + " does not exist.");
    const std::optional<fs::path> executable = bundleMainExecutable(bundle);
    if (!executable) return openFailed("The application " + arguments[0] + " has no main executable.");
    if (alreadyRunning(*executable)) return 0;

    // The grandchild reports a refused exec through this pipe; end of file means it started.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return openFailed(std::strerror(errno));
    const std::string program = executable->string();
    const pid_t child = ::fork();
    if (child < 0) return openFailed(std::strerror(errno));
    if (child == 0) {
        ::close(report[0]);
        if (::setsid() < 0) ::_exit(1);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) ::_exit(1);
        if (grandchild > 0) ::_exit(0);
        redirectToNull();
        if (::chdir("/") != 0) {}
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        const int failure = errno;
        (void)!::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    int failure = 0;
    ssize_t n;
    do n = ::read(report[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return openFailed("could not start " + program);
    if (n == static_cast<ssize_t>(sizeof failure))
        return openFailed("could not start " + program + ": " + std::strerror(failure));
    return 0;
}

}  // namespace tandrel::platformtools
