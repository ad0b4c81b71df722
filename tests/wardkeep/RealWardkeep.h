#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel::test {

// The real helper daemon, started from the build on a socket in a temporary folder with a
// configuration file of its own, its log in a file, trusting the build's development anchor;
// and the real client program, in the bundle the build signed with its development identity or
// in bundles a test signs otherwise, run as separate processes.
//
// When the tests run as root (as CI does), the daemon runs as root and every client as the
// unprivileged user "tandrel-wktest" (made by the set-up test wardkeep.make_test_users before the
// helper tests run), so a root-owned application folder is a real boundary. The helper serves administrators only: its configuration names the group
// "tandrel-wkadmin", of which that user is made a member (a test may name another group).
class RealWardkeep {
public:
    static constexpr const char* kTeam = "K9TQMV3XRB";

    RealWardkeep();
    ~RealWardkeep();
    RealWardkeep(const RealWardkeep&) = delete;
    RealWardkeep& operator=(const RealWardkeep&) = delete;

    const std::filesystem::path& folder() const { return dir_.path(); }
    // The three roots of the filesystem rules: <folder>/root/{Applications,Library,usr/local}.
    std::filesystem::path root() const { return dir_.path() / "root"; }
    // Tools the daemon's layout names: <folder>/bin/mas and <folder>/bin/runuser (scripts a
    // test writes; runuser's default shifts "-u <user> --" and runs the rest); the program's own
    // ditto and xattr from the build's tool folder. <root>/Applications is the application folder.
    std::filesystem::path masPath() const { return dir_.path() / "bin" / "mas"; }
    void writeScript(const std::filesystem::path& path, const std::string& body) const;
    // The program's bundle as the build makes it: the client program as its main program, the
    // helper, its installer (or a script of `installerScript` in its place), the build's anchor and
    // the platform tools under their tool names, signed with the build's development identity.
    static void writeProgramBundle(const std::filesystem::path& bundle, const std::string& installerScript = {});
    // The Homebrew run's tools: <folder>/bin/brew (a script a test writes) and <folder>/bin/sudo
    // (records its arguments in <folder>/bin/sudo.arguments, then runs the command after
    // "-u <user> --set-home"); the rule folder <folder>/etc/sudoers.d, checked by the real
    // visudo in <folder>/tmp.
    std::filesystem::path brewPath() const { return dir_.path() / "bin" / "brew"; }
    std::filesystem::path sudoersDirectory() const { return dir_.path() / "etc" / "sudoers.d"; }
    // Package installation: the program's download folder inside its private temporary folder
    // ($XDG_RUNTIME_DIR/tandrel with the runtime folder <folder>/run/user/<client uid>), made and
    // handed to the client user; <folder>/bin/pkgutil, spctl and installer are scripts a test writes.
    std::filesystem::path programDownloadFolder() const;
    // Kills the daemon (SIGKILL) and reaps it; start() starts it again.
    void kill();
    // Stops the daemon as systemd does (SIGTERM); its exit status (-1 when it did not end).
    int terminate();

    // Starts the daemon and waits until it listens. Socket-activated: this process binds the
    // socket and hands it over as systemd does (descriptor 3, LISTEN_PID, LISTEN_FDS), and the
    // configured path names a folder that does not exist.
    void start(bool socketActivated = false);
    // Binds the socket systemd would hold, so clients can connect before the daemon runs; the
    // next start(true) hands it over.
    void listenForActivation();
    // The administrator group the daemon's configuration names from the next start on.
    void setAdministratorGroup(const std::string& group) { administratorGroup_ = group; }
    static constexpr const char* kAdministratorGroup = "tandrel-wkadmin";
    // A group that exists and holds no client (for a daemon that must not serve them).
    static std::string emptyGroup();
    pid_t pid() const { return pid_; }
    std::string log() const;
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    // A client bundle "<name>.app" whose main executable is the client program (or `program`),
    // signed for `identifier` with `identity` (unsigned without one). Returns its main executable.
    std::filesystem::path clientBundle(const std::string& name, const std::string& identifier,
                                       const std::optional<TestSigningIdentity>& identity,
                                       const std::filesystem::path& program = WARDKEEP_TEST_CLIENT);
    // The filesystem tools the daemon's layout names (before start()); by default /bin/chmod and /bin/mkdir.
    void useFilesystemTools(std::vector<std::string> tools) { filesystemTools_ = std::move(tools); }
    // A configuration key of the daemon set to this value from the next start on.
    void configure(const std::string& key, nlohmann::json value) { overrides_[key] = std::move(value); }
    // A configuration key left out from the next start on: the daemon then uses its shipped value.
    void leaveOut(const std::string& key) { leftOut_.push_back(key); }
    // start() runs this command line (a unit's ExecStart) and writes its configuration to this
    // file, which the command line names.
    void useCommandLine(std::vector<std::string> command, std::filesystem::path configurationFile) {
        commandLine_ = std::move(command);
        configurationFile_ = std::move(configurationFile);
    }
    // The daemon program start() runs: the build's, or another build of it a test made.
    void useProgram(const std::filesystem::path& program) { program_ = program; }
    // The client bundle the build signed as "com.tandrel.pro" (its main executable).
    static std::filesystem::path signedClient() { return WARDKEEP_SIGNED_CLIENT; }
    // The build's development identity and its anchor.
    static TestSigningIdentity developmentIdentity();
    static std::filesystem::path developmentAnchor();

    struct ClientRun {
        pid_t pid = 0;
        int exitStatus = -1;
        nlohmann::json outcome;  // the client's JSON line (null when it printed none)
    };
    struct ClientOptions {
        std::map<std::string, std::string> extraEnvironment{};
        bool traced = false;  // started under ptrace (this process is its tracer)
        std::vector<std::string> launcher{};  // a program that starts the client (its arguments first)
        bool asThisUser = false;  // as the tests' own user (root under CI), not the client user
        // as another of the test users (tandrel-wkadm2 to tandrel-wkadm5, administrators too)
        std::optional<std::string> asUser{};
    };
    // Runs the client program at `executable` against the daemon's socket.
    ClientRun runClient(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                        const ClientOptions& options) const;
    ClientRun runClient(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const {
        return runClient(executable, arguments, ClientOptions());
    }

    // `path` as the client user can start it. A build in a folder that user cannot enter (a
    // checkout in root's home, mode 0700) is copied, once per test process, into a folder it can:
    // the file, or the whole bundle it lies in, so the copy keeps its signature.
    std::filesystem::path reachableByClient(const std::filesystem::path& path) const;

    // The uid clients run as.
    uid_t clientUid() const { return clientUid_; }
    gid_t clientGid() const { return clientGid_; }
    bool privileged() const { return privileged_; }
    std::filesystem::path socketPath() const { return dir_.path() / "run" / "wardkeep.sock"; }

private:
    TempDir dir_;
    std::filesystem::path program_ = WARDKEEP_PROGRAM;
    pid_t pid_ = 0;
    std::vector<std::string> filesystemTools_{"/bin/chmod", "/bin/mkdir"};
    int activation_ = -1;
    std::optional<std::string> administratorGroup_;
    std::map<std::string, nlohmann::json> overrides_;
    std::vector<std::string> leftOut_;
    std::optional<std::vector<std::string>> commandLine_;
    std::filesystem::path configurationFile_;
    bool privileged_ = false;
    uid_t clientUid_ = 0;
    gid_t clientGid_ = 0;
};

// Counts of a live process's threads and open descriptors.
std::size_t threadCount(pid_t pid);
std::size_t descriptorCount(pid_t pid);

}  // namespace tandrel::test
