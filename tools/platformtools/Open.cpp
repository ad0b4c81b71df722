// open <bundle.app>
// open [-n] -a <bundle.app> [--args <argument>...]
// Starts the application bundle's main executable detached from the caller (double fork, a new
// session, standard streams on /dev/null, the working folder "/"), as the platform's open starts an
// application: not as a child of the program that asked. When the bundle's executable already
// runs, nothing is started (the platform brings the running instance forward), unless -n asks for
// a new instance. The arguments after --args go to the application. Exit status 0 once the
// executable has been started (or already runs), 1 when it could not be started (no bundle, no
// main executable, exec refused), 64 for another command line.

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
    std::string application;
    bool newInstance = false;
    std::vector<std::string> applicationArguments;
    bool usable = !arguments.empty();
    if (arguments.size() == 1 && !arguments[0].empty() && arguments[0].front() != '-') {
        application = arguments[0];
    } else {
        for (std::size_t index = 0; usable && index < arguments.size(); ++index) {
            const std::string& argument = arguments[index];
            if (argument == "-n") {
                newInstance = true;
            } else if (argument == "-a" && index + 1 < arguments.size() && application.empty()) {
                application = arguments[++index];
            } else if (argument == "--args") {
                applicationArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(index) + 1, arguments.end());
                break;
            } else {
                usable = false;
            }
        }
    }
    if (!usable || application.empty()) {
        std::fputs("usage: open <application bundle> | open [-n] -a <application bundle> [--args <argument>...]\n", stderr);
        return 64;
    }
    std::error_code error;
    const fs::path bundle = fs::absolute(application, error);
    if (error || !fs::is_directory(bundle, error))
        return openFailed("The file " + application + " does not exist.");
    const std::optional<fs::path> executable = bundleMainExecutable(bundle);
    if (!executable) return openFailed("The application " + application + " has no main executable.");
    if (!newInstance && alreadyRunning(*executable)) return 0;

    // The grandchild reports a refused exec through this pipe; end of file means it started.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return openFailed(std::strerror(errno));
    const std::string program = executable->string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : applicationArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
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
        ::execv(program.c_str(), argv.data());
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
