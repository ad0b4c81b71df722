#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Url.h"

namespace tandrel {

// The newest release an electron-updater feed (latest-mac.yml) announces.
struct ElectronUpdaterLatestInfo {
    std::string latestVersion;  // exactly as captured: two or more dot-separated runs of digits
    std::optional<Url> downloadURL;

    bool operator==(const ElectronUpdaterLatestInfo&) const = default;
};

// Readers of electron-updater's small YAML files. No YAML parser is used: each value is what the
// first capture of one case-insensitive, multi-line pattern ("^\s*url:\s*([^\s#]+)\s*$" and its
// like) gives, read by a one-pass scanner, so any text in which the right lines occur is read, in
// time linear in its length. Pure; safe from any thread.
namespace ElectronUpdaterParsing {

// The feed an app-update.yml names: a generic feed (its base address) or a GitHub repository.
struct GenericFeed {
    Url url;
    bool operator==(const GenericFeed&) const = default;
};
struct GitHubFeed {
    std::string owner;
    std::string repo;
    bool operator==(const GitHubFeed&) const = default;
};
using UpdateConfig = std::variant<GenericFeed, GitHubFeed>;

// A "url:" line whose value (quotes trimmed) parses as an address gives a generic feed, else
// "owner:" and "repo:" lines (quotes trimmed, letter case kept) give a GitHub feed, else none.
// A value followed by a comment on its line does not count.
std::optional<UpdateConfig> parseUpdateConfig(std::string_view text);

// The "version:" line (digits and dots only, untrimmed) is required; the "path:" line, resolved as
// an RFC 3986 reference against the configured feed address, gives the download address.
std::optional<ElectronUpdaterLatestInfo> parseLatestInfo(std::string_view text, const Url& baseURL);

}  // namespace ElectronUpdaterParsing

}  // namespace tandrel
