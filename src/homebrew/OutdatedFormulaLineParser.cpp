/*
 * Reads brew's list of outdated formulae line by line, trying the full pattern first and falling
 * back to the bare name, with one set of names shared by both ways so that a formula is listed
 * once.
 */
#include "homebrew/OutdatedFormulaLineParser.h"

#include <set>
#include <string>

#include "base/Regex.h"
#include "base/Text.h"

namespace tandrel {

std::vector<PendingFormulaUpdate> parseBrewOutdatedVerboseLine(std::string_view output) {
    // "wget (1.21.3) < 1.21.4" gives "wget", "1.21.3" and "1.21.4"; several installed versions
    // stay together in the second text, which runs up to the closing bracket.
    const auto pattern = Regex::compile(R"(^(\S+)\s+\(([^)]+)\)\s+(?:<|!=)\s+(\S+))");
    std::vector<PendingFormulaUpdate> updates;
    std::set<std::string, std::less<>> names;
    for (const std::string& piece : splitNonEmpty(output, '\n')) {
        const std::string line = trimWhitespace(piece);
        if (line.empty()) continue;
        const std::string lowered = toLower(line);
        if (lowered.starts_with("==>") || lowered.starts_with("warning:")) continue;

        std::optional<RegexMatch> match;
        if (pattern) match = pattern->firstMatch(line);
        if (match && match->groups.size() > 3 && match->groups[1] && match->groups[2] && match->groups[3]) {
            if (!names.insert(*match->groups[1]).second) continue;
            updates.push_back({*match->groups[1], *match->groups[2], *match->groups[3]});
            continue;
        }
        // Without a space, find gives npos and substr takes the whole line.
        std::string name = line.substr(0, line.find(' '));
        if (!names.insert(name).second) continue;
        updates.push_back({std::move(name), "?", "?"});
    }
    return updates;
}

}  // namespace tandrel
