#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CaskCatalogueGenerator.h"

namespace tandrel::bench {

// The boot clock the program's signposts read, in seconds.
inline double bootSeconds() {
    timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The time of the named signpost's first line in a trace ("<seconds> begin|end|event <id> <name>...").
inline std::optional<double> signpostTime(const std::filesystem::path& trace, const std::string& name) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        double seconds = 0;
        std::string kind, identifier, found;
        if (fields >> seconds >> kind >> identifier >> found && found == name) return seconds;
    }
    return std::nullopt;
}

// How many lines of the program's logs in `logs` hold `text`.
inline std::size_t logLinesHolding(const std::filesystem::path& logs, const std::string& text) {
    std::size_t found = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(logs, error)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++found;
    }
    return found;
}

// Makes `home` a new user's home for the program: its runtime folder with the cask index a
// launch finds after an earlier download (7,000 casks, every second generated application
// matched), and preferences that say the welcome is done, keep Homebrew on and leave the App
// Store out.
inline void prepareProgramHome(const std::filesystem::path& home) {
    writeGeneratedCaskIndex(home / "run", kGeneratedCasks, kGeneratedCaskStride);
    std::filesystem::create_directories(home / ".config/Tandrel");
    std::ofstream(home / ".config/Tandrel/com.tandrel.pro.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
        << "<key>hasCompletedOnboarding</key><true/>\n"
        << "<key>enableHomebrew</key><true/>\n<key>enableAppStore</key><false/>\n</dict></plist>\n";
}

// Starts `arguments` (the first one found on PATH when it names no folder) with just `environment`,
// both its outputs going to the file `output` (made or emptied); -1 when it cannot be started.
inline pid_t spawnProgram(std::vector<std::string> arguments, std::vector<std::string> environment,
                          const std::filesystem::path& output = "/dev/null") {
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    for (auto& entry : environment) envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace tandrel::bench
