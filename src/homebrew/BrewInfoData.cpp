/*
 * Extracts display fields from the plain text that brew info prints. BrewInfoData::parse() splits
 * the text into lines, reads version and bottling from the first, and then makes a separate pass
 * for each remaining field or section, so no pass depends on where another stopped. One-line
 * fields take their first match, and sections are followed with a flag that a heading or, for
 * some, a blank line clears. The helpers work on views into the caller's text, which are copied
 * where a field is stored.
 */
#include "homebrew/BrewInfoData.h"

#include <array>
#include <initializer_list>

namespace tandrel {

namespace {

// Space separators (Unicode category Zs) besides the ASCII space, as UTF-8.
constexpr std::array<std::string_view, 16> kWideSpaces = {
    "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
// Line and paragraph separators and the next-line character, for the full trim.
constexpr std::array<std::string_view, 3> kBreaks = {"\u2028", "\u2029", "\u0085"};

// Gives the byte length of one leading space character, or 0 when there is none, so trimmed() can
// loop until nothing is left to remove. Lengths differ: an ASCII space is 1 byte, U+00A0 is 2 and
// U+3000 is 3. Only a full trim also takes line breaks.
std::size_t prefixLength(std::string_view text, bool full) {
    if (text.empty()) return 0;
    const char c = text.front();
    if (c == ' ' || c == '\t') return 1;
    if (full && c >= '\n' && c <= '\r') return 1;
    for (std::string_view s : kWideSpaces)
        if (text.starts_with(s)) return s.size();
    if (full)
        for (std::string_view s : kBreaks)
            if (text.starts_with(s)) return s.size();
    return 0;
}

std::size_t suffixLength(std::string_view text, bool full) {
    if (text.empty()) return 0;
    const char c = text.back();
    if (c == ' ' || c == '\t') return 1;
    if (full && c >= '\n' && c <= '\r') return 1;
    for (std::string_view s : kWideSpaces)
        if (text.ends_with(s)) return s.size();
    if (full)
        for (std::string_view s : kBreaks)
            if (text.ends_with(s)) return s.size();
    return 0;
}

std::string trimmed(std::string_view text, bool full = false) {
    while (std::size_t n = prefixLength(text, full)) text.remove_prefix(n);
    while (std::size_t n = suffixLength(text, full)) text.remove_suffix(n);
    return std::string(text);
}

// Keeps empty pieces: "a,,b" split on "," gives "a", "" and "b", and empty text gives one empty
// piece, so the result always has a front(). The separator must not be empty, or the loop would
// never advance.
std::vector<std::string_view> splitOn(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) break;
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    pieces.push_back(text);
    return pieces;
}

std::string removingAll(std::string_view text, std::string_view needle) {
    std::string out;
    for (std::string_view piece : splitOn(text, needle)) out += piece;
    return out;
}

bool beginsWithAny(std::string_view line, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (line.starts_with(p)) return true;
    return false;
}

void readHeader(std::string_view first, std::string_view kind, BrewInfoData& data) {
    if (!first.starts_with("==>")) return;
    const std::string line = removingAll(first, "==> ");
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    // Trimming drops the space after the colon; without it the first word would be empty and the
    // word indexes below would be off by one.
    const std::string rest = trimmed(std::string_view(line).substr(colon + 1));
    const std::vector<std::string_view> words = splitOn(rest, " ");
    data.isBottled = rest.find("(bottled)") != std::string::npos;
    if (kind == "cask") {
        // "==> token: 124.0 (auto_updates)": the first word is the version.
        if (!words.empty() && !words[0].starts_with("(")) data.version = std::string(words[0]);
        return;
    }
    std::string version;
    // Skips the channel word at index 0 and joins the words up to the first one in parentheses:
    // "stable 1.2.3, HEAD (bottled)" gives "1.2.3, HEAD".
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("(")) break;
        if (i > 1) version += ' ';
        version += words[i];
    }
    if (version.empty() && words.size() >= 2) version = std::string(words[1]);
    data.version = std::move(version);
}

}  // namespace

BrewInfoData BrewInfoData::parse(std::string_view rawInfo, std::string_view kind) {
    BrewInfoData data;
    const std::vector<std::string_view> lines = splitOn(rawInfo, "\n");
    readHeader(lines.front(), kind, data);

    std::vector<std::string_view> body;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty()) body.push_back(lines[i]);

    // The description has no label, so it is the first line that looks like none of the others: no
    // heading, web address, path, indented line or labelled field.
    for (std::string_view line : body)
        if (!beginsWithAny(line, {"==>", "http", "/", "  ", "From:", "License:"})) {
            data.description = std::string(line);
            break;
        }
    for (std::string_view line : body)
        if (line.starts_with("http")) {
            data.homepage = Url::parse(trimmed(line));
            break;
        }
    for (std::string_view line : body)
        if (line.starts_with("License:")) {
            data.license = trimmed(removingAll(line, "License: "));
            break;
        }
    for (std::string_view line : body)
        if (line.starts_with("From:")) {
            data.sourceURL = trimmed(removingAll(line, "From: "));
            break;
        }

    bool inInstalled = false;
    // Reads all lines rather than body, because a blank line ends this section, as a heading or a
    // From: or License: line does. Only a line that is exactly "Installed" after trimming opens
    // it.
    for (std::string_view line : lines) {
        const std::string t = trimmed(line);
        if (t == "Installed") {
            data.isInstalled = true;
            inInstalled = true;
        } else if (inInstalled && !t.empty() && !beginsWithAny(t, {"==>", "From:", "License:"})) {
            data.installDetails.push_back(t);
        } else {
            inInstalled = false;
        }
    }

    bool inDependencies = false;
    for (std::string_view line : lines) {
        if (line.starts_with("==>") && line.find("Dependencies") != std::string_view::npos) {
            inDependencies = true;
        } else if (inDependencies) {
            const std::string t = trimmed(line);
            if (t.empty() || t.starts_with("==>")) {
                inDependencies = false;
                continue;
            }
            // A label stays with the first entry of its line: "Required: a, b" adds "Required: a"
            // and "b".
            for (std::string_view piece : splitOn(t, ", "))
                if (std::string entry = trimmed(piece); !entry.empty()) data.dependencies.push_back(std::move(entry));
        }
    }

    bool inAnalytics = false;
    for (std::string_view line : lines) {
        if (line.starts_with("==> Analytics")) {
            inAnalytics = true;
        } else if (inAnalytics) {
            const std::string t = trimmed(line);
            // Unlike the dependencies, this section survives blank lines and ends only at another
            // heading or the end of the text.
            if (t.empty()) continue;
            if (t.starts_with("==>"))
                inAnalytics = false;
            else
                data.analyticsLines.push_back(t);
        }
    }

    bool inCaveats = false;
    std::string caveats;
    bool first = true;
    for (std::string_view line : lines) {
        // Lines keep their indentation and the blank lines between them, since caveats are prose
        // of several lines. Only the outer whitespace goes at the end, and text that is nothing
        // but whitespace leaves the field unset.
        if (!line.starts_with("==> Caveats") && inCaveats && !line.starts_with("==>")) {
            if (!first) caveats += '\n';
            caveats += line;
            first = false;
        } else {
            inCaveats = line.starts_with("==> Caveats");
        }
    }
    if (std::string text = trimmed(caveats, true); !text.empty()) data.caveats = std::move(text);
    return data;
}

}  // namespace tandrel
