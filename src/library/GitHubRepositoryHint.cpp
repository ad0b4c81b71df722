/*
 * Derives an owner and repository from a bundle identifier and checks whether such a pair is well
 * formed. The derivation does not run the check, so a returned hint can still fail isValid().
 */
#include "library/GitHubRepositoryHint.h"

#include <vector>

#include "base/Regex.h"
#include "base/Text.h"

namespace tandrel {

bool GitHubRepositoryHint::isValid() const {
    static const Regex ownerPattern = Regex::fromLiteral(R"([A-Za-z0-9](?:[A-Za-z0-9-]{0,38}))");
    static const Regex repositoryPattern = Regex::fromLiteral(R"([A-Za-z0-9._-]{1,100})");
    return ownerPattern.matchesWhole(owner) && repositoryPattern.matchesWhole(repository) && repository != "." &&
           repository != "..";
}

std::optional<GitHubRepositoryHint> gitHubRepositoryFromBundleIdentifier(std::string_view bundleIdentifier) {
    const std::string lowered = toLower(bundleIdentifier);
    if (!lowered.starts_with("io.github.") && !lowered.starts_with("com.github.")) return std::nullopt;

    // The pieces are views into `lowered`, copied into strings on return.
    // "io.github.acme.tool.helper" gives acme and tool; "io.github..tool" gives an empty owner,
    // which isValid() refuses.
    std::vector<std::string_view> pieces;
    std::string_view rest = lowered;
    while (true) {
        const auto dot = rest.find('.');
        pieces.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (pieces.size() < 4) return std::nullopt;
    return GitHubRepositoryHint{std::string(pieces[2]), std::string(pieces[3])};
}

}  // namespace tandrel
