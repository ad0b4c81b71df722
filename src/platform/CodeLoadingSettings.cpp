/*
 * Filters a process's environment and command line down to what it may keep, and starts the
 * executable again when something had to go. Two checks judge one entry or one argument at a time;
 * cleanedStart runs them over whole lists and records whether anything was dropped. The start-up
 * path and the check of NUL-separated blocks both go through cleanedStart, so they judge by the
 * same rules.
 */
#include "platform/CodeLoadingSettings.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tandrel {

namespace {

constexpr std::array kKeptNames{
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TERM", "COLORTERM", "NO_COLOR", "PWD",
    "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK",
    "DESKTOP_SESSION", "SESSION_MANAGER", "INVOCATION_ID", "JOURNAL_STREAM", "http_proxy", "https_proxy",
    "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
    "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_FONT_DPI",
    "QT_ACCESSIBILITY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build's own runtime settings (suppressions in the tests).
    "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
#endif
};
// These match the start of a name, while the names above must match in full.
constexpr std::array kKeptPrefixes{"LC_", "XDG_", "TANDREL_", "HOMEBREW_"};

// Qt's options that name code or configuration to load; the first five take a value.
constexpr std::array kOptionsWithValue{"platformpluginpath", "platformtheme", "plugin", "style", "stylesheet"};
constexpr std::array kOptionsAlone{"testability"};
constexpr std::string_view kOptionPrefixes[] = {"qmljsdebugger"};

// Compares character ranges rather than calling isalnum, so the result does not depend on the
// locale. Empty text is refused.
bool isAsciiName(std::string_view text, std::string_view others) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alphanumeric && others.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Platform plugins by name ("xcb", "offscreen", "wayland;xcb"): Qt finds them only in its own
// plugin folders.
bool isPluginNameList(std::string_view value) {
    std::size_t start = 0;
    // The comparison includes the end so that an empty last item is still checked: "xcb;" leaves
    // start at 4, the size, and the empty item is refused. An empty value is refused the same way.
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        if (!isAsciiName(value.substr(start, end - start), "_-")) return false;
        start = end + 1;
    }
    return true;
}

// The option's name without its one or two leading dashes and any "=value"; empty for an
// argument that is not an option.
std::string_view optionName(std::string_view argument) {
    if (argument.size() < 2 || argument[0] != '-') return {};
    // "--style=x" and "-style=x" both give "style"; a bare "--" gives an empty name and so counts
    // as no option.
    argument.remove_prefix(argument[1] == '-' ? 2 : 1);
    return argument.substr(0, argument.find('='));
}

}  // namespace

bool isKeptEnvironmentEntry(std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    // Decided by its value before the lists are tried: "wayland;xcb" is kept, but a value with a
    // slash or a colon is dropped.
    if (name == "QT_QPA_PLATFORM") return isPluginNameList(value);
    for (std::string_view kept : kKeptNames)
        if (name == kept) return true;
    for (std::string_view prefix : kKeptPrefixes)
        if (name.starts_with(prefix) && isAsciiName(name, "_")) return true;
    return false;
}

std::size_t codeLoadingArgumentSpan(const std::vector<std::string>& arguments, std::size_t index) {
    if (index == 0 || index >= arguments.size()) return 0;  // the program's own name stays
    const std::string_view argument = arguments[index];
    const std::string_view name = optionName(argument);
    if (name.empty()) return 0;
    const bool inline_ = argument.find('=') != std::string_view::npos;
    // "-style=x" spans 1 and "-style x" spans 2. As the last argument "-style" spans 1, so the
    // span never reaches past the list.
    for (std::string_view option : kOptionsWithValue)
        if (name == option) return inline_ || index + 1 == arguments.size() ? 1 : 2;
    for (std::string_view option : kOptionsAlone)
        if (name == option) return 1;
    for (std::string_view prefix : kOptionPrefixes)
        if (name.starts_with(prefix)) return 1;
    // -platform takes plugins by name only.
    if (name == "platform") {
        if (inline_) return isPluginNameList(argument.substr(argument.find('=') + 1)) ? 0 : 1;
        if (index + 1 == arguments.size()) return 1;
        // A result of 0 keeps only the option itself; the caller then judges the value at the next
        // index as an argument of its own.
        return isPluginNameList(arguments[index + 1]) ? 0 : 2;
    }
    return 0;
}

CleanStart cleanedStart(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    CleanStart clean;
    // The step varies, so the loop header has none: from "app", "-style", "x", "file" the span of
    // 2 leaves "app" and "file".
    for (std::size_t index = 0; index < arguments.size();) {
        const std::size_t span = codeLoadingArgumentSpan(arguments, index);
        if (span == 0) {
            clean.arguments.push_back(arguments[index]);
            ++index;
        } else {
            clean.changed = true;
            index += span;
        }
    }
    for (const std::string& entry : environment) {
        if (isKeptEnvironmentEntry(entry)) clean.environment.push_back(entry);
        else clean.changed = true;
    }
    return clean;
}

int startWithoutCodeLoadingSettings(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
    CleanStart clean = cleanedStart(arguments, environment);
    // Each restart passes on strictly fewer items than it received, so the restarts come to an end
    // here.
    if (!clean.changed) return argc;

    std::vector<char*> newArguments;
    // The pointers refer to the strings inside clean, which must stay unchanged until execve has
    // been called.
    for (auto& argument : clean.arguments) newArguments.push_back(argument.data());
    newArguments.push_back(nullptr);
    std::vector<char*> newEnvironment;
    for (auto& entry : clean.environment) newEnvironment.push_back(entry.data());
    newEnvironment.push_back(nullptr);
    ::execve("/proc/self/exe", newArguments.data(), newEnvironment.data());

    // The new start failed: clean what this process still reads.
    ::clearenv();
    for (const std::string& entry : clean.environment) {
        // The separator is certain to be found, because entries without one were dropped by
        // cleanedStart.
        const auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    int kept = 0;
    for (int index = 0; index < argc;) {
        const std::size_t span = codeLoadingArgumentSpan(arguments, static_cast<std::size_t>(index));
        // Spans are looked up in the copy, so overwriting argv does not disturb them. kept never
        // passes index, so no pointer is overwritten before it has been read.
        if (span == 0) argv[kept++] = argv[index++];
        else index += static_cast<int>(span);
    }
    argv[kept] = nullptr;
    return kept;
}

bool carriesCodeLoadingSettings(std::string_view environmentBlock, std::string_view argumentBlock) {
    auto split = [](std::string_view block) {
        std::vector<std::string> items;
        std::size_t start = 0;
        // Stopping at the size means that a final NUL ends the last item without adding an empty
        // one: "A=1" plus NUL gives one item.
        while (start < block.size()) {
            std::size_t end = block.find('\0', start);
            if (end == std::string_view::npos) end = block.size();
            items.emplace_back(block.substr(start, end - start));
            start = end + 1;
        }
        return items;
    };
    return cleanedStart(split(argumentBlock), split(environmentBlock)).changed;
}

}  // namespace tandrel
