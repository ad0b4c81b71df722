/*
 * Generates a shell script that plays a command line tool with canned responses, and reads back
 * what each run recorded. Adding a response stores its data in a numbered folder and rewrites the
 * whole script. Responses are tried in the order they were added, and the first match ends the
 * run. Each run claims its own numbered folder under calls and records its arguments, environment,
 * working folder and pid there before it picks a response. Tests and running scripts signal each
 * other only through marker files, which release and waitUntilSleeping use.
 */
#include "support/FakeTool.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/TempDir.h"

namespace tandrel::test {

namespace {

namespace fs = std::filesystem;

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Does not create the parent folder; a file that cannot be opened ends in the exception.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Ends every part with a NUL, the same bytes the script's printf writes for its arguments, so the
// two files can be compared directly. The parts a and b give four bytes. No parts give an empty
// file, while one empty argument gives a single NUL.
std::string joinWithNul(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        joined += part;
        joined += '\0';
    }
    return joined;
}

// Undoes joinWithNul. The final NUL adds no empty part: for the four bytes of a and b, start goes
// 0, 2, 4 and the loop stops. A last part without its NUL is still kept.
std::vector<std::string> splitAtNul(const std::string& bytes) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        parts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Negative values become 0.000 and others get three decimals, so 0.25 is written as 0.250.
std::string seconds(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", std::max(value, 0.0));
    return text;
}

std::string trimLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// The script is written at once, so the tool can be run before any response is added; it then
// exits with 64.
FakeTool::FakeTool(const fs::path& folder, std::string name)
    : name_(std::move(name)), path_(folder / name_), dataFolder_(folder / ("." + name_ + ".fake")) {
    fs::create_directories(dataFolder_ / "calls");
    fs::create_directories(dataFolder_ / "responses");
    writeScript();
}

FakeTool& FakeTool::on(std::vector<std::string> arguments, FakeResponse response) {
    add(Match::exact, std::move(arguments), std::move(response));
    return *this;
}

FakeTool& FakeTool::onPrefix(std::vector<std::string> prefix, FakeResponse response) {
    add(Match::prefix, std::move(prefix), std::move(response));
    return *this;
}

// Matches every call, so it belongs last: responses added after it are never reached.
FakeTool& FakeTool::otherwise(FakeResponse response) {
    add(Match::any, {}, std::move(response));
    return *this;
}

void FakeTool::add(Match match, std::vector<std::string> arguments, FakeResponse response) {
    // Folders are numbered from 1 in the order of adding. The outputs are kept as files, so the
    // script can pass arbitrary bytes through without quoting them.
    const fs::path folder = dataFolder_ / "responses" / std::to_string(entries_.size() + 1);
    fs::create_directories(folder);
    writeBytes(folder / "args", joinWithNul(arguments));
    writeBytes(folder / "stdout", response.standardOutput);
    writeBytes(folder / "stderr", response.standardError);
    entries_.push_back(Entry{match, folder, std::move(response)});
    // Comes last because the new script refers to the files written above and to the new entry.
    writeScript();
}

void FakeTool::writeScript() const {
    // mkdir either creates the folder or fails, so runs that start together can't claim the same
    // number. The environment is stored with NUL separators because values may contain line
    // breaks.
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "# Fake " << name_ << " written by the tests.\n"
      << "fake=" << shellQuote(dataFolder_.string()) << "\n"
      << "n=1\n"
      << "while ! /usr/bin/mkdir \"$fake/calls/$n\" 2>/dev/null; do\n"
      << "  n=$((n+1)); [ \"$n\" -gt 100000 ] && exit 70\n"
      << "done\n"
      << "call=\"$fake/calls/$n\"\n"
      << "if [ $# -gt 0 ]; then printf '%s\\000' \"$@\" > \"$call/args\"; else : > \"$call/args\"; fi\n"
      << "/usr/bin/env -0 > \"$call/env\"\n"
      << "pwd -P > \"$call/cwd\"\n"
      << "echo $$ > \"$call/pid\"\n";
    for (const auto& entry : entries_) {
        const std::string responseFolder = shellQuote(entry.folder.string());
        const FakeResponse& r = entry.response;
        switch (entry.match) {
            case Match::exact:
                s << "if /usr/bin/cmp -s " << responseFolder << "/args \"$call/args\"; then\n";
                break;
            case Match::prefix:
                // The compared length includes the NUL after the last prefix argument, so whole
                // arguments must match: the prefix list is 5 bytes and does not match a call with
                // listing. An empty prefix matches every call.
                s << "if /usr/bin/head -c " << fs::file_size(entry.folder / "args") << " \"$call/args\" | /usr/bin/cmp -s "
                  << responseFolder << "/args -; then\n";
                break;
            case Match::any:
                s << "if true; then\n";
                break;
        }
        // Set before any output or waiting. Child processes inherit an ignored signal, so the
        // sleeps started below ignore SIGTERM as well.
        if (r.ignoreSigterm) s << "  trap '' TERM\n";
        // Reads to the end of the input before answering, so the run blocks until the caller
        // closes its side.
        if (r.recordStandardInput) s << "  /usr/bin/cat > \"$call/stdin\"\n";
        if (r.echoStandardInput) {
            // Standard input can be read only once, so after recording the echo has to come from
            // the recorded copy.
            s << (r.recordStandardInput ? "  /usr/bin/cat \"$call/stdin\"\n" : "  /usr/bin/cat\n");
        }
        s << "  /usr/bin/cat " << responseFolder << "/stdout\n";
        s << "  /usr/bin/cat " << responseFolder << "/stderr >&2\n";
        // The error flood comes before the output flood, so a caller that drains only standard
        // output first gets stuck once the error pipe is full.
        if (r.floodStandardError > 0)
            s << "  /usr/bin/head -c " << r.floodStandardError << " /dev/zero | /usr/bin/tr '\\000' 'e' >&2\n";
        if (r.floodStandardOutput > 0)
            s << "  /usr/bin/head -c " << r.floodStandardOutput << " /dev/zero | /usr/bin/tr '\\000' 'o'\n";
        if (r.grandchildSleepSeconds) {
            // The script does not wait for this process. Unless its streams are redirected, it
            // keeps the inherited output pipes open after the script exits, and a reader waiting
            // for end of file waits as long as the sleep.
            s << "  /usr/bin/sleep " << seconds(*r.grandchildSleepSeconds)
              << (r.grandchildClosesOutput ? " </dev/null >/dev/null 2>&1" : "") << " &\n"
              << "  echo $! > \"$call/grandchild\"\n";
        }
        if (r.holdUntilReleased) {
            // The marker is made after the canned output is written, so a test that sees it knows
            // the output has already been sent.
            s << "  : > \"$call/sleeping\"\n"
              << "  while [ ! -e \"$fake/released\" ]; do /usr/bin/sleep 0.01; done\n";
        }
        if (r.sleepSeconds > 0) {
            s << "  : > \"$call/sleeping\"\n"
              << "  /usr/bin/sleep " << seconds(r.sleepSeconds) << "\n";
        }
        s << "  exit " << r.exitCode << "\n"
          << "fi\n";
    }
    // Reached only when no response matched, since each branch above exits.
    s << "printf 'fake %s: no canned response\\n' " << shellQuote(name_) << " >&2\n"
      << "exit 64\n";

    // Replace the script in one step: another test thread may be running it.
    const fs::path temporary = path_.string() + ".new";
    writeBytes(temporary, s.str());
    // The permissions are set before the rename, so the tool's path never names a script that
    // cannot be executed.
    fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::rename(temporary, path_);
}

std::vector<FakeTool::Invocation> FakeTool::invocations() const {
    std::vector<std::pair<long, fs::path>> calls;
    for (const auto& entry : fs::directory_iterator(dataFolder_ / "calls")) {
        calls.emplace_back(std::stol(entry.path().filename().string()), entry.path());
    }
    // Sorts by the number, not the name, so call 10 follows call 9 instead of call 1.
    std::sort(calls.begin(), calls.end());
    std::vector<Invocation> result;
    for (const auto& [number, folder] : calls) {
        Invocation invocation;
        invocation.arguments = splitAtNul(readFile(folder / "args"));
        for (const auto& pair : splitAtNul(readFile(folder / "env"))) {
            const auto equals = pair.find('=');
            if (equals == std::string::npos) continue;
            std::string key = pair.substr(0, equals);
            // The shell may set PWD itself, so its value would not show what the caller passed.
            if (key == "PWD") continue;
            invocation.environment[std::move(key)] = pair.substr(equals + 1);
        }
        invocation.workingDirectory = trimLineEnd(readFile(folder / "cwd"));
        const std::string pid = trimLineEnd(readFile(folder / "pid"));
        // The shell creates the file before echo fills it, so an empty one belongs to a run that
        // has only just started; the pid then keeps its default.
        if (!pid.empty()) invocation.pid = static_cast<pid_t>(std::stol(pid));
        std::error_code ec;
        if (fs::exists(folder / "grandchild", ec)) {
            const std::string grandchild = trimLineEnd(readFile(folder / "grandchild"));
            if (!grandchild.empty()) invocation.grandchildPid = static_cast<pid_t>(std::stol(grandchild));
        }
        if (fs::exists(folder / "stdin", ec)) invocation.standardInput = readFile(folder / "stdin");
        result.push_back(std::move(invocation));
    }
    return result;
}

// Only the file's existence counts. It stays in place, so runs that are held later pass straight
// through.
void FakeTool::release() const { writeBytes(dataFolder_ / "released", ""); }

// Markers are not removed when a run goes on, so this counts the calls that have ever reached a
// wait, not those waiting now. The folders are checked at least once, even with a limit of zero.
bool FakeTool::waitUntilSleeping(std::size_t count, std::chrono::milliseconds limit) const {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::size_t sleeping = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dataFolder_ / "calls", ec)) {
            if (fs::exists(entry.path() / "sleeping", ec)) ++sleeping;
        }
        if (sleeping >= count) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Drops the lines a shell prints when a job of its is killed, recognised by the words Terminated
// or Killed at the end or followed by two spaces. Other lines that fit this pattern go too.
std::string withoutShellJobNotices(const std::string& text) {
    std::string kept;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string_view line(text.data() + from, end - from);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        const bool notice = line.ends_with("Terminated") || line.ends_with("Killed") ||
                            line.find(" Terminated  ") != std::string_view::npos ||
                            line.find(" Killed  ") != std::string_view::npos;
        // Trailing spaces are trimmed only for the test; a kept line is copied whole, and a last
        // line without a line break does not gain one.
        if (!notice) kept.append(text, from, end - from).append(last ? "" : "\n");
        from = end + 1;
    }
    return kept;
}

}  // namespace tandrel::test
