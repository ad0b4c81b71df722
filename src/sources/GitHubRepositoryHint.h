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
};

// The repository a bundle identifier names: lower-cased, it begins with "io.github." or
// "com.github." and splits at "." (empty pieces kept) into at least four pieces; the third and
// fourth (lower-case) are owner and repository. Pure.
std::optional<GitHubRepositoryHint> gitHubRepositoryFromBundleIdentifier(std::string_view bundleIdentifier);

}  // namespace tandrel
