#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// A cask's installed state as brew reports it after an operation.
struct HomebrewCaskReconciliation {
    std::string installedVersion;
    std::string currentVersion;
    bool isOutdated = false;

    bool operator==(const HomebrewCaskReconciliation&) const = default;
};

// The installed version, cut before its first "," and trimmed, is not empty and equals the
// current version cut the same way, and the cask is not outdated.
bool homebrewVersionsMatch(const HomebrewCaskReconciliation& reconciliation);

// The state of one cask from what `brew info --json=v2 --cask <token>` printed: exactly one cask
// whose "token" is the token (letter case ignored), with text "version" and "installed" and a
// Boolean "outdated"; returned only when it confirms the installed version. None otherwise, a
// JSON syntax error included.
std::optional<HomebrewCaskReconciliation> parseHomebrewCaskInfo(std::string_view data, std::string_view token);

}  // namespace tandrel
