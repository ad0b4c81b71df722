#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tandrel {

// One substitution: a pattern (base/Regex.h) carrying its own inline flags, and a replacement template
// that refers to capture groups as $1, $2.
struct RedactionRule {
    std::string_view pattern;
    std::string_view replacement;
};

// Removes web addresses, authorisation values, tokens, secret key-value pairs, secret options
// and command lines of privileged tools from text that leaves the program (log lines, failure
// messages, stored reasons). Total and thread-safe.
std::string redactSensitiveText(std::string_view text);

// The credential rules only (addresses, authorisation values, tokens, secret pairs and
// options), for short reasons that are stored or shown.
std::string redactCredentials(std::string_view text);

// Applies the rules in order, each to the result of the one before. A rule whose pattern does
// not compile replaces the whole text by "<redacted>" (fail closed) and the remaining rules run
// on that. Compiles the patterns on every call; the two functions above use tables compiled once.
std::string redactWithRules(std::string_view text, std::span<const RedactionRule> rules);

}  // namespace tandrel
