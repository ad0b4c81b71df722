/*
 * Checks the facts reported about the host: the architecture name, the macOS version to present
 * and the name of the running system. The version is steered through an environment variable,
 * which is state of the whole process, so its test clears it at the end.
 */
#include "platform/SystemFacts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tandrel {

TEST(SystemFacts, ArchitectureUsesMacNames) {
    auto arch = SystemFacts::machineArchitecture();
    EXPECT_NE(arch, "aarch64");
    EXPECT_NE(arch, "amd64");
    EXPECT_FALSE(SystemFacts::isTranslated());
}

TEST(SystemFacts, MacOSVersionComesFromSettingOrDefault) {
    struct Case { const char* value; const char* expected; };
    // A setting is taken whole or not at all: "15" stays "15" without padding, while a letter or
    // an empty component, as in "14.", brings the default.
    const Case cases[] = {
        {nullptr, "14.5.0"}, {"", "14.5.0"}, {"13.6.1", "13.6.1"},
        {"15", "15"}, {"14.x", "14.5.0"}, {".14", "14.5.0"}, {"14.", "14.5.0"},
    };
    for (const auto& c : cases) {
        if (c.value) setenv("TANDREL_MACOS_VERSION", c.value, 1); else unsetenv("TANDREL_MACOS_VERSION");
        EXPECT_EQ(SystemFacts::macOSVersion(), c.expected) << (c.value ? c.value : "(unset)");
    }
    unsetenv("TANDREL_MACOS_VERSION");
}

// The running system is named from os-release, as the user knows it, with the kernel beside it.
TEST(SystemFacts, TheRunningSystemIsNamedFromOsRelease) {
    // PRETTY_NAME wins; without it NAME and VERSION are joined by a space. A backslash is an
    // escape inside double quotes but stays as it is in an unquoted value.
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"# comment\nNAME='Fedora Linux'\nVERSION=40\n", "Fedora Linux 40"},
        {"NAME=Arch\\ \"Linux\"\n", "Arch\\ \"Linux\""},
        {"PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemFacts::osReleaseName(c.text), c.name) << c.text;

    const std::filesystem::path file = std::filesystem::temp_directory_path() / "tandrel-os-release-test";
    {
        // The stream closes with this block, so the text is on disk before it is read.
        std::ofstream out(file);
        out << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    }
    const std::string shown = SystemFacts::runningSystem(file);
    std::filesystem::remove(file);
    EXPECT_TRUE(shown.starts_with("Debian GNU/Linux 12 (bookworm), Linux ")) << shown;
    EXPECT_EQ(shown.find("macOS"), std::string::npos);
    // Without the file, the kernel part stands alone, with no leading comma.
    EXPECT_TRUE(SystemFacts::runningSystem("/nonexistent/os-release").starts_with("Linux "));
}

}  // namespace tandrel
