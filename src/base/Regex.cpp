#include "base/Regex.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/Log.h"
#include "base/Text.h"

namespace tandrel {

struct Regex::Impl {
    std::string source;
    RegexOptions options;
    std::unique_ptr<icu::RegexPattern> pattern;
    mutable std::atomic<bool> stopLogged{false};
};

namespace {

using Clock = std::chrono::steady_clock;

struct Deadline {
    Clock::time_point at;
};

// ICU calls this every few thousand matching steps; returning false stops the match with
// U_REGEX_STOPPED_BY_CALLER.
UBool U_CALLCONV withinDeadline(const void* context, int32_t) {
    return Clock::now() < static_cast<const Deadline*>(context)->at;
}

// The budget's count of the call's ticks: ICU passes the ticks of the running call so far.
struct TickCount {
    const Deadline* deadline = nullptr;
    std::int32_t ticks = 0;
};
UBool U_CALLCONV countingTicks(const void* context, int32_t steps) {
    auto* count = static_cast<TickCount*>(const_cast<void*>(context));
    count->ticks = steps;
    return count->deadline == nullptr || Clock::now() < count->deadline->at;
}

bool isTimeOut(UErrorCode status) {
    return status == U_REGEX_STOPPED_BY_CALLER || status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW;
}

RegexError timedOutError() { return {RegexError::Kind::timedOut, "The pattern took too long to search the text."}; }

// A search stopped by its limit: logged the first time for each pattern, never with the text.
void noteStop(const Regex::Impl& impl, std::size_t textBytes) {
    if (impl.stopLogged.exchange(true)) return;
    // Patterns can come from outside (a seal's rules): only their start is logged.
    constexpr std::size_t kLoggedPatternBytes = 240;
    const std::string shown = impl.source.size() > kLoggedPatternBytes
                                  ? impl.source.substr(0, kLoggedPatternBytes) + "..."
                                  : impl.source;
    writeLog("A pattern search over " + std::to_string(textBytes) +
                 " bytes reached its limit and counts as no match: " + shown,
             UpdateLogLevel::warning, "Regex");
}

// A matcher over UTF-8 text for one call; native indices of the UText are byte offsets.
class Matching {
public:
    Matching(const Regex::Impl& impl, std::string_view text, RegexWorkBudget* budget = nullptr)
        : impl_(impl), textBytes_(text.size()) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        if (U_FAILURE(status)) {
            status_ = status;
            return;
        }
        matcher_.reset(impl.pattern->matcher(status));
        if (U_FAILURE(status)) {
            status_ = status;
            return;
        }
        matcher_->reset(text_);
        if (impl.options.timeLimit) {
            deadline_.at = Clock::now() + *impl.options.timeLimit;
            matcher_->setMatchCallback(&withinDeadline, &deadline_, status);
        }
        std::int32_t limit = impl.options.workLimit.value_or(defaultRegexWorkLimit(text.size()));
        if (budget != nullptr) {
            ticks_.deadline = impl.options.timeLimit ? &deadline_ : nullptr;
            matcher_->setMatchCallback(&countingTicks, &ticks_, status);
            // A spent budget still lets a search run up to its first tick: ICU takes 0 for no limit.
            limit = std::max<std::int32_t>(1, std::min(limit, budget->remaining()));
        }
        matcher_->setTimeLimit(limit, status);
        status_ = status;
    }
    // The ticks the last call took (counted only with a budget).
    std::int32_t ticks() const { return ticks_.ticks; }
    ~Matching() {
        matcher_.reset();
        if (text_ != nullptr) utext_close(text_);
    }
    Matching(const Matching&) = delete;
    Matching& operator=(const Matching&) = delete;

    bool ok() const { return U_SUCCESS(status_); }
    UErrorCode& status() { return status_; }
    // True when the last call was stopped by the limit; the first stop of a pattern is logged.
    bool stopped() const {
        if (!isTimeOut(status_)) return false;
        noteStop(impl_, textBytes_);
        return true;
    }
    icu::RegexMatcher& matcher() { return *matcher_; }

    RegexMatch current(std::string_view text) {
        RegexMatch match;
        const int32_t count = matcher_->groupCount();
        match.groups.reserve(static_cast<std::size_t>(count) + 1);
        match.groupRanges.reserve(static_cast<std::size_t>(count) + 1);
        for (int32_t group = 0; group <= count; ++group) {
            UErrorCode status = U_ZERO_ERROR;
            const int64_t begin = matcher_->start64(group, status);
            const int64_t end = matcher_->end64(group, status);
            if (U_FAILURE(status) || begin < 0 || end < begin) {
                match.groups.emplace_back(std::nullopt);
                match.groupRanges.emplace_back(std::nullopt);
                continue;
            }
            const auto b = static_cast<std::size_t>(begin);
            const auto e = static_cast<std::size_t>(end);
            match.groups.emplace_back(std::string(text.substr(b, e - b)));
            match.groupRanges.emplace_back(std::pair{b, e});
        }
        match.begin = match.groupRanges.front()->first;
        match.end = match.groupRanges.front()->second;
        return match;
    }

private:
    const Regex::Impl& impl_;
    std::size_t textBytes_ = 0;
    UText* text_ = nullptr;
    std::unique_ptr<icu::RegexMatcher> matcher_;
    Deadline deadline_{};
    TickCount ticks_{};
    UErrorCode status_ = U_ZERO_ERROR;
};

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (asciiLower(text[at + i]) != asciiLower(prefix[i])) return false;
    return true;
}

