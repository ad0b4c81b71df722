#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::test {

// A fake Homebrew installation for the job tests: `prefix/bin/brew` is a shell script that logs
// every invocation and answers with real-shaped output, and `prefix/Caskroom` is its Caskroom.
// A cask upgrade prints the "==> Upgrading" block and the success line, and writes the version
// folder, the install receipt (time: now) and the application bundle into `applications`.
class FakeBrew {
public:
    FakeBrew(std::filesystem::path prefix, std::filesystem::path applications);

    const std::filesystem::path& prefix() const { return prefix_; }
    std::filesystem::path caskroom() const { return prefix_ / "Caskroom"; }
    std::filesystem::path path() const { return prefix_ / "bin" / "brew"; }

    // "upgrade --cask ... <token>" upgrades token from → to (its app "<appName>.app"), prints
    // `extraOutput` after the success line and exits with `exitCode`.
    void addCaskUpgrade(const std::string& token, const std::string& appName, const std::string& from,
                        const std::string& to, const std::string& extraOutput = {}, int exitCode = 0);
    // "upgrade --cask ... <token>" fails because the application is still running; "reinstall
    // --cask <token>" then succeeds, or fails when asked to.
    void addInUseCask(const std::string& token, bool reinstallFails);
    // "upgrade --formula <name>" prints a success line; with `hang` it starts a grandchild that
    // writes its pid to grandchildPidFile() and sleeps 300 s, and waits for it.
    void addFormula(const std::string& name, bool hang = false);
    // Any invocation whose arguments, joined by single spaces, equal `arguments` prints `output`
    // (after sleeping `sleepSeconds`), `standardError` on its standard error, and exits with
    // `exitCode`. Answers are tried before the built-in behaviour, earliest first.
    void setAnswer(const std::string& arguments, const std::string& output, int exitCode = 0, int sleepSeconds = 0,
                   const std::string& standardError = {});
    // setAnswer in place of every earlier answer to the same arguments.
    void replaceAnswer(const std::string& arguments, const std::string& output, int exitCode = 0,
                       const std::string& standardError = {});
    // The table printed by "services list" (header included).
    void setServicesList(const std::string& table);
    std::filesystem::path grandchildPidFile() const;

    // Every invocation, its arguments joined by single spaces, oldest first.
    std::vector<std::string> invocations() const;

private:
    std::filesystem::path prefix_;
    std::filesystem::path applications_;
    std::filesystem::path data_;
    int answerCount_ = 0;
};

// Writes an application bundle: Contents/Info.plist (XML) and an executable Contents/MacOS/<name>.
void writeAppBundle(const std::filesystem::path& bundle, const std::string& identifier, const std::string& version,
                    bool executable = true);

}  // namespace tandrel::test
