#include "platform/SecretServiceKeychainStore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateSessionBus.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Starts a program with extra environment variables; its standard input and output are the
// given descriptors (-1: /dev/null). The pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
            int input, int output) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(input >= 0 ? input : null, 0);
    ::dup2(output >= 0 ? output : null, 1);
    ::dup2(null, 2);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A private session bus with a gnome-keyring-daemon serving the Secret Service on it, all under a
// temporary folder. By default its login keyring is created and unlocked with a throwaway
// password. A fresh keyring has none: the first write to its default collection would have to
// ask for a new keyring's password, and the prompter the bus would start for that only records
// that it was asked (promptsAsked).
class PrivateSecretService {
public:
    enum class Keyring { unlockedLogin, fresh };

    explicit PrivateSecretService(Keyring keyring = Keyring::unlockedLogin)
        : bus_(keyring == Keyring::fresh ? std::make_unique<test::PrivateSessionBus>(prompterServices())
                                         : std::make_unique<test::PrivateSessionBus>()) {
        for (const char* tool : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-send"}) {
            if (!fs::exists(tool)) {
                failure_ = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
                return;
            }
        }
        if (!bus_->failure().empty()) {
            failure_ = bus_->failure();
            return;
        }
        for (const char* folder : {"run", "data", "config", "home"}) fs::create_directories(dir_ / folder);
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        environment_ = {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                        {"XDG_DATA_HOME", (dir_ / "data").string()},
                        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                        {"HOME", (dir_ / "home").string()},
                        {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};

        int password[2];
        if (::pipe2(password, O_CLOEXEC) != 0) {
            failure_ = "no pipe for the keyring password";
            return;
        }
        std::vector<std::string> daemon{"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (keyring == Keyring::unlockedLogin) daemon.push_back("--unlock");
        keyring_ = spawn(daemon, environment_, password[0], -1);
        ::close(password[0]);
        (void)!::write(password[1], "throwaway", 9);
        ::close(password[1]);
        // The daemon has started once it owns the Secret Service's name on the bus.
        if (!waitFor([&] { return nameHasOwner(); })) {
            failure_ = "gnome-keyring-daemon did not take the Secret Service's name on the private bus";
            return;
        }

        const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (previous != nullptr) previousAddress_ = previous;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }

    // How many times a password prompt was asked for.
    int promptsAsked() const {
        std::ifstream marks(prompts_ / "asked");
        int count = 0;
        for (std::string line; std::getline(marks, line);) ++count;
        return count;
    }

    ~PrivateSecretService() {
        if (previousAddress_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        stop(keyring_);
    }

    // Empty when the service runs; else why it could not start.
    const std::string& failure() const { return failure_; }

private:
    // The desktop's two prompters, each a script that notes the request and exits without
    // answering it (the keyring then treats the prompt as dismissed).
    std::filesystem::path prompterServices() {
        const fs::path record = prompts_ / "asked";
        const fs::path script = prompts_.write("prompter", "#!/bin/sh\necho asked >> '" + record.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        for (const char* name : {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"})
            prompts_.write(fs::path("services") / (std::string(name) + ".service"),
                           "[D-BUS Service]\nName=" + std::string(name) + "\nExec=" + script.string() + "\n");
        return prompts_ / "services";
    }

    template <class Condition>
    static bool waitFor(Condition condition) {
        // Real time only bounds a start that never happens.
        for (int i = 0; i < 300; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    bool nameHasOwner() const {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) return false;
        const pid_t pid = spawn({"/usr/bin/dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 "string:org.freedesktop.secrets"},
                                environment_, -1, output[1]);
        ::close(output[1]);
        std::string reply;
        char buffer[256];
        ssize_t count = 0;
        while ((count = ::read(output[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(count));
        ::close(output[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return reply.find("boolean true") != std::string::npos;
    }

    test::TempDir prompts_;
    std::unique_ptr<test::PrivateSessionBus> bus_;
    test::TempDir dir_;
    std::vector<std::pair<std::string, std::string>> environment_;
    pid_t keyring_ = -1;
    std::string failure_;
    std::optional<std::string> previousAddress_;
};

// One text item through the item store: absent before the first save, replaced in place by the
// next (still one item), a value that is not UTF-8 read as absent and replaced by the next save,
// and deleting twice succeeds.
void checkKeychainTextItem(KeychainItemStoring& items) {
    const KeychainStore item(items, "com.tandrel.user-source-trust", "v1");
    auto missing = item.load();
    ASSERT_TRUE(missing) << missing.error().description();
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(item.save(R"({"allowsUnattended":false,"sources":[]})"));
    EXPECT_EQ(item.load()->value_or(""), R"({"allowsUnattended":false,"sources":[]})");
    ASSERT_TRUE(item.save("second → value"));
    EXPECT_EQ(item.load()->value_or(""), "second → value");
    auto duplicate = items.add("com.tandrel.user-source-trust", "v1", "x");
    ASSERT_FALSE(duplicate);  // replaced in place: still exactly one item
    EXPECT_EQ(duplicate.error().kind, KeychainError::Kind::duplicateItem);
    EXPECT_FALSE(KeychainStore(items, "com.tandrel.user-source-trust", "v2").load()->has_value());

    ASSERT_TRUE(items.replace("com.tandrel.user-source-trust", "v1", std::string("\xFF\xFE not text", 11)));
    auto notText = item.load();
    ASSERT_TRUE(notText);
    EXPECT_FALSE(*notText);
    ASSERT_TRUE(item.save("text again"));
    EXPECT_EQ(item.load()->value_or(""), "text again");

    EXPECT_TRUE(item.remove());
    EXPECT_FALSE(item.load()->has_value());
    EXPECT_TRUE(item.remove());
}

TEST(SecretServiceKeychainStore, KeepsOneTextItemInARealSecretService) {
    PrivateSecretService service;
    if (!service.failure().empty()) GTEST_SKIP() << "No Secret Service for this test: " << service.failure();
    auto store = SecretServiceKeychainStore::connect();
    ASSERT_TRUE(store);
    checkKeychainTextItem(*store);
}

TEST(SecretServiceKeychainStore, KeepsOneTextItemInTheFileStore) {
    test::TempDir dir;
    KeychainFileStore store(dir / "Keys");
    checkKeychainTextItem(store);
    // Saved twice and deleted: the private folder holds no item and no temporary file.
    EXPECT_TRUE(fs::is_empty(dir / "Keys"));
    ASSERT_TRUE(KeychainStore(store, "com.tandrel.user-source-trust", "v1").save("kept"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Keys"), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::status(dir / "Keys").permissions() & fs::perms::all, fs::perms::owner_all);
    const auto item = *store.itemPath("com.tandrel.user-source-trust", "v1");
    EXPECT_EQ(fs::status(item).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SecretServiceKeychainStore, KeepsItemsInARealSecretService) {
    PrivateSecretService service;
    if (!service.failure().empty()) GTEST_SKIP() << "No Secret Service for this test: " << service.failure();

    auto store = SecretServiceKeychainStore::connect();
    ASSERT_TRUE(store);
    const std::string serviceName = "com.tandrel.update-info-cache-authentication";
    const std::string key("\x00\x01\xFFkey bytes\x7F", 13);

    auto missing = store->find(serviceName, "hmac-v1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, KeychainError::Kind::itemNotFound);

    ASSERT_TRUE(store->add(serviceName, "hmac-v1", key)) << "add";
    auto found = store->find(serviceName, "hmac-v1");
    ASSERT_TRUE(found) << found.error().description();
    EXPECT_EQ(*found, key);
    EXPECT_FALSE(store->find(serviceName, "hmac-v2"));  // the account tells items apart

    auto again = store->add(serviceName, "hmac-v1", "another key");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, KeychainError::Kind::duplicateItem);
    EXPECT_EQ(*store->find(serviceName, "hmac-v1"), key);  // the first is kept
    EXPECT_EQ(again.error().description().find("another"), std::string::npos);

    EXPECT_TRUE(store->remove(serviceName, "hmac-v1"));
    EXPECT_EQ(store->find(serviceName, "hmac-v1").error().kind, KeychainError::Kind::itemNotFound);
    EXPECT_EQ(store->remove(serviceName, "hmac-v1").error().kind, KeychainError::Kind::itemNotFound);
    EXPECT_EQ(store->add("", "hmac-v1", key).error().kind, KeychainError::Kind::invalidName);

    // The user's key store is the Secret Service, and nothing lands in the file store's folder.
    test::TempDir files;
    auto keychain = openUserKeychain(files / "Keys");
    EXPECT_TRUE(keychain.usesSecretService);
    ASSERT_TRUE(keychain.store->add(serviceName, "hmac-v1", key));
    EXPECT_EQ(keychain.store->holder(serviceName, "hmac-v1"), KeychainHolder::secretService);
    EXPECT_FALSE(fs::exists(files / "Keys"));
}

// A fresh desktop keyring (no default collection yet) would ask for a new keyring's password on the
// first write. The key goes to the private folder instead, without a prompt, and the next start
// reads the same key there: nothing is held up by, or lost to, a prompt nobody answered.
TEST(SecretServiceKeychainStore, AFreshKeyringIsNeverAskedForAPassword) {
    PrivateSecretService service(PrivateSecretService::Keyring::fresh);
    if (!service.failure().empty()) GTEST_SKIP() << "No Secret Service for this test: " << service.failure();
    test::TempDir files;
    const std::string serviceName = "com.tandrel.update-info-cache-authentication";
    const std::string key("\x00\x01\xFFkey bytes\x7F", 13);
    {
        auto launch = openUserKeychain(files / "Keys");
        EXPECT_TRUE(launch.usesSecretService);
        EXPECT_EQ(launch.store->find(serviceName, "hmac-v1").error().kind, KeychainError::Kind::itemNotFound);
        ASSERT_TRUE(launch.store->add(serviceName, "hmac-v1", key));
        EXPECT_EQ(launch.store->holder(serviceName, "hmac-v1"), KeychainHolder::fileStore);
        EXPECT_EQ(launch.store->find(serviceName, "hmac-v1").value_or(""), key);
        ASSERT_TRUE(KeychainStore(*launch.store, "com.tandrel.user-source-trust", "v1").save("{}"));
    }
    auto nextLaunch = openUserKeychain(files / "Keys");
    EXPECT_EQ(nextLaunch.store->find(serviceName, "hmac-v1").value_or(""), key);
    EXPECT_EQ(KeychainStore(*nextLaunch.store, "com.tandrel.user-source-trust", "v1").load()->value_or(""), "{}");
    EXPECT_EQ(service.promptsAsked(), 0);

    // The service alone refuses to write where only a prompt could make room.
    auto direct = SecretServiceKeychainStore::connect();
    ASSERT_TRUE(direct);
    auto refused = direct->add(serviceName, "hmac-v2", key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, KeychainError::Kind::needsUserInteraction);
    EXPECT_EQ(service.promptsAsked(), 0);
}

TEST(SecretServiceKeychainStore, WithoutAServiceTheFileStoreIsUsed) {
    test::TempDir dir;
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);

    EXPECT_FALSE(SecretServiceKeychainStore::connect());
    auto keychain = openUserKeychain(dir / "Keys");
    EXPECT_FALSE(keychain.usesSecretService);
    ASSERT_TRUE(keychain.store->add("com.tandrel.update-info-cache-authentication", "hmac-v1", "k"));
    EXPECT_TRUE(fs::exists(dir / "Keys"));

    if (saved)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tandrel
