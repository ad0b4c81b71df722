// The helper's registration as a systemd service, end to end: the client's repair runs the
// bundle's installer through a fake pkexec (which records its calls and points the installer at a
// destination root, as only a caller that is root already may), the installer writes the units
// and the helper's configuration below that root and drives a fake systemctl (recording its calls
// and keeping the enabled state as links, as systemd does); the status is read back through the
// same systemctl; and the daemon is then started from the written unit's ExecStart line with
// socket activation and answers the signed client run as the administrator test user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "RealWardkeep.h"
#include "base/Clock.h"
#include "base/Subprocess.h"
#include "helper/SystemdDaemonService.h"
#include "helper/WardkeepClient.h"
#include "platform/ArtifactContentDigest.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/ProgramLocation.h"
#include "shared/WardkeepAdministrators.h"
#include "shared/WardkeepProtocol.h"
#include "shared/WardkeepUnits.h"
#include "support/FileModes.h"
#include "support/KernelFeatures.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> result;
    std::ifstream stream(path);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

class HelperRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon.privileged()) GTEST_SKIP() << "the installer runs as root";
        // The machine's file system below a root folder only root can change.
        fs::create_directories(system / "Applications");
        fs::create_directories(system / "etc" / "systemd" / "system");
        fs::create_directories(system / "run" / "systemd" / "system");
        fs::create_directories(bin);
        makeBundle();
        const std::string calls = (bin / "systemctl.calls").string();
        const std::string wants = (units / "sockets.target.wants").string();
        daemon.writeScript(bin / "systemctl",
                           "echo \"$*\" >> '" + calls + "'\n"
                           "case \"$1\" in\n"
                           "  daemon-reload|stop) exit 0 ;;\n"
                           "  enable) mkdir -p '" + wants + "' && ln -sf '" + units.string() + "/'\"$3\" '" + wants + "/'\"$3\" ;;\n"
                           "  disable) rm -f '" + wants + "/'\"$3\" ;;\n"
                           "  is-enabled) if [ -L '" + wants + "/'\"$2\" ]; then echo enabled; elif [ -e '" + units.string() +
                               "/'\"$2\" ]; then echo disabled; exit 1; else exit 1; fi ;;\n"
                           "  is-active) if [ -L '" + wants + "/'\"$2\" ]; then echo active; else echo inactive; exit 3; fi ;;\n"
                           "  *) exit 2 ;;\n"
                           "esac\n");
        // pkexec as polkit runs it for an approving administrator, with the test's destination root.
        daemon.writeScript(bin / "pkexec",
                           "echo \"$*\" >> '" + (bin / "pkexec.calls").string() + "'\n"
                           "program=\"$1\"; shift\n"
                           "exec \"$program\" --root '" + system.string() + "' --systemctl '" + (bin / "systemctl").string() +
                               "' \"$@\"\n");
    }

    void makeBundle() {
        test::RealWardkeep::writeProgramBundle(bundle);
        // The administrator test user reaches the bundle; only root can change any of it.
        for (const fs::path& top : {system, bin}) {
            fs::permissions(top, fs::perms(0755));
            for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
                if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms(0755));
        }
    }

    WardkeepClientConfiguration clientConfiguration(SystemdDaemonService::Setup setup) {
        WardkeepClientConfiguration configuration;
        configuration.socketPath = daemon.socketPath();
        configuration.expectedPeerUid = 0;
        WardkeepRegistrationEnvironment& registration = configuration.registration;
        registration.mainBundle = bundle;
        registration.homeDirectory = home;
        registration.systemApplications = system / "Applications";  // the bundle is the system-wide copy
        registration.daemon = service = std::make_shared<SystemdDaemonService>(std::move(setup));
        registration.acquireRight = [](std::string_view) { return 0; };
        registration.checkCodeIdentity =
            WardkeepRegistrationEnvironment::pinnedIdentityCheck(*CodeSigningAnchors::fromFiles({test::RealWardkeep::developmentAnchor()}));
        registration.makeTrustDecision = [](const fs::path& helper, std::string_view) -> std::expected<std::string, std::string> {
            auto digest = artifactContentSHA256(helper);
            if (!digest) return std::unexpected(digest.error().description());
            return *digest;
        };
        registration.persistTrustDecision = [this](const fs::path& helper, std::string_view, std::string_view digest)
            -> std::expected<void, std::string> {
            accepted.push_back(helper.string() + " " + std::string(digest));
            return {};
        };
        registration.xattrToolPath = ProgramLocation::current().tool("xattr").string();
        registration.publisherTeamIdentifier = test::RealWardkeep::kTeam;
        return configuration;
    }

    SystemdDaemonService::Setup setup() const {
        SystemdDaemonService::Setup value;
        value.bundle = bundle;
        value.systemctl = bin / "systemctl";
        value.pkexec = bin / "pkexec";
        value.unitFolder = units;
        value.systemdRuntimeFolder = system / "run" / "systemd" / "system";
        value.rootCodeFolder = rootCode;
        return value;
    }

    // The installer run as root by this test (no pkexec), with its arguments; exit status and output.
    std::pair<int, std::string> runInstaller(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {},
                                             const std::string& asUser = "") {
        SubprocessRequest request;
        request.executable = (bundle / kEmbeddedInstallerRelativePath).string();
        if (!asUser.empty()) {
            arguments.insert(arguments.begin(), {"-u", asUser, "--", request.executable});
            request.executable = "/usr/sbin/runuser";
        }
        request.arguments = std::move(arguments);
        environment["PATH"] = "/usr/bin:/bin";
        request.environment = environment;
        request.mergeStandardError = true;
        auto ran = runSubprocess(request);
        if (!ran) return {-1, ran.error().description()};
        return {ran->exitCode.value_or(-1), ran->standardOutput};
    }

    static std::optional<std::string> firstGroup() {
        for (std::string_view name : kWardkeepDefaultAdministratorGroups)
            if (wardkeepGroupId(std::string(name))) return std::string(name);
        return std::nullopt;
    }

    // The installer as root with the test's destination root and systemctl, under a umask.
    std::pair<int, std::string> install(std::vector<std::string> arguments, mode_t umask = 022) {
        std::vector<std::string> all{"-c", "umask " + std::to_string(umask / 64) + std::to_string(umask / 8 % 8) +
                                               std::to_string(umask % 8) + "; exec \"$0\" \"$@\"",
                                     (bundle / kEmbeddedInstallerRelativePath).string(), "--root", system.string(),
                                     "--systemctl", (bin / "systemctl").string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        SubprocessRequest request;
        request.executable = "/bin/sh";
        request.arguments = std::move(all);
        request.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
        request.mergeStandardError = true;
        auto ran = runSubprocess(request);
        if (!ran) return {-1, ran.error().description()};
        return {ran->exitCode.value_or(-1), ran->standardOutput};
    }

    // The bundle signed again without the development anchor among its own: a copy built from source.
    void makeDevelopmentBuild() {
        fs::remove(bundle / "Contents" / "Resources" / "CodeSigning" / "AppleRoots" / "development-root.pem");
        test::TestCodeSignerOptions options;
        options.identifier = "com.tandrel.pro";
        options.teamIdentifier = test::RealWardkeep::kTeam;
        options.identity = test::RealWardkeep::developmentIdentity();
        test::signTestBundle(bundle, options);
    }

    test::RealWardkeep daemon;
    fs::path system = daemon.folder() / "system";
    fs::path units = system / "etc" / "systemd" / "system";
    fs::path configuration = system / "etc" / "tandrel" / "wardkeep.json";
    fs::path bin = daemon.folder() / "system-bin";
    fs::path bundle = system / "Applications" / "Tandrel.app";
    fs::path home = daemon.folder() / "home";
    fs::path rootCode = system / "usr" / "libexec" / "tandrel";
    std::shared_ptr<SystemdDaemonService> service;
    std::vector<std::string> accepted;
};

