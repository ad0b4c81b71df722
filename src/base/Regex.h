#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// Regular expressions over PCRE2, the program's one pattern engine, in UTF-8 with Unicode classes:
// inline flags such as (?im), look-behind, possessive quantifiers, \d matching every Unicode
// decimal digit, \x{h...} and \uhhhh for characters. Any line break (LF, CR, CRLF, VT, FF, NEL,
// U+2028, U+2029) ends a line for ".", "^" and "$". Text goes in and out as UTF-8 (an invalid
// sequence reads as U+FFFD); match positions are byte offsets into the caller's text.
//
// Built-in patterns are compiled once per process:
//     static const Regex pattern = Regex::fromLiteral(R"((?i)\bbeta\b)");
// A Regex may be shared between threads: every operation makes its own match state.
//
// Every search runs under a work limit (counted in the engine's backtracking steps, so the same
// pattern and text always stop at the same point): `workLimit` when set, else one that grows with
// the text, ample for any pattern whose work is linear in it. A search stopped by its limit counts
// as no match (the try* forms report it as timedOut), and the first such stop of each pattern is
// logged.

struct RegexOptions {
    bool caseInsensitive = false;
    bool multiline = false;  // ^ and $ match at every line break
    bool dotAll = false;     // . matches line breaks too
    // For patterns run over outside text: a search that would take longer than about this counts
    // as no match. It bounds the work (a unit per millisecond, see workLimit), not the clock.
    std::optional<std::chrono::milliseconds> timeLimit = std::nullopt;
    // A bound on the matching work of one call, in the engine's own units (each a fixed number of
    // steps, about a millisecond of work), in place of the default that grows with the text. The
    // same pattern and text always stop at the same point, whatever the machine's load.
    std::optional<std::int32_t> workLimit = std::nullopt;
};

// The work limit of a call over `textBytes` bytes when the options set none: a floor for short
// texts plus a share per byte, many times what a linear pattern needs.
std::int32_t defaultRegexWorkLimit(std::size_t textBytes);

// Matching work shared by many searches, in the engine's units (see RegexOptions::workLimit):
// each search may spend at most what is left, and every search is charged what it was allowed
// to spend: the engine's steps, from a hundredth of a unit up, doubled until the search is
// decided. A caller's total work is bounded by twice the budget, however many searches share it
// (a budget of one unit lasts about a hundred of the shortest searches).
class RegexWorkBudget {
public:
    explicit RegexWorkBudget(std::int32_t units);
    // Whole units left.
    std::int32_t remaining() const;

    // The allowance of a search's first run, in the engine's steps.
    static constexpr std::uint64_t kFirstSearchSteps = 1024;

private:
    friend class Regex;
    std::uint64_t remainingSteps_;
};

struct RegexError {
    enum class Kind { invalidPattern, invalidReplacement, timedOut };
    Kind kind;
    std::string message;

    std::string description() const { return message; }
};

struct RegexMatch {
    std::size_t begin = 0;  // byte offsets of the whole match in the UTF-8 input
    std::size_t end = 0;
    // [0] is the whole match; a group that did not take part in the match is absent.
    std::vector<std::optional<std::string>> groups;
    // Byte offsets of each group; absent where the group is absent.
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groupRanges;

    const std::string& text() const { return *groups.front(); }
    // The group's text, or the empty text when it is absent or out of range.
    std::string group(std::size_t index) const;
};

// Where a pattern that starts with a tag is tried (see Regex::tagMatches).
struct TagSearch {
    // The names the pattern's tag may start with after "<", matched with ASCII letters in any case.
    // Right after the name the pattern reads on inside the tag with [^>]* or [^>]+ (lazy or not).
    std::vector<std::string_view> names = {};
    bool wordBoundary = false;  // the pattern has \b right after the name
    // Text (ASCII letters in any case) one of which every match holds after its tag; empty when
    // the pattern needs none.
    std::vector<std::string_view> closings = {};
    // The closings go with the names one by one (a pattern that closes what it opened, "</\1>").
    bool closingPerName = false;
};

class Regex {
public:
    // For patterns written in the program. A bad pattern is a programming error: it aborts.
    static Regex fromLiteral(std::string_view pattern, RegexOptions options = {});
    static std::expected<Regex, RegexError> compile(std::string_view pattern, RegexOptions options = {});

    // True when the pattern matches somewhere in the text.
    bool find(std::string_view text) const;
    // The same, telling a search stopped by a limit (timedOut) from no match.
    std::expected<bool, RegexError> tryFind(std::string_view text) const;
    // The same under a shared budget: the search stops (timedOut) when it would pass what is left.
    std::expected<bool, RegexError> tryFind(std::string_view text, RegexWorkBudget& budget) const;
    // True when the pattern matches the whole text.
    bool matchesWhole(std::string_view text) const;
    // The first match at or after `startByte`.
    std::optional<RegexMatch> firstMatch(std::string_view text, std::size_t startByte = 0) const;
    // Every non-overlapping match, in order. A time-out gives no matches at all.
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    std::expected<std::vector<RegexMatch>, RegexError> tryAllMatches(std::string_view text) const;
    // allMatches for a pattern of the shape `search` describes, in time linear in the text where
    // allMatches would retry a failed tag at every later "<": the pattern is tried only where
    // "<" and one of the names begin and a closing still follows, and once it fails at a tag,
    // not again for that name before the tag's ">" (the first start's [^>] run would have taken
    // in any match from there).
    std::vector<RegexMatch> tagMatches(std::string_view text, const TagSearch& search) const;
    // Replaces every match; the replacement may refer to groups as $0..$n (and ${name});
    // a backslash makes the next character literal. On a time-out or a bad replacement the text
    // comes back unchanged; tryReplaceAll reports those cases. Invalid UTF-8 in the input
    // comes out as U+FFFD.
    std::string replaceAll(std::string_view text, std::string_view replacementWithDollarN) const;
    std::expected<std::string, RegexError> tryReplaceAll(std::string_view text,
                                                         std::string_view replacementWithDollarN) const;

    const std::string& pattern() const;
    std::size_t groupCount() const;

    struct Impl;

private:
    explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace tandrel
