#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// The signed programs (the application and the relauncher) load code only from their bundle and
// the system. Environment variables and command-line options can name other code or
// configuration that loads code: the dynamic loader's LD_* variables, GCONV_PATH, OPENSSL_CONF
// and its module folders, Qt's plugin paths and plugin selectors, GIO and GTK module folders, and
// Qt's -platformpluginpath, -platformtheme, -plugin, -style, -stylesheet, -testability and
// -qmljsdebugger options. Rather than chase every such name, the programs keep only the
// variables on a short list of what they and the tools they start really use, and drop those
// options.

// Whether the environment entry "NAME=value" is one the signed programs keep: the desktop
// session's (PATH, HOME, USER, LANG, LC_*, XDG_*, DISPLAY, WAYLAND_DISPLAY, the session bus,
// proxies, ...), Qt's scaling settings, QT_QPA_PLATFORM naming plugins by name only, and the
// program's own TANDREL_* and Homebrew's HOMEBREW_* settings.
bool isKeptEnvironmentEntry(std::string_view entry);

// How many arguments, from `index` on, form an option that names code to load (0: keep it).
std::size_t codeLoadingArgumentSpan(const std::vector<std::string>& arguments, std::size_t index);

struct CleanStart {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    bool changed = false;  // something was dropped
};
CleanStart cleanedStart(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);

// Called first thing in main, before any library initialises. When the process was started with
// something to drop, it starts itself again (the same executable, same process) with only what
// it keeps, so the loader, the libraries and /proc/<pid>/environ and cmdline all see the clean
// start. Should that fail, the environment and argv are cleaned in place (argv is compacted; the
// new count is returned) and the process goes on; the helper then still refuses it, as its
// /proc start-up record still shows what was dropped.
int startWithoutCodeLoadingSettings(int argc, char** argv);

// The helper's view of a peer: whether its start-up environment and arguments (as
// /proc/<pid>/environ and cmdline give them: NUL-separated) carry anything the signed programs
// drop.
bool carriesCodeLoadingSettings(std::string_view environmentBlock, std::string_view argumentBlock);

}  // namespace tandrel