TEST_F(HelperRegistrationTest, InstallWritesTheUnitsAndTheDaemonTheyStartAnswersTheAdministrator) {
    WardkeepClient client(clientConfiguration(setup()), BootClock::shared());
    EXPECT_EQ(service->status(), WardkeepDaemonStatus::notRegistered);
    const auto failure = client.repairHelper(true, std::nullopt);
    ASSERT_FALSE(failure.has_value()) << failure->description();
    EXPECT_EQ(service->status(), WardkeepDaemonStatus::enabled);

    const fs::path helper = bundle / kEmbeddedHelperRelativePath;
    EXPECT_EQ(lines(bin / "pkexec.calls"),
              (std::vector<std::string>{(bundle / kEmbeddedInstallerRelativePath).string() + " install " + bundle.string()}));
    EXPECT_EQ(lines(bin / "systemctl.calls"),
              (std::vector<std::string>{"daemon-reload", "enable --now com.tandrel.pro.Wardkeep.socket",
                                        "is-enabled com.tandrel.pro.Wardkeep.socket", "is-active com.tandrel.pro.Wardkeep.socket",
                                        "is-enabled com.tandrel.pro.Wardkeep.socket", "is-active com.tandrel.pro.Wardkeep.socket"}));
    EXPECT_EQ(accepted, (std::vector<std::string>{helper.string() + " " + *artifactContentSHA256(helper)}));
    // The units name the helper's copy in the root-code folder and the configuration below the
    // destination root; the copy is the bundle's helper.
    const std::string serviceUnit = readText(units / kWardkeepServiceUnitName);
    const std::vector<std::string> command = wardkeepUnitExecStart(serviceUnit);
    EXPECT_EQ(command, (std::vector<std::string>{(rootCode / kRootCodeHelperName).string(), "--config", configuration.string()}));
    EXPECT_EQ(readText(rootCode / kRootCodeHelperName), readText(helper));
    const std::string socketUnit = readText(units / kWardkeepSocketUnitName);
    EXPECT_EQ(socketUnit, wardkeepSocketUnit(system / "run/tandrel/com.tandrel.pro.Wardkeep.sock", firstGroup().value_or("root")));
    // Only root and the administrators reach the socket.
    EXPECT_NE(socketUnit.find("\nSocketMode=0660\n"), std::string::npos);
    EXPECT_NE(socketUnit.find("\nSocketGroup=" + firstGroup().value_or("root") + "\n"), std::string::npos);
    EXPECT_EQ(service->registeredSocketPath(), system / "run/tandrel/com.tandrel.pro.Wardkeep.sock");
    for (const fs::path& written : {units / kWardkeepServiceUnitName, units / kWardkeepSocketUnitName, configuration}) {
        struct stat info {};
        ASSERT_EQ(::lstat(written.c_str(), &info), 0) << written;
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0644u) << written;
    }
    const auto settings = nlohmann::json::parse(readText(configuration));
    const std::optional<std::string> group = firstGroup();
    if (group) {
        EXPECT_EQ(settings.at("administratorGroup"), *group);
    }
    // Every tool the helper runs as root is the root-code folder's copy, none of the bundle's.
    for (const char* name : {"ditto", "xattr", "pkgutil", "spctl", "installer"})
        EXPECT_EQ(settings.at(std::string(name) + "Path"), (rootCode / "tools" / name).string()) << name;

    // systemd starts the helper from the unit with its socket; the signed program, run by an
    // administrator who is not root, gets the version this program requires.
    daemon.useCommandLine(command, configuration);
    daemon.start(true);
    const auto asked = daemon.runClient(bundle / "Contents/MacOS/Tandrel", {"version"});
    EXPECT_EQ(asked.outcome, (nlohmann::json{{"version", std::string(requiredHelperVersion)}})) << daemon.log();
}

