#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::test {

// What a fake tool does for one invocation, in this order: optionally ignores SIGTERM (it and
// everything it starts), reads or echoes its standard input, prints the canned output, floods,
// starts a background grandchild, marks that it reached its sleep, sleeps, and exits with the
// code.
struct FakeResponse {
    std::string standardOutput{};
    std::string standardError{};
    int exitCode = 0;
    std::size_t floodStandardError = 0;   // this many 'e' bytes to standard error
    std::size_t floodStandardOutput = 0;  // then this many 'o' bytes to standard output
    double sleepSeconds = 0;              // before exiting
    bool ignoreSigterm = false;
    // Leaves a `sleep` of this many seconds running in the background, in the tool's process
    // group. It keeps the tool's output pipes open unless grandchildClosesOutput is set.
    std::optional<double> grandchildSleepSeconds{};
    bool grandchildClosesOutput = false;
    // Marks that it reached its sleep (waitUntilSleeping), then waits for release() before the
    // sleep: a test holds the tool in place while other callers arrive.
    bool holdUntilReleased = false;
    bool recordStandardInput = false;  // stores everything read from standard input
    bool echoStandardInput = false;    // copies standard input to standard output
};

// A fake executable: a #!/bin/sh script written into `folder`, standing in for a tool such as
// brew, lipo, file or codesign. It records each invocation (arguments, environment, working
// folder, pid) and answers with the first registered response whose arguments match.
// Without a match it prints "fake <name>: no canned response" to standard error and exits 64.
class FakeTool {
public:
    // Writes the script at folder/name (folder must exist).
    FakeTool(const std::filesystem::path& folder, std::string name);

    // Answers exactly this argument list.
    FakeTool& on(std::vector<std::string> arguments, FakeResponse response);
    // Answers every argument list that begins with `prefix`.
    FakeTool& onPrefix(std::vector<std::string> prefix, FakeResponse response);
    // Answers everything not matched by an earlier response.
    FakeTool& otherwise(FakeResponse response);

    const std::filesystem::path& path() const { return path_; }
    std::string pathString() const { return path_.string(); }

    struct Invocation {
        std::vector<std::string> arguments;
        // The environment the tool received. PWD is left out: /bin/sh sets it by itself
        // (see workingDirectory).
        std::map<std::string, std::string> environment;
        std::string workingDirectory;
        pid_t pid = 0;
        std::optional<pid_t> grandchildPid;
        std::optional<std::string> standardInput;  // with recordStandardInput
    };
    // Every invocation so far, in the order they started.
    std::vector<Invocation> invocations() const;

    // Waits (in real time, at most `limit`) until `count` invocations have reached their sleep,
    // and so have done everything before it (trap, output, flood, grandchild). A test that ends
    // the tool at a deadline waits for this before the deadline counts (advancing a ManualClock).
    bool waitUntilSleeping(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Lets every invocation held by holdUntilReleased go on, now and later.
    void release() const;

private:
    enum class Match { exact, prefix, any };
    void add(Match match, std::vector<std::string> arguments, FakeResponse response);
    void writeScript() const;

    struct Entry {
        Match match;
        std::filesystem::path folder;
        FakeResponse response;
    };
    std::string name_;
    std::filesystem::path path_;
    std::filesystem::path dataFolder_;
    std::vector<Entry> entries_;
};

// `text` without the lines a shell prints of its jobs ended by a signal ("Terminated", "Killed",
// with or without the job's number and command before them): whether a shell has its turn to say
// so before it is itself ended depends on timing, not on what a test checks.
std::string withoutShellJobNotices(const std::string& text);

}  // namespace tandrel::test
