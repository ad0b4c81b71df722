#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tandrel {

// The pieces of reading `brew list --cask` and `brew info --cask --json=v2`. All are pure.

// The cask tokens of `brew list --cask` output: each line trimmed and lower-cased, kept when it
// fits "^[a-z0-9][a-z0-9+_.@-]*$" and was not seen before, in order of first appearance.
// Headings and warnings fall away, and only such tokens ever reach a command line.
std::vector<std::string> parseCaskTokenList(std::string_view output);

// "<brew> info --cask --json=v2 " followed by up to `batchSize` validated tokens, per batch, in
// order; nothing for a batch size below 1 or no valid token.
std::vector<std::string> caskInfoCommands(const std::vector<std::string>& tokens, int batchSize,
                                          std::string_view brew = "brew");

// One single-token info command per validated token that `answered` does not hold.
std::vector<std::string> missingCaskInfoCommands(const std::vector<std::string>& tokens,
                                                 const std::set<std::string>& answered,
                                                 std::string_view brew = "brew");

// The "casks" array of a `brew info` answer; none unless it is an array of objects.
std::optional<std::vector<nlohmann::json>> parseCaskInfoJSON(std::string_view output);

// The first of "bundle_short_version" and "bundle_version" that is text and, trimmed and cut
// before its first ",", is not empty.
std::optional<std::string> installedBundleVersion(const nlohmann::json& cask);

}  // namespace tandrel
