#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// A GitHub repository named by evidence about an application.
struct GitHubRepositoryHint {
    std::string owner;
    std::string repository;

    bool operator==(const GitHubRepositoryHint&) const = default;

    // Whether the pair can be placed into request paths: an owner of 1 to 39 letters, digits and
    // hyphens not starting with a hyphen, and a repository of 1 to 100 letters, digits, ".", "_"
    // and "-" that is not "." or "..". Names come from other applications' files and from our own
    // cache file, so nothing else is ever sent.
    bool isValid() const;
};

// The repository a bundle identifier names: lower-cased, it begins with "io.github." or
// "com.github." and splits at "." (empty pieces kept) into at least four pieces; the third and
// fourth (lower-case) are owner and repository. Pure.
std::optional<GitHubRepositoryHint> gitHubRepositoryFromBundleIdentifier(std::string_view bundleIdentifier);

}  // namespace tandrel