TEST_F(HelperRegistrationTest, RepairRestoresRemovedUnitsAndUnregisterRemovesThem) {
    WardkeepClient client(clientConfiguration(setup()), BootClock::shared());
    ASSERT_FALSE(client.repairHelper(true, std::nullopt).has_value());
    // The administrator's own configuration outlives every repair.
    std::ofstream(configuration, std::ios::app) << "\n";
    const std::string kept = readText(configuration);

    for (std::string_view name : {kWardkeepSocketUnitName, kWardkeepServiceUnitName}) fs::remove(units / name);
    EXPECT_EQ(service->status(), WardkeepDaemonStatus::notRegistered);
    const auto repaired = client.repairHelper(true, std::nullopt);
    ASSERT_FALSE(repaired.has_value()) << repaired->description();
    EXPECT_EQ(service->status(), WardkeepDaemonStatus::enabled);
    EXPECT_TRUE(fs::exists(units / kWardkeepSocketUnitName));
    EXPECT_TRUE(fs::exists(units / kWardkeepServiceUnitName));
    EXPECT_EQ(readText(configuration), kept);

    // An explicit repair of an enabled helper replaces it: uninstall, then install.
    // Once installed, the installer's root-code copy (which the polkit action names) runs, and
    // copies the bundle's root code again.
    fs::remove(bin / "pkexec.calls");
    fs::remove(rootCode / "tools" / "xattr");
    ASSERT_FALSE(client.repairHelper(true, std::nullopt).has_value());
    EXPECT_TRUE(fs::is_regular_file(rootCode / "tools" / "xattr"));
    const std::string installer = (rootCode / kRootCodeInstallerName).string();
    EXPECT_EQ(lines(bin / "pkexec.calls"),
              (std::vector<std::string>{installer + " uninstall", installer + " install " + bundle.string()}));

    ASSERT_TRUE(service->unregisterDaemon().has_value());
    EXPECT_EQ(service->status(), WardkeepDaemonStatus::notRegistered);
    EXPECT_FALSE(fs::exists(units / kWardkeepSocketUnitName));
    EXPECT_FALSE(fs::exists(units / kWardkeepServiceUnitName));
    EXPECT_FALSE(fs::exists(units / "sockets.target.wants" / kWardkeepSocketUnitName));
    EXPECT_EQ(readText(configuration), kept);

    // A socket an administrator disabled waits for them: nothing is changed for it.
    ASSERT_FALSE(client.repairHelper(true, std::nullopt).has_value());
    fs::remove(units / "sockets.target.wants" / kWardkeepSocketUnitName);
    EXPECT_EQ(service->status(), WardkeepDaemonStatus::requiresApproval);
    fs::remove(bin / "pkexec.calls");
    const auto waiting = client.repairHelper(true, std::nullopt);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_NE(waiting->description().find("systemctl enable --now com.tandrel.pro.Wardkeep.socket"), std::string::npos)
        << waiting->description();
    EXPECT_FALSE(fs::exists(bin / "pkexec.calls"));
}

