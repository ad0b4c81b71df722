/*
 * Reads a GitHub owner and repository out of the dot-separated pieces of a bundle identifier.
 */
#include "sources/GitHubRepositoryHint.h"

#include <vector>

#include "base/Text.h"

namespace tandrel {

std::optional<GitHubRepositoryHint> gitHubRepositoryFromBundleIdentifier(std::string_view bundleIdentifier) {
    const std::string lowered = toLower(bundleIdentifier);
    if (!lowered.starts_with("io.github.") && !lowered.starts_with("com.github.")) return std::nullopt;

    std::vector<std::string_view> pieces;
    std::string_view rest = lowered;
    while (true) {
        const auto dot = rest.find('.');
        pieces.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // "com.github.acme.tool.helper" has five pieces and gives "acme" and "tool", ignoring the
    // rest; "io.github.acme" has three and gives nothing.
    if (pieces.size() < 4) return std::nullopt;
    return GitHubRepositoryHint{std::string(pieces[2]), std::string(pieces[3])};
}

}  // namespace tandrel