// Where the last occurrence of `needle` (ASCII letters in any case) starts, or npos.
std::size_t lastOccurrenceIgnoringCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t at = text.size() - needle.size() + 1; at-- > 0;)
        if (startsWithIgnoringCase(text, at, needle)) return at;
    return std::string_view::npos;
}

// A character that \b counts as part of a word.
bool isWordCharacter(char32_t c) {
    if (c == 0x200C || c == 0x200D) return true;
    const auto codePoint = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(codePoint, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(codePoint)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_CONNECTOR_PUNCTUATION: return true;
        default: return false;
    }
}

uint32_t icuFlags(const RegexOptions& options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotAll) flags |= UREGEX_DOTALL;
    return flags;
}

}  // namespace

std::int32_t defaultRegexWorkLimit(std::size_t textBytes) {
    // Each unit is 10,000 steps: 100 units for any text, plus one unit per 100 bytes (100 steps a
    // byte, where a linear pattern takes a few).
    constexpr std::size_t kFloor = 100;
    constexpr std::size_t kBytesPerUnit = 100;
    constexpr std::size_t kCeiling = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::min(kCeiling, kFloor + textBytes / kBytesPerUnit));
}

std::string RegexMatch::group(std::size_t index) const {
    if (index >= groups.size() || !groups[index]) return {};
    return *groups[index];
}

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern, RegexOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->source = std::string(pattern);
    impl->options = options;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    impl->pattern.reset(icu::RegexPattern::compile(text, icuFlags(options), parseError, status));
    if (U_FAILURE(status) || !impl->pattern) {
        char where[96];
        std::snprintf(where, sizeof where, " (line %d, offset %d)", parseError.line, parseError.offset);
        return std::unexpected(RegexError{
            RegexError::Kind::invalidPattern,
            std::string("The pattern is not a valid regular expression: ") + u_errorName(status) + where + "."});
    }
    return Regex(std::shared_ptr<const Impl>(std::move(impl)));
}

Regex Regex::fromLiteral(std::string_view pattern, RegexOptions options) {
    auto compiled = compile(pattern, options);
    if (!compiled) {
        std::fprintf(stderr, "Built-in pattern %.*s does not compile: %s\n", static_cast<int>(pattern.size()),
                     pattern.data(), compiled.error().description().c_str());
        std::abort();
    }
    return std::move(*compiled);
}

const std::string& Regex::pattern() const { return impl_->source; }

std::size_t Regex::groupCount() const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(status));
    return U_SUCCESS(status) ? static_cast<std::size_t>(matcher->groupCount()) : 0;
}

bool Regex::find(std::string_view text) const { return firstMatch(text).has_value(); }

std::expected<bool, RegexError> Regex::tryFind(std::string_view text) const {
    Matching matching(*impl_, text);
    if (!matching.ok())
        return std::unexpected(RegexError{RegexError::Kind::invalidPattern, u_errorName(matching.status())});
    const bool found = matching.matcher().find(matching.status());
    if (U_FAILURE(matching.status())) {
        if (matching.stopped()) return std::unexpected(timedOutError());
        return std::unexpected(RegexError{RegexError::Kind::invalidPattern, u_errorName(matching.status())});
    }
    return found;
}

std::expected<bool, RegexError> Regex::tryFind(std::string_view text, RegexWorkBudget& budget) const {
    if (budget.remaining() <= 0) return std::unexpected(timedOutError());
    Matching matching(*impl_, text, &budget);
    if (!matching.ok())
        return std::unexpected(RegexError{RegexError::Kind::invalidPattern, u_errorName(matching.status())});
    const bool found = matching.matcher().find(matching.status());
    budget.spend(std::max<std::int32_t>(matching.ticks(), 0));
    if (U_FAILURE(matching.status())) {
        if (matching.stopped()) return std::unexpected(timedOutError());
        return std::unexpected(RegexError{RegexError::Kind::invalidPattern, u_errorName(matching.status())});
    }
    return found;
}

