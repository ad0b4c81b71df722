#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "base/Files.h"

namespace tandrel {

// The per-user folders the program keeps its files in. The composition root fills this once
// and hands the folders to each service; no service looks them up itself.
struct Paths {
    std::filesystem::path applicationSupport;  // $XDG_DATA_HOME/Tandrel (default ~/.local/share/Tandrel)
    std::filesystem::path logs;                // $XDG_STATE_HOME/Tandrel/Logs (default ~/.local/state/Tandrel/Logs)
    std::filesystem::path caches;              // $XDG_CACHE_HOME/Tandrel (default ~/.cache/Tandrel)
    std::filesystem::path temporary;           // private to the user, see fromEnvironment

    // The folders of the user running the process, from its environment. The temporary folder
    // is created (or checked) here; the others are created by the services that use them.
    static std::expected<Paths, FileError> forCurrentUser();

    // The same from a given environment (variable name to value). XDG variables that are unset,
    // empty or relative are ignored, as the XDG base directory rules ask. HOME falls back to the
    // password database. The temporary folder is $XDG_RUNTIME_DIR/tandrel, or, without a runtime
    // folder, "tmp" in the caches folder (never a predictable name in a shared /tmp); either is
    // created 0700 and must be a real folder owned by the user, so another user cannot plant or
    // read it.
    static std::expected<Paths, FileError> fromEnvironment(const std::map<std::string, std::string>& environment);

    // The same folders without creating or checking anything: what a launch finds out before it
    // may change anything in the home folder.
    static std::expected<Paths, FileError> locate(const std::map<std::string, std::string>& environment);
    // The variables locate and forCurrentUser read, from the process's environment.
    static std::map<std::string, std::string> currentEnvironment();

    // The user's home folder as the process's environment names it (HOME), else "/".
    static std::filesystem::path homeFolder();

    // The root under which the program looks for Homebrew's standard prefixes:
    // $TANDREL_HOMEBREW_ROOT when that is an absolute path, else "/". Lets a test installation
    // (a fake brew in a temporary root) stand where Homebrew would be.
    static std::filesystem::path homebrewRoot();

    // The program's settings folder: $XDG_CONFIG_HOME/Tandrel when that is an absolute path, else
    // ~/.config/Tandrel. Nothing is created.
    static std::filesystem::path configurationFolder();

    // All four folders under one root, for tests. Nothing is created.
    static Paths under(const std::filesystem::path& root);
};

}  // namespace tandrel
