#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.h"

namespace tandrel {

// One titled card of structured release notes.
struct ReleaseNoteSection {
    Uuid id;                         // made anew by every parse: the card's identity
    std::string title;               // one of PremiumReleaseNotesView::sectionTitles
    std::vector<std::string> items;  // never empty; no two equal ignoring case
};

// A release-notes or summary text as up to five titled cards ("Summary", "New Features",
// "Improvements", "Fixes", "Notes"), parsed line by line: recognised headings choose the card,
// list items and paragraphs become items, boilerplate is dropped, items are moved between Fixes
// and New Features by keywords, duplicates are dropped, and a summary sentence is made when the
// text has no summary of its own. The Qt view draws `sections()`, or the text itself in one card
// when it is empty. Pure functions; callable from any thread.
class PremiumReleaseNotesView {
public:
    // One card's items while parsing, with their lower-cased forms for the duplicate test.
    struct SectionItems {
        std::vector<std::string> items;
        std::set<std::string> lowered;
    };
    using SectionMap = std::map<std::string, SectionItems>;

    static constexpr std::string_view summaryTitle = "Summary";
    static constexpr std::string_view newFeaturesTitle = "New Features";
    static constexpr std::string_view improvementsTitle = "Improvements";
    static constexpr std::string_view fixesTitle = "Fixes";
    static constexpr std::string_view notesTitle = "Notes";
    static constexpr std::string_view sectionTitles[] = {summaryTitle, newFeaturesTitle, improvementsTitle,
                                                         fixesTitle, notesTitle};

    std::string markdown;

    std::vector<ReleaseNoteSection> sections() const { return parseSections(markdown); }

    static std::vector<ReleaseNoteSection> parseSections(std::string_view markdown);
    // The card a heading line stands for; none for any other line.
    static std::optional<std::string> canonicalSectionTitle(const std::optional<std::string>& text);
    // Cleans, filters and files the pending items under the heading, then empties the list.
    static void flushPendingItems(std::vector<std::string>& pending, const std::optional<std::string>& heading,
                                  SectionMap& sections);
    // The item without list markers, bold markers and framing; none when nothing or only
    // boilerplate is left.
    static std::optional<std::string> cleanItem(std::string_view text);
    static bool isNoiseLine(std::string_view text);
    static std::string classifyByKeywords(std::string_view item);
    static std::string classifyUnderHeading(std::string_view item, std::string_view heading);
    // Appends the item unless the card already holds it ignoring case.
    static void appendItem(const std::string& title, const std::string& item, SectionMap& sections);
    // One sentence from the first item of New Features, Improvements and Fixes; none without any.
    static std::optional<std::string> summarySentence(const SectionMap& sections);
    // At most 150 characters: longer texts keep their first 147, trimmed, and end in "...".
    static std::string shortenedHighlight(std::string_view text);
};

}  // namespace tandrel
