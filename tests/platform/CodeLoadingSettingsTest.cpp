/*
 * Checks which environment entries and program arguments survive the clean-up before a start. One
 * mixed list of each goes through cleanedStart, which returns the kept entries in their order and
 * a flag telling whether something was dropped. carriesCodeLoadingSettings then answers the
 * yes-or-no question for the same kind of data given as NUL-separated blocks.
 */
#include "platform/CodeLoadingSettings.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(CodeLoadingSettings, OnlyTheListedVariablesAndNoPluginOptionsAreKept) {
    const std::vector<std::string> environment{
        "PATH=/usr/bin:/bin", "HOME=/home/a", "LANG=C.UTF-8", "LC_TIME=de_DE.UTF-8", "XDG_CONFIG_HOME=/home/a/.config",
        "DISPLAY=:0", "TANDREL_HTTP_CA_FILE=/tmp/ca.pem", "HOMEBREW_NO_ANALYTICS=1", "QT_QPA_PLATFORM=offscreen",
        "QT_QPA_PLATFORM=wayland;xcb", "QT_SCALE_FACTOR=2",
        // Dropped: code, or configuration that loads code.
        "LD_PRELOAD=/tmp/x.so", "LD_LIBRARY_PATH=/tmp", "GCONV_PATH=/tmp", "OPENSSL_CONF=/tmp/o.cnf",
        "OPENSSL_MODULES=/tmp", "OPENSSL_ENGINES=/tmp", "QT_PLUGIN_PATH=/tmp", "QT_QPA_PLATFORM_PLUGIN_PATH=/tmp",
        "QT_QPA_PLATFORMTHEME=gtk3", "QT_STYLE_OVERRIDE=x", "GIO_MODULE_DIR=/tmp", "GTK_PATH=/tmp", "GTK_MODULES=x",
        "SSL_CERT_FILE=/tmp/ca.pem", "QT_QPA_PLATFORM=xcb:/tmp/x", "NOEQUALS", "=x", "TANDREL_X-Y=1",
        // Dropped: the allocator's settings (the program sets its own first thing).
        "GLIBC_TUNABLES=glibc.malloc.arena_max=64", "MALLOC_ARENA_MAX=64", "MALLOC_MMAP_THRESHOLD_=33554432"};
    const std::vector<std::string> arguments{"Tandrel", "-platformpluginpath", "/tmp", "--platformtheme", "gtk3",
                                             "-plugin=evdev", "-style", "x", "-stylesheet", "/tmp/s.qss",
                                             "-testability", "-qmljsdebugger=port:1", "-platform", "offscreen",
                                             "-platform", "xcb:/tmp/x", "--reopen", "/tmp"};
    const CleanStart clean = cleanedStart(arguments, environment);
    EXPECT_TRUE(clean.changed);
    // The entries to keep are the first eleven of the list, so a new kept variable goes above the
    // dropped ones and the 11 grows with it. Values count as well as names: QT_QPA_PLATFORM stays
    // with offscreen and with wayland;xcb, but goes with xcb:/tmp/x.
    EXPECT_EQ(clean.environment, std::vector<std::string>(environment.begin(), environment.begin() + 11));
    // A dropped option takes its separate value along (-style goes with x), while -plugin=evdev is
    // one argument. -platform is judged by its value, like the variable.
    EXPECT_EQ(clean.arguments, (std::vector<std::string>{"Tandrel", "-platform", "offscreen", "--reopen", "/tmp"}));
    EXPECT_FALSE(cleanedStart(clean.arguments, clean.environment).changed);  // a clean start stays as it is

    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs; a plain literal would end at the first one and hide
    // the later entries.
    EXPECT_FALSE(carriesCodeLoadingSettings("PATH=/bin\0HOME=/h\0"s, "Tandrel\0--socket\0/x\0"s));
    EXPECT_TRUE(carriesCodeLoadingSettings("PATH=/bin\0OPENSSL_CONF=/x\0"s, "Tandrel\0"s));
    EXPECT_TRUE(carriesCodeLoadingSettings("PATH=/bin\0GLIBC_TUNABLES=glibc.malloc.tcache_count=64\0"s, "Tandrel\0"s));
    EXPECT_TRUE(carriesCodeLoadingSettings("PATH=/bin\0"s, "Tandrel\0-platformpluginpath\0/x\0"s));
}

}  // namespace
}  // namespace tandrel