// What a repair says where this system lacks systemd or pkexec, and that a refused approval
// changes nothing.
TEST_F(HelperRegistrationTest, WithoutSystemdOrPkexecOrApprovalNothingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(SystemdDaemonService::Setup&)> change;
        std::string text;
    };
    const std::vector<Case> cases{
        {"no systemd", [](auto& s) { s.systemdRuntimeFolder = "/nonexistent/systemd"; }, "does not run systemd"},
        {"no pkexec", [](auto& s) { s.pkexec = "/nonexistent/pkexec"; },
         "pkexec, which is not installed, so it cannot install its helper itself. An administrator installs pkexec "
         "with \"sudo apt install pkexec\" and chooses Install again, or installs the helper from a terminal with \"sudo " +
             (bundle / kEmbeddedInstallerRelativePath).string() + " install " + bundle.string() + "\"."},
        {"approval refused", [this](auto& s) {
             daemon.writeScript(bin / "refusing-pkexec", "exit 126\n");
             s.pkexec = bin / "refusing-pkexec";
         }, "An administrator did not approve the helper's installation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = setup();
        c.change(changed);
        WardkeepClient client(clientConfiguration(changed), BootClock::shared());
        const auto failure = client.repairHelper(true, std::nullopt);
        ASSERT_TRUE(failure.has_value());
        EXPECT_NE(failure->description().find(c.text), std::string::npos) << failure->description();
        EXPECT_FALSE(fs::exists(units / kWardkeepServiceUnitName));
        EXPECT_FALSE(fs::exists(configuration));
    }
    auto absent = setup();
    absent.systemdRuntimeFolder = "/nonexistent/systemd";
    EXPECT_EQ(SystemdDaemonService(absent).status(), WardkeepDaemonStatus::notFound);
}

