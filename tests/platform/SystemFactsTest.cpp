#include "platform/SystemFacts.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandrel {

TEST(SystemFacts, ArchitectureUsesMacNames) {
    auto arch = SystemFacts::machineArchitecture();
    EXPECT_NE(arch, "aarch64");
    EXPECT_NE(arch, "amd64");
    EXPECT_FALSE(SystemFacts::isTranslated());
}

TEST(SystemFacts, MacOSVersionComesFromSettingOrDefault) {
    struct Case { const char* value; const char* expected; };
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

}  // namespace tandrel
