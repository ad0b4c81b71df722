/*
 * Turns release-notes text into titled cards in one pass over its lines. parseSections collects
 * raw items in a pending list under the current heading; each new heading, and the end of the
 * text, flushes that list through cleaning, the noise filter and keyword classification into a map
 * keyed by card title. Cleaning comes before classification and the duplicate test, so both see
 * the text as it will be shown. The cards are then read from the map in display order, after a
 * summary sentence has been made up if none was found.
 */
#include "app/whatsnew/PremiumReleaseNotesView.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/Regex.h"
#include "base/Text.h"

namespace tandrel {
namespace {

// Lines split at every line break (LF, VT, FF, CR, NEL, LS, PS).
std::vector<std::string_view> splitLines(std::string_view text) {
    // The pieces are views into `text`, which must outlive them. CR LF counts as two breaks, so
    // "a\r\nb" gives "a", "" and "b"; parseSections skips the empty piece.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t width = 0;
        if (byte >= 0x0A && byte <= 0x0D) {
            width = 1;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            // NEL is two bytes in UTF-8, and LS and PS below are three; the bounds checks keep a
            // sequence cut off at the end of the text from being read past it.
            width = 2;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            width = 3;
        }
        if (width == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += width;
        start = i;
    }
    // The rest after the last break is added even when empty, so the result has at least one
    // element.
    lines.push_back(text.substr(start));
    return lines;
}

// Trims white space, line breaks and the given ASCII characters from both ends.
std::string trimSet(std::string_view text, std::string_view set) {
    std::string result(text);
    for (;;) {
        // White space and set characters can alternate, so passes repeat until one removes
        // nothing: "*<tab>*Fixes" loses the first star, then the tab and the second star, and the
        // third pass changes nothing.
        const std::size_t before = result.size();
        trimWhitespaceInPlace(result);
        // One erase for the whole run, so a long run costs its length once.
        std::size_t leading = 0;
        while (leading < result.size() && set.find(result[leading]) != std::string_view::npos) ++leading;
        result.erase(0, leading);
        while (!result.empty() && set.find(result.back()) != std::string_view::npos) result.pop_back();
        if (result.size() == before) return result;
    }
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

const Regex& boldMarkers() {
    static const Regex r = Regex::fromLiteral(R"(\*\*)");
    return r;
}
const Regex& leadingHashes() {
    static const Regex r = Regex::fromLiteral(R"(^#{1,6}\s*)");
    return r;
}
const Regex& whitespaceRuns() {
    static const Regex r = Regex::fromLiteral(R"(\s+)");
    return r;
}
// White space after the mark is required, so a line starting with "2.5" is not taken for item 2.
const Regex& numberedItem() {
    static const Regex r = Regex::fromLiteral(R"(^\d+[.)]\s+)");
    return r;
}

// What replacing "^\s*=+\s*(.*?)\s*=+\s*$" by its group gives ("== Title ==" becomes "Title"),
// worked out in one pass instead of the pattern's backtracking, which grows with the cube of a
// long run of "=". Absent when the text is not framed so.
std::optional<std::string> framedByEqualsBody(std::string_view text) {
    const std::size_t first = skipWhiteSpace(text, 0);
    if (first >= text.size() || text[first] != '=') return std::nullopt;
    std::size_t equalsEnd = first;
    while (equalsEnd < text.size() && text[equalsEnd] == '=') ++equalsEnd;
    // The closing frame: the group may end anywhere in [closingFrom, closingTo], where the rest is
    // white space, at least one "=", white space.
    std::size_t tail = text.size();
    // Steps back over at most three UTF-8 continuation bytes to the start of the code point that
    // ends at `end`, which must be above 0.
    const auto lastCodePointStart = [&](std::size_t end) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        return start;
    };
    const auto spaceEndingAt = [&](std::size_t end) {
        while (end > 0) {
            const std::size_t start = lastCodePointStart(end);
            std::size_t next = start;
            // The decoded code point must end exactly at `end`; otherwise the bytes stepped over
            // are not one whole character and the walk stops.
            if (!isUnicodeWhiteSpace(nextCodePointAt(text, next)) || next != end) break;
            end = start;
        }
        return end;
    };
    tail = spaceEndingAt(tail);
    std::size_t equalsStart = tail;
    while (equalsStart > 0 && text[equalsStart - 1] == '=') --equalsStart;
    // No "=" at the end means no closing frame, as in "== Title".
    if (equalsStart == tail) return std::nullopt;
    // For "== Title ==" the closing run starts at 9 and the space before it at 8, so closingFrom
    // is 8; closingTo is 10, which leaves one "=" for the frame.
    const std::size_t closingFrom = spaceEndingAt(equalsStart);
    const std::size_t closingTo = tail - 1;
    // The group takes no line break; the first one at or after a position bounds where it may end.
    const auto lineBreakFrom = [&](std::size_t i) {
        while (i < text.size()) {
            const std::size_t at = i;
            if (isLineTerminator(nextCodePointAt(text, i))) return at;
        }
        return text.size();
    };
    // The opening run is taken whole first, then one "=" shorter at a time; with it whole the
    // white space after it is skipped, otherwise the group starts on an "=".
    const std::size_t afterWholeRun = skipWhiteSpace(text, equalsEnd);
    // Both breaks are found once, before the loop. Shorter opening runs can share the second,
    // because only "=" lies between their end and equalsEnd.
    const std::size_t breakAfterWholeRun = lineBreakFrom(afterWholeRun);
    const std::size_t breakAfterRun = lineBreakFrom(equalsEnd);
    for (std::size_t runEnd = equalsEnd; runEnd > first; --runEnd) {
        const std::size_t groupStart = runEnd == equalsEnd ? afterWholeRun : runEnd;
        const std::size_t lineBreak = runEnd == equalsEnd ? breakAfterWholeRun : breakAfterRun;
        // The group is lazy, so it ends at the earliest allowed place. "== Title ==" has
        // groupStart 3 and groupEnd 8, giving "Title". "===" fails with the whole run, then
        // succeeds with two "=" as the opening and gives an empty body.
        const std::size_t groupEnd = std::max(groupStart, closingFrom);
        if (groupEnd <= closingTo && groupEnd <= lineBreak)
            return std::string(text.substr(groupStart, groupEnd - groupStart));
    }
    return std::nullopt;
}

// Only the noise set has "#": canonicalSectionTitle strips leading hashes by pattern, while
// isNoiseLine relies on the trim alone.
constexpr std::string_view kHeadingTrimSet = ":*=_-`[]() ";
constexpr std::string_view kNoiseTrimSet = ":*=_-#`[]() ";

}  // namespace

// Peels the decoration off in a fixed order, since the hash and number patterns match only at the
// start: "## 2. **Bug Fixes:**" loses the stars, the hashes, the number and the colon, and "bug
// fixes" gives Fixes. The whole remainder must equal a key, so "Fixes a crash" stays an ordinary
// line.
std::optional<std::string> PremiumReleaseNotesView::canonicalSectionTitle(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    static const Regex leadingNumber = Regex::fromLiteral(R"(^\d+[.)]\s*)");
    std::string t = trimWhitespace(*text);
    t = boldMarkers().replaceAll(t, "");
    t = leadingHashes().replaceAll(t, "");
    t = leadingNumber.replaceAll(t, "");
    t = trimSet(t, kHeadingTrimSet);
    t = whitespaceRuns().replaceAll(t, " ");
    t = toLower(t);
    static const std::array<std::pair<std::string_view, std::string_view>, 18> table = {{
        {"summary", summaryTitle},
        {"new features", newFeaturesTitle},
        {"new feature", newFeaturesTitle},
        {"new", newFeaturesTitle},
        {"improvements", improvementsTitle},
        {"improvement", improvementsTitle},
        {"improved", improvementsTitle},
        {"fixes", fixesTitle},
        {"fix", fixesTitle},
        {"bug fixes", fixesTitle},
        {"bug fix", fixesTitle},
        {"fixed", fixesTitle},
        {"notes", notesTitle},
        {"note", notesTitle},
        {"important", notesTitle},
        {"important notes", notesTitle},
        {"please note", notesTitle},
        {"notice", notesTitle},
    }};
    for (const auto& [key, title] : table) {
        if (t == key) return std::string(title);
    }
    return std::nullopt;
}

bool PremiumReleaseNotesView::isNoiseLine(std::string_view text) {
    const std::string t = trimSet(toLower(text), kNoiseTrimSet);
    static constexpr std::array<std::string_view, 7> titles = {
        "what's changed", "whats changed", "what's new", "whats new", "changes", "changelog", "release notes"};
    if (std::ranges::find(titles, t) != titles.end()) return true;
    // Anchored only at the start, so whatever follows "in" or "for" is ignored: "What's new in
    // 3.2" is noise.
    static const Regex versionTitle = Regex::fromLiteral(R"(^(what'?s new|changes|changelog|release)\s+(in|for)\s+)");
    if (versionTitle.find(t)) return true;
    // Needs at least two numeric parts: "v2.10.1" matches, "7" does not.
    static const Regex bareVersion = Regex::fromLiteral(R"(^v?\d+\.\d+(\.\d+)*$)");
    if (bareVersion.find(t)) return true;
    if (t.starts_with("version ") || t.starts_with("build ") || t.starts_with("build:")) return true;
    // These phrases drop a line wherever they stand in it, unlike the tests above, which look at
    // its start or its whole.
    return containsAny(t, {"support this project", "opencollective", "donate", "buy me a coffee", "consider switching to"});
}

std::optional<std::string> PremiumReleaseNotesView::cleanItem(std::string_view text) {
    static const Regex leadingMarker = Regex::fromLiteral(R"(^\s*(?:[-*•]|\d+[.)])\s*)");
    std::string t = trimWhitespace(text);
    // Bold markers go first; otherwise the list-marker pattern would take one star of "**Fast**
    // start" and leave the other.
    t = boldMarkers().replaceAll(t, "");
    t = leadingHashes().replaceAll(t, "");
    t = leadingMarker.replaceAll(t, "");
    if (auto body = framedByEqualsBody(t)) t = std::move(*body);
    t = whitespaceRuns().replaceAll(t, " ");
    t = trimWhitespace(t);
    // An item can become empty here, for example "===", whose framed body is empty.
    if (t.empty() || isNoiseLine(t)) return std::nullopt;
    return t;
}

std::string PremiumReleaseNotesView::classifyByKeywords(std::string_view item) {
    const std::string t = toLower(item);
    // The order decides when several keywords occur: "Added a crash log" goes to Fixes because
    // "crash" is tested before "added". These are substring tests, not word tests.
    if (containsAny(t, {"fix", "bug", "crash", "issue", "regression"})) return std::string(fixesTitle);
    // Must precede the next test, where "added" alone would send "Added a low disk warning" to New
    // Features.
    if (containsAny(t, {"warning"}) && containsAny(t, {"added"})) return std::string(improvementsTitle);
    if (containsAny(t, {"new ", "added", "introduc", "support for", "launch"})) return std::string(newFeaturesTitle);
    return std::string(improvementsTitle);
}

std::string PremiumReleaseNotesView::classifyUnderHeading(std::string_view item, std::string_view heading) {
    // Summary items never move, so text without any heading stays in the Summary card.
    if (heading == summaryTitle) return std::string(summaryTitle);
    if (classifyByKeywords(item) == heading) return std::string(heading);
    const std::string t = toLower(item);
    if (heading == fixesTitle) {
        // No fix keyword is present here, or the keyword test above would have returned. "Added
        // dark mode" moves to New Features; "Better contrast" stays under Fixes.
        return std::string(containsAny(t, {"added", "introduc", "new "}) ? newFeaturesTitle : fixesTitle);
    }
    if (heading == newFeaturesTitle) {
        // Narrower than classifyByKeywords: "issue" or "regression" alone does not move an item
        // out of New Features.
        return std::string(containsAny(t, {"fix", "bug", "crash"}) ? fixesTitle : newFeaturesTitle);
    }
    // Improvements and Notes keep their items whatever the keywords say.
    return std::string(heading);
}

void PremiumReleaseNotesView::appendItem(const std::string& title, const std::string& item, SectionMap& sections) {
    SectionItems& entry = sections[title];
    // The first spelling wins: after "Dark mode", a later "dark Mode" is dropped, though only
    // within the same card.
    if (!entry.lowered.insert(toLower(item)).second) return;
    entry.items.push_back(item);
}

void PremiumReleaseNotesView::flushPendingItems(std::vector<std::string>& pending,
                                                const std::optional<std::string>& heading, SectionMap& sections) {
    static constexpr std::array<std::string_view, 6> empties = {"none", "none.", "n/a", "n/a.", "no changes",
                                                                "no changes."};
    for (const std::string& raw : pending) {
        std::optional<std::string> item = cleanItem(raw);
        if (!item) continue;
        // Placeholders are compared after cleaning, so "- N/A." is caught too, and a card holding
        // nothing else is not created.
        if (std::ranges::find(empties, toLower(trimWhitespace(*item))) != empties.end()) continue;
        // The parse names a heading before the first pending item; Summary stands in regardless.
        const std::string under = heading.value_or(std::string(summaryTitle));
        appendItem(classifyUnderHeading(*item, under), *item, sections);
    }
    pending.clear();
}

std::string PremiumReleaseNotesView::shortenedHighlight(std::string_view text) {
    std::string t = trimWhitespace(text);
    // Counts graphemes, so a character made of several bytes is not cut apart. 150 pass unchanged;
    // 151 become 147 plus three dots. The prefix is trimmed again in case the cut falls after a
    // space.
    if (graphemeCount(t) >= 151) return trimWhitespace(graphemePrefix(t, 147)) + "...";
    return t;
}

std::optional<std::string> PremiumReleaseNotesView::summarySentence(const SectionMap& sections) {
    std::vector<std::string> highlights;
    // Notes are not considered, so text with only a Notes card gets no summary sentence.
    for (std::string_view title : {newFeaturesTitle, improvementsTitle, fixesTitle}) {
        const auto entry = sections.find(std::string(title));
        if (entry != sections.end() && !entry->second.items.empty()) highlights.push_back(entry->second.items.front());
    }
    if (highlights.empty()) return std::nullopt;
    // A single highlight is lower-cased to read on within the sentence; several keep their case
    // and are joined by "; ".
    if (highlights.size() == 1) return "This update focuses on " + toLower(shortenedHighlight(highlights.front())) + ".";
    std::string sentence = "Key changes include ";
    for (std::size_t i = 0; i < highlights.size(); ++i) {
        if (i > 0) sentence += "; ";
        sentence += shortenedHighlight(highlights[i]);
    }
    return sentence + ".";
}

std::vector<ReleaseNoteSection> PremiumReleaseNotesView::parseSections(std::string_view markdown) {
    SectionMap sections;
    std::vector<std::string> pending;
    std::optional<std::string> heading;

    const auto startHeading = [&](std::string title) {
        // Flushes before the heading changes, since the pending items belong to the old one.
        flushPendingItems(pending, heading, sections);
        heading = std::move(title);
    };

    for (std::string_view rawLine : splitLines(markdown)) {
        const std::string line = trimWhitespace(rawLine);
        if (line.empty()) continue;
        // Tested before the list markers, so "- Fixes" and "1. Fixes" open a card instead of
        // becoming items.
        if (auto title = canonicalSectionTitle(line)) {
            startHeading(std::move(*title));
            continue;
        }
        std::optional<std::string> itemText;
        if (const auto match = numberedItem().firstMatch(line)) {
            itemText = trimWhitespace(std::string_view(line).substr(match->end));
        } else if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("• ")) {
            // "•" is three bytes in UTF-8; the other markers one.
            itemText = trimWhitespace(std::string_view(line).substr(line.starts_with("• ") ? 4 : 2));
        }
        if (!itemText) {
            if (!heading) {
                heading = std::string(summaryTitle);
                pending.push_back(line);
            } else if (!pending.empty()) {
                // An unmarked line continues the last item: "- Faster start" followed by "on old
                // disks" gives one item. Blank lines are skipped earlier and do not end an item.
                pending.back() += " " + line;
            } else {
                pending.push_back(line);
            }
            continue;
        }
        // Catches headings the whole-line test misses, such as "• Fixes", whose bullet is not in
        // the heading trim set.
        if (auto title = canonicalSectionTitle(*itemText)) {
            startHeading(std::move(*title));
            continue;
        }
        if (!heading) heading = std::string(summaryTitle);
        pending.push_back(std::move(*itemText));
    }
    // The last heading has no successor to trigger its flush.
    flushPendingItems(pending, heading, sections);

    const auto summary = sections.find(std::string(summaryTitle));
    if (summary == sections.end() || summary->second.items.empty()) {
        if (auto sentence = summarySentence(sections)) {
            // Written past appendItem, so the lower-cased form is stored here to keep both
            // containers in step.
            sections[std::string(summaryTitle)] = SectionItems{{*sentence}, {toLower(*sentence)}};
        }
    }

    std::vector<ReleaseNoteSection> result;
    // The map is sorted by title, which would put Fixes first; sectionTitles gives the display
    // order.
    for (std::string_view title : sectionTitles) {
        const auto entry = sections.find(std::string(title));
        if (entry == sections.end() || entry->second.items.empty()) continue;
        result.push_back(ReleaseNoteSection{Uuid::random(), std::string(title), entry->second.items});
    }
    return result;
}

}  // namespace tandrel
