#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// One display block of release notes.
struct ReleaseNotesBlock {
    enum class Kind { heading, paragraph, bullets };

    Kind kind = Kind::paragraph;
    std::string text;                // heading and paragraph
    std::vector<std::string> items;  // bullets

    static ReleaseNotesBlock heading(std::string text) { return {Kind::heading, std::move(text), {}}; }
    static ReleaseNotesBlock paragraph(std::string text) { return {Kind::paragraph, std::move(text), {}}; }
    static ReleaseNotesBlock bullets(std::vector<std::string> items) { return {Kind::bullets, {}, std::move(items)}; }

    bool operator==(const ReleaseNotesBlock&) const = default;
};

// Stateless text operations that turn raw release notes (HTML, markdown, JSON release documents,
// plain text) into display text or blocks, and cut notes down to the sections of one major version
// or to the latest few sections. Pure functions; callable from any thread.
class ReleaseNotesFormatter {
public:
    // Display text of raw notes: JSON release documents and HTML are recognised first; the empty
    // text for blank input.
    static std::string displayText(std::string_view raw);
    // Plain text of HTML. Script and style elements vanish with their content; list items become
    // bullet lines; the five XML entities and numeric character references are decoded.
    static std::string htmlToText(std::string_view html);
    // Text of a releases document or a changelog document; nothing for anything else.
    static std::optional<std::string> parseJSONNotes(std::string_view text);
    // The leading number of a version text ("V12.3" gives 12).
    static std::optional<std::int64_t> majorVersion(std::string_view version);
    // Only the sections whose heading belongs to the major version; the input unchanged when no
    // heading does.
    static std::string sectionForVersion(std::string_view text, std::int64_t major);
    // The newest `maximumCount` sections, whether the notes run newest or oldest first.
    static std::string limitToLatestSections(std::string_view text, std::int64_t maximumCount);
    // Markdown to blocks, for the program's own release screen.
    static std::vector<ReleaseNotesBlock> blocks(std::string_view markdown);

    // Building blocks, public for their own tests.
    static std::vector<ReleaseNotesBlock> displayBlocks(std::string_view text);
    static std::string renderBlocks(const std::vector<ReleaseNotesBlock>& blocks);
    static std::string normalizeMarkdown(std::string_view text);
    static std::optional<std::string> versionInMarkdownHeading(std::string_view line);
    static std::optional<std::int64_t> headingMajorVersion(std::string_view line);
    static std::optional<std::string> headingVersion(std::string_view line);
    // Decodes the five predefined XML entities and decimal and hexadecimal character references;
    // other entities stay as written.
    static std::string unescapeXmlEntities(std::string_view text);
};

}  // namespace tandrel
