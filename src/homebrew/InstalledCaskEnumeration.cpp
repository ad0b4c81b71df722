/*
 * Turns what brew prints about casks into tokens, further command lines and JSON records. Both
 * command builders send their tokens back through the list parser before use, so trimming,
 * lower-casing, the pattern check and the removal of duplicates live in one place. The builder for
 * unanswered tokens filters that result and hands it to the batch builder with a batch size of
 * one. The last two functions read the answer: the first gives the cask records, the second a
 * version from one record.
 */
#include "homebrew/InstalledCaskEnumeration.h"

#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "homebrew/CaskJsonReadings.h"

namespace tandrel {

namespace {

// Lines of brew output, split at LF, VT, FF, CR, NEL, LS and PS; empty lines dropped.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        std::size_t width = 0;
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            width = 1;
        } else if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
            width = 2;
        } else if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
            width = 3;
        }
        if (width == 0) {
            ++at;
            continue;
        }
        // An empty stretch is skipped here, which also handles CR LF: in "a\r\nb" the CR ends "a",
        // and the LF then finds at == start and adds nothing.
        if (at > start) lines.emplace_back(text.substr(start, at - start));
        at += width;
        start = at;
    }
    // The last line need not end in a separator.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

}  // namespace

std::vector<std::string> parseCaskTokenList(std::string_view output) {
    static const Regex kToken = Regex::fromLiteral("^[a-z0-9][a-z0-9+_.@-]*$");
    std::vector<std::string> tokens;
    std::set<std::string> seen;
    for (const auto& line : splitLines(output)) {
        // Lower-casing comes before the match because the pattern has no capitals: " Firefox " is
        // kept as "firefox", while "==> Casks" fails on its first character.
        std::string token = toLower(trimWhitespace(line));
        if (token.empty() || !kToken.matchesWhole(token)) continue;
        if (seen.insert(token).second) tokens.push_back(std::move(token));
    }
    return tokens;
}

std::vector<std::string> caskInfoCommands(const std::vector<std::string>& tokens, int batchSize, std::string_view brew) {
    // A step of zero would keep the loop below from ever advancing.
    if (batchSize < 1) return {};
    std::string joined;
    // One token per line is the form the parser expects; an entry with a line break inside is
    // therefore read as two tokens.
    for (const auto& token : tokens) joined += token + "\n";
    const auto valid = parseCaskTokenList(joined);
    std::vector<std::string> commands;
    for (std::size_t start = 0; start < valid.size(); start += static_cast<std::size_t>(batchSize)) {
        std::string command = std::string(brew) + " info --cask --json=v2";
        // The last batch may be short: five tokens with a batch size of 2 give the ranges 0-2, 2-4
        // and 4-5, end excluded.
        const std::size_t end = std::min(valid.size(), start + static_cast<std::size_t>(batchSize));
        for (std::size_t i = start; i < end; ++i) command += " " + valid[i];
        commands.push_back(std::move(command));
    }
    return commands;
}

std::vector<std::string> missingCaskInfoCommands(const std::vector<std::string>& tokens,
                                                 const std::set<std::string>& answered, std::string_view brew) {
    std::string joined;
    for (const auto& token : tokens) joined += token + "\n";
    std::vector<std::string> missing;
    for (auto& token : parseCaskTokenList(joined))
        if (!answered.contains(token)) missing.push_back(std::move(token));
    return caskInfoCommands(missing, 1, brew);
}

std::optional<std::vector<nlohmann::json>> parseCaskInfoJSON(std::string_view output) {
    auto document = parseJson(replacingInvalidUTF8(output), 64 * 1024 * 1024);
    if (!document || !document->is_object()) return std::nullopt;
    const auto casks = document->find("casks");
    if (casks == document->end() || !isArrayOfObjects(*casks)) return std::nullopt;
    return casks->get<std::vector<nlohmann::json>>();
}

std::optional<std::string> installedBundleVersion(const nlohmann::json& cask) {
    for (const std::string_view key : {std::string_view("bundle_short_version"), std::string_view("bundle_version")}) {
        const auto text = caskString(cask, key);
        if (!text) continue;
        // "1.2.3,456" gives "1.2.3"; ",456" leaves nothing, so the next key is tried.
        std::string version = textBeforeComma(trimWhitespace(*text));
        if (!version.empty()) return version;
    }
    return std::nullopt;
}

}  // namespace tandrel