bool Regex::matchesWhole(std::string_view text) const {
    Matching matching(*impl_, text);
    if (!matching.ok()) return false;
    const bool matched = matching.matcher().matches(matching.status());
    if (matching.stopped()) return false;
    return matched && U_SUCCESS(matching.status());
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text, std::size_t startByte) const {
    if (startByte > text.size()) return std::nullopt;
    Matching matching(*impl_, text);
    if (!matching.ok()) return std::nullopt;
    const bool found = matching.matcher().find(static_cast<int64_t>(startByte), matching.status());
    if (matching.stopped() || !found || U_FAILURE(matching.status())) return std::nullopt;
    return matching.current(text);
}

std::expected<std::vector<RegexMatch>, RegexError> Regex::tryAllMatches(std::string_view text) const {
    Matching matching(*impl_, text);
    if (!matching.ok())
        return std::unexpected(RegexError{RegexError::Kind::invalidPattern, u_errorName(matching.status())});
    std::vector<RegexMatch> matches;
    while (matching.matcher().find(matching.status())) {
        if (U_FAILURE(matching.status())) break;
        matches.push_back(matching.current(text));
    }
    if (U_FAILURE(matching.status())) {
        if (matching.stopped()) return std::unexpected(timedOutError());
        return std::unexpected(RegexError{RegexError::Kind::invalidPattern, u_errorName(matching.status())});
    }
    return matches;
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    auto matches = tryAllMatches(text);
    return matches ? std::move(*matches) : std::vector<RegexMatch>{};
}

std::expected<std::string, RegexError> Regex::tryReplaceAll(std::string_view text,
                                                            std::string_view replacementWithDollarN) const {
    Matching matching(*impl_, text);
    if (!matching.ok())
        return std::unexpected(RegexError{RegexError::Kind::invalidPattern, u_errorName(matching.status())});
    const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacementWithDollarN.data(), static_cast<int32_t>(replacementWithDollarN.size())));
    const icu::UnicodeString result = matching.matcher().replaceAll(replacement, matching.status());
    if (U_FAILURE(matching.status())) {
        if (matching.stopped()) return std::unexpected(timedOutError());
        return std::unexpected(RegexError{RegexError::Kind::invalidReplacement,
                                          std::string("The replacement text is not valid for this pattern: ") +
                                              u_errorName(matching.status()) + "."});
    }
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementWithDollarN) const {
    auto replaced = tryReplaceAll(text, replacementWithDollarN);
    return replaced ? std::move(*replaced) : std::string(text);
}

std::vector<RegexMatch> Regex::tagMatches(std::string_view text, const TagSearch& search) const {
    constexpr std::size_t none = std::string_view::npos;
    const std::size_t names = search.names.size();
    // A name is tried only before the last closing that can end its match.
    std::vector<std::size_t> limit(names, text.size());
    if (!search.closings.empty()) {
        const bool perName = search.closingPerName && search.closings.size() == names;
        std::size_t shared = 0;
        for (std::size_t c = 0; c < search.closings.size(); ++c) {
            const std::size_t last = lastOccurrenceIgnoringCase(text, search.closings[c]);
            const std::size_t end = last == none ? 0 : last;
            if (perName) {
                limit[c] = end;
            } else {
                shared = std::max(shared, end);
            }
        }
        if (!perName) std::fill(limit.begin(), limit.end(), shared);
    }
    std::vector<std::size_t> deadUntil(names, 0);
    std::size_t knownGreater = none;  // the first ">" at or after the last place asked about
    bool greaterKnown = false;
    const auto tagEnd = [&](std::size_t from) {
        if (!greaterKnown || (knownGreater != none && knownGreater < from)) {
            knownGreater = text.find('>', from);
            greaterKnown = true;
        }
        return knownGreater == none ? text.size() : knownGreater;
    };

    Matching matching(*impl_, text);
    if (!matching.ok()) return {};
    std::vector<RegexMatch> matches;
    for (std::size_t at = text.find('<'); at != none; at = text.find('<', at)) {
        std::optional<std::size_t> name;
        for (std::size_t i = 0; i < names && !name; ++i) {
            if (at < deadUntil[i] || at >= limit[i] || !startsWithIgnoringCase(text, at + 1, search.names[i])) continue;
            std::size_t after = at + 1 + search.names[i].size();
            if (search.wordBoundary && after < text.size() && isWordCharacter(nextCodePointAt(text, after))) continue;
            name = i;
        }
        if (!name) {
            ++at;
            continue;
        }
        const bool found = matching.matcher().lookingAt(static_cast<int64_t>(at), matching.status());
        if (matching.stopped()) return {};
        if (U_FAILURE(matching.status())) return {};
        if (!found) {
            deadUntil[*name] = tagEnd(at);
            ++at;
            continue;
        }
        matches.push_back(matching.current(text));
        at = std::max(matches.back().end, at + 1);
    }
    return matches;
}

}  // namespace tandrel