// A copy in the user's own Applications folder is told that it cannot set up the helper before
// polkit asks anyone for a password (the installer would refuse it only afterwards).
TEST_F(HelperRegistrationTest, TheUsersOwnCopyIsRefusedBeforeAnyPassword) {
    const fs::path own = home / "Applications" / "Tandrel.app";
    fs::create_directories(own.parent_path());
    fs::copy(bundle, own, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto configuration = clientConfiguration(setup());
    configuration.registration.mainBundle = own;
    WardkeepClient client(configuration, BootClock::shared());
    const WardkeepSetupState state = client.diagnoseSetup();
    EXPECT_EQ(state.kind, WardkeepSetupState::Kind::cannotInstallHere);
    EXPECT_NE(state.reason.find("in your own Applications folder"), std::string::npos) << state.reason;
    EXPECT_NE(state.reason.find("system-wide Applications folder, " + bundle.string()), std::string::npos) << state.reason;
    const auto failure = client.repairHelper(true, std::nullopt);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message, state.reason);
    EXPECT_FALSE(fs::exists(bin / "pkexec.calls"));  // no password asked
    EXPECT_FALSE(fs::exists(units / kWardkeepServiceUnitName));
    EXPECT_TRUE(accepted.empty());
}

// The installer is the boundary: it takes no destination from a pkexec caller, runs for root
// only, and installs only a signed Tandrel bundle that only root can change.
TEST_F(HelperRegistrationTest, TheInstallerRefusesWhatAnUnprivilegedCallerCouldSteer) {
    const std::vector<std::string> elsewhere{"--root", (daemon.folder() / "elsewhere").string(), "--systemctl",
                                             (bin / "systemctl").string(), "install", bundle.string()};
    auto [status, output] = runInstaller(elsewhere, {{"PKEXEC_UID", std::to_string(daemon.clientUid())}});
    EXPECT_EQ(status, 64) << output;
    EXPECT_NE(output.find("not accepted through pkexec"), std::string::npos) << output;
    std::tie(status, output) = runInstaller({"install", bundle.string()}, {}, "tandrel-wktest");
    EXPECT_EQ(status, 77) << output;

    const std::vector<std::string> here{"--root", system.string(), "--systemctl", (bin / "systemctl").string(), "install"};
    auto refused = [&](const std::string& path, const std::string& why) {
        SCOPED_TRACE(why);
        auto arguments = here;
        arguments.push_back(path);
        const auto [code, text] = runInstaller(arguments);
        EXPECT_EQ(code, 65) << text;
        EXPECT_FALSE(fs::exists(units / kWardkeepServiceUnitName));
        EXPECT_FALSE(fs::exists(bin / "systemctl.calls"));
        return text;
    };
    refused("Tandrel.app", "a relative path");
    fs::create_directory_symlink(bundle, system / "Applications" / "Link.app");
    refused((system / "Applications" / "Link.app").string(), "a link to the bundle");
    fs::create_directories(daemon.folder() / "unsigned.app" / "Contents");
    refused((daemon.folder() / "unsigned.app").string(), "not a signed bundle");
    // A bundle somebody else may change.
    fs::permissions(bundle / "Contents" / "Resources", fs::perms(0777));
    EXPECT_NE(refused(bundle.string(), "a folder others may write").find("only root can change"), std::string::npos);
    fs::permissions(bundle / "Contents" / "Resources", fs::perms(0755));
    // A root-owned link that leads out of the bundle (the root code would be read from elsewhere).
    fs::create_directories(daemon.folder() / "users-copy");
    fs::create_directory_symlink(daemon.folder() / "users-copy", bundle / "Contents" / "Elsewhere");
    EXPECT_NE(refused(bundle.string(), "a link out of the bundle").find("Contents/Elsewhere is not"), std::string::npos);
    fs::remove(bundle / "Contents" / "Elsewhere");
    ASSERT_EQ(::chown((bundle / kEmbeddedHelperRelativePath).c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    refused(bundle.string(), "a helper another user owns");
    ASSERT_EQ(::chown((bundle / kEmbeddedHelperRelativePath).c_str(), 0, 0), 0);
    std::ofstream(bundle / kEmbeddedHelperRelativePath, std::ios::app) << "changed";
    refused(bundle.string(), "a helper changed after signing");
}

// The installer makes its folders 0755 and its files 0644 whatever the umask it runs under, and
// checks them: at umask 000 a configuration folder any user could write would let anyone remove
// the configuration, and then the helper refuses to start.
TEST_F(HelperRegistrationTest, TheInstallerMakesItsFoldersAndFilesWithExplicitModesAtAnyUmask) {
    fs::remove_all(system / "etc");
    const auto [status, output] = install({"install", bundle.string()}, 0);
    ASSERT_EQ(status, 0) << output;
    const fs::path policy = system / "usr/share/polkit-1/actions" / kWardkeepPolkitPolicyName;
    for (const fs::path& folder : {system / "etc", system / "etc/tandrel", system / "etc/systemd", units,
                                   system / "usr/share/polkit-1/actions"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
        EXPECT_EQ(info.st_uid, 0u) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
    }
    for (const fs::path& file : {configuration, units / kWardkeepSocketUnitName, units / kWardkeepServiceUnitName, policy}) {
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 07777, 0644u) << file;
    }
    // The root-code folder: folders 0755, programs 0755, anchors 0644, all root's; the tool names
    // lead to the multi-call tool beside them.
    for (auto it = fs::recursive_directory_iterator(rootCode); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        ASSERT_EQ(::lstat(it->path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u) << it->path();
        EXPECT_EQ(info.st_gid, 0u) << it->path();
        if (S_ISLNK(info.st_mode))
            EXPECT_EQ(fs::read_symlink(it->path()), "platformtools") << it->path();
        else
            EXPECT_EQ(info.st_mode & 07777, it->path().extension() == ".pem" ? 0644u : 0755u) << it->path();
    }
    for (const char* program : {"com.tandrel.pro.Wardkeep", "com.tandrel.pro.WardkeepInstaller", "tools/platformtools",
                                "tools/xattr", "resources/CodeSigning/AppleRoots/development-root.pem"})
        EXPECT_TRUE(fs::is_regular_file(rootCode / program)) << program;
    // The product's own polkit action: an administrator's password, for the installer's root-code copy only.
    const std::string action = readText(policy);
    EXPECT_EQ(action, wardkeepPolkitPolicy(rootCode / kRootCodeInstallerName));
    EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                          (rootCode / kRootCodeInstallerName).string() + "</annotate>"),
              std::string::npos);
    for (const char* key : {"allow_any", "allow_inactive", "allow_active"})
        EXPECT_NE(action.find(std::string("<") + key + ">auth_admin</" + key + ">"), std::string::npos) << key;
    // It stays with the bundle it names: installing again from the window asks in Tandrel's name.
    ASSERT_EQ(install({"uninstall"}).first, 0);
    EXPECT_FALSE(fs::exists(units / kWardkeepServiceUnitName));
    EXPECT_EQ(readText(policy), action);
}

// Without systemd the installer's start does what systemd does with the units it wrote: only root
// and the administrators group reach the socket (0660), and the helper it hands the socket to
// serves the signed program of an administrator.
TEST_F(HelperRegistrationTest, StartServesTheUnitsSocketToTheAdministratorsGroupOnly) {
    // The group the test's clients carry (they run without supplementary groups): its members are
    // the administrators here.
    const group* own = ::getgrgid(daemon.clientGid());
    ASSERT_NE(own, nullptr);
    const std::string administrators = own->gr_name;
    fs::create_directories(configuration.parent_path());
    std::ofstream(configuration) << R"({"administratorGroup": ")" << administrators << "\"}\n";
    fs::permissions(configuration, fs::perms(0644));
    fs::remove_all(system / "run" / "systemd");  // no systemd here: nothing is enabled
    auto [status, output] = install({"install", bundle.string()});
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("does not run systemd as PID 1"), std::string::npos) << output;
    EXPECT_NE(output.find("sudo " + (rootCode / kRootCodeInstallerName).string() + " start"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(bin / "systemctl.calls"));

    const fs::path log = daemon.folder() / "started.log";
    const pid_t started = ::fork();
    if (started == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string program = (rootCode / kRootCodeInstallerName).string();
        const std::string root = system.string(), systemctl = (bin / "systemctl").string();
        ::execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--systemctl", systemctl.c_str(), "start",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path socket = system / "run/tandrel/com.tandrel.pro.Wardkeep.sock";
    for (int i = 0; i < 400 && readText(log).find("Listening for the program on") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    struct stat info {};
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0) << readText(log);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, daemon.clientGid());

    // A user outside the group cannot even connect.
    const pid_t outsider = ::fork();
    if (outsider == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::_exit(connected == 0 ? 0 : errno == EACCES ? 13 : 1);
    }
    int outcome = 0;
    ASSERT_EQ(::waitpid(outsider, &outcome, 0), outsider);
    EXPECT_EQ(WEXITSTATUS(outcome), 13);

    // The administrator's signed program gets its answer from the helper that start handed the socket.
    fs::create_directories(daemon.socketPath().parent_path());
    fs::create_symlink(socket, daemon.socketPath());
    const auto asked = daemon.runClient(bundle / "Contents/MacOS/Tandrel", {"version"});
    EXPECT_EQ(asked.outcome, (nlohmann::json{{"version", std::string(requiredHelperVersion)}})) << readText(log);

    // Uninstalling without systemd stops the helper start became, asks systemd nothing, and says so.
    const auto [removed, said] = install({"uninstall"});
    EXPECT_EQ(removed, 0) << said;
    EXPECT_NE(said.find("The helper started by hand (process " + std::to_string(started) + ") was stopped."),
              std::string::npos) << said;
    EXPECT_FALSE(fs::exists(bin / "systemctl.calls"));
    EXPECT_FALSE(fs::exists(units / kWardkeepServiceUnitName));
    EXPECT_FALSE(fs::exists(socket));
    // It has already ended, by the stop uninstall sent, not by this test.
    ASSERT_EQ(::waitpid(started, &outcome, WNOHANG), started);
    EXPECT_TRUE(WIFEXITED(outcome) || (WIFSIGNALED(outcome) && WTERMSIG(outcome) == SIGTERM)) << outcome;
}

