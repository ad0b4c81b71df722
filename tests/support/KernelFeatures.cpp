/*
 * Finds out whether a launcher command works on this machine by running it with /bin/true behind
 * it in a forked child. The child's output comes back through a pipe and, with its exit status,
 * becomes either no answer (it works) or a text that says why not. Answers are kept by launcher
 * and user in a map that lives as long as the process.
 */
#include "support/KernelFeatures.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace tandrel::test {

std::optional<std::string> refusalOf(const std::vector<std::string>& launcher,
                                     std::optional<std::pair<uid_t, gid_t>> asUser) {
    // Each question is asked once per test process.
    static std::mutex mutex;
    static std::map<std::pair<std::vector<std::string>, std::optional<std::pair<uid_t, gid_t>>>,
                    std::optional<std::string>>
        answers;
    // Held through the fork and the wait, so two threads with the same question cannot both run
    // the probe.
    std::lock_guard lock(mutex);
    const auto key = std::make_pair(launcher, asUser);
    if (const auto known = answers.find(key); known != answers.end()) return known->second;

    std::vector<std::string> words = launcher;
    words.emplace_back("/bin/true");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    char empty[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {empty, nullptr};
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return answers[key] = "no pipe for the probe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        // Groups go first and the user last: after setuid the child may lack the right to change
        // its groups.
        if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(asUser->second) != 0 || ::setuid(asUser->first) != 0))
            ::_exit(126);
        ::execve(argv[0], argv.data(), environment);
        ::_exit(127);
    }
    ::close(output[1]);
    // Reading ends when the last write end closes, hence the parent closed its own copy first.
    // Draining before waitpid keeps a talkative child from blocking on a full pipe.
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return answers[key] = "the probe did not start";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return answers[key] = std::nullopt;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    std::string why = launcher.empty() ? std::string("/bin/true") : launcher.front();
    for (std::size_t index = 1; index < launcher.size(); ++index) why += " " + launcher[index];
    why += " is refused here";
    if (!said.empty()) why += ": " + said;
    return answers[key] = why;
}

std::optional<std::string> privateMountNamespaceRefusal() {
    return refusalOf({"/usr/bin/unshare", "--mount", "--propagation", "private"});
}

}  // namespace tandrel::test