// A copy built from source is signed with an identity its install command made as root on this
// computer. The installer trusts that anchor only when an administrator asks for it from a terminal,
// and only from a file only root can change (never the build's own anchor, whose key the building
// user holds); the configuration records that, and later installs and repairs (through pkexec,
// from the window) then accept the same copy.
TEST_F(HelperRegistrationTest, AnAnchorMadeOnThisComputerIsTrustedOnlyAtAnAdministratorsRequest) {
    makeDevelopmentBuild();
    auto [status, output] = install({"install", bundle.string()});
    EXPECT_EQ(status, 65) << output;
    EXPECT_NE(output.find("sudo ./scripts/install.sh"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(configuration));

    // The anchor where the user who built the copy could change it is refused.
    const fs::path usersFolder = daemon.folder() / "users-signing";
    fs::create_directories(usersFolder);
    fs::copy_file(test::RealWardkeep::developmentAnchor(), usersFolder / "anchor.pem");
    ASSERT_EQ(::chown(usersFolder.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    std::tie(status, output) = install({"install", "--trust-anchor", (usersFolder / "anchor.pem").string(), bundle.string()});
    EXPECT_EQ(status, 64) << output;
    EXPECT_NE(output.find("which others may change"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(configuration));

    const fs::path signing = system / "var" / "lib" / "tandrel" / "signing";
    fs::create_directories(signing);
    fs::copy_file(test::RealWardkeep::developmentAnchor(), signing / "anchor.pem");
    const std::string anchor = (signing / "anchor.pem").string();
    std::tie(status, output) = runInstaller({"install", "--trust-anchor", anchor, bundle.string()},
                                            {{"PKEXEC_UID", std::to_string(daemon.clientUid())}});
    EXPECT_EQ(status, 64) << output;
    EXPECT_FALSE(fs::exists(configuration));

    std::tie(status, output) = install({"install", "--trust-anchor", anchor, bundle.string()});
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("because you asked for it"), std::string::npos) << output;
    const fs::path copy = configuration.parent_path() / "machine-anchor.pem";
    EXPECT_EQ(readText(copy), readText(anchor));
    const auto settings = nlohmann::json::parse(readText(configuration));
    EXPECT_EQ(settings.at("anchorFiles"), nlohmann::json::array({copy.string()}));
    EXPECT_NE(settings.at("developmentAnchorApproval").get<std::string>().find("an administrator asked"), std::string::npos);

    // A later install without the option, as the window's repair runs it, accepts the same build.
    std::tie(status, output) = install({"install", bundle.string()});
    EXPECT_EQ(status, 0) << output;
}

// systemd may start the helper in a mount namespace of its own (its sandboxing): the helper then
// checks clients in the view of the process that started it, reads their bundles as they see
// them (through /proc/<pid>/root), and still serves the signed program. Here the helper's own view
// hides the application folder the client runs from under an empty file system: only the
// client's view holds its bundle.
TEST_F(HelperRegistrationTest, AHelperInAMountNamespaceOfItsOwnServesClientsOfTheHostView) {
    if (const auto refused = test::privateMountNamespaceRefusal()) GTEST_SKIP() << *refused;
    WardkeepClient client(clientConfiguration(setup()), BootClock::shared());
    ASSERT_FALSE(client.repairHelper(true, std::nullopt).has_value());
    std::vector<std::string> command{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind /usr /usr && mount -o remount,bind,ro /usr && mount -t tmpfs tmpfs '" +
                                         (system / "Applications").string() + "' && exec \"$0\" \"$@\""};
    for (const std::string& word : wardkeepUnitExecStart(readText(units / kWardkeepServiceUnitName))) command.push_back(word);
    daemon.useCommandLine(command, configuration);
    daemon.start(true);
    const auto asked = daemon.runClient(bundle / "Contents/MacOS/Tandrel", {"version"});
    EXPECT_EQ(asked.outcome, (nlohmann::json{{"version", std::string(requiredHelperVersion)}})) << daemon.log();
    EXPECT_TRUE(daemon.logHas("clients are checked in the host's view")) << daemon.log();
}

}  // namespace
}  // namespace tandrel
