#include "base/Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/Log.h"
#include "base/Text.h"
#include "base/Utf8.h"

namespace tandrel {

namespace {

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// One compiled form of the pattern, made on first use.
struct LazyCode {
    std::once_flag once;
    Code code;
};

}  // namespace

struct Regex::Impl {
    std::string source;
    RegexOptions options;
    Code code;             // searches
    LazyCode anchored;     // matches starting where the search starts
    LazyCode whole;        // matches of the whole text
    std::size_t captures = 0;
    mutable std::atomic<bool> stopLogged{false};
};

namespace {

// The engine's match limit counts its backtracking steps; a unit of work is this many of them,
// about a millisecond of matching.
constexpr std::uint64_t kStepsPerUnit = 100'000;
// Memory the interpreter may take for one search's backtracking, in KiB, and the largest stack
// the compiled (JIT) matcher may grow to; a search that needs more stops as if at its limit.
constexpr std::uint32_t kHeapLimitKiB = 32 * 1024;
constexpr std::size_t kJitStackBytes = 4 << 20;

RegexError timedOutError() { return {RegexError::Kind::timedOut, "The pattern took too long to search the text."}; }

std::uint32_t compileOptions(const RegexOptions& options) {
    // UTF-8 text, Unicode classes (\d, \w, \s, \b and case folding beyond ASCII), no \C (it
    // would split a character).
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
    if (options.caseInsensitive) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dotAll) flags |= PCRE2_DOTALL;
    return flags;
}

// The compile context every pattern shares: any line break (LF, CR, CRLF, VT, FF, NEL, U+2028,
// U+2029) ends a line for ".", "^" and "$".
pcre2_compile_context* compileContext() {
    static pcre2_compile_context* const context = [] {
        pcre2_compile_context* made = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(made, PCRE2_NEWLINE_ANY);
        pcre2_set_bsr(made, PCRE2_BSR_UNICODE);
        return made;
    }();
    return context;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The pattern in the engine's spelling:
//   - \uhhhh and \Uhhhhhhhh name a character as \x{...} does (the engine has no \u);
//   - "$" and "\Z" never match between the CR and the LF of a CRLF (the engine's would, as each
//     of them ends a line on its own).
// Everything else, quoted text (\Q...\E) and character classes included, stays as written.
std::string enginePattern(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    bool inClass = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char escaped = pattern[i + 1];
            if (escaped == 'Q') {
                const std::size_t end = pattern.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop - 1;
                continue;
            }
            const std::size_t digits = escaped == 'u' ? 4 : escaped == 'U' ? 8 : 0;
            if (digits != 0 && i + 2 + digits <= pattern.size() &&
                std::all_of(pattern.begin() + static_cast<std::ptrdiff_t>(i + 2),
                            pattern.begin() + static_cast<std::ptrdiff_t>(i + 2 + digits), isHexDigit)) {
                out.append("\\x{").append(pattern.substr(i + 2, digits)).append("}");
                i += 1 + digits;
                continue;
            }
            if (escaped == 'Z' && !inClass) {
                out += "(?:\\Z(?!(?<=\\r)\\n))";
                ++i;
                continue;
            }
            out.append(pattern.substr(i, 2));
            ++i;
            continue;
        }
        if (inClass) {
            if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {  // [:alpha:]
                const std::size_t end = pattern.find(":]", i + 2);
                const std::size_t stop = end == std::string_view::npos ? i + 1 : end + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop - 1;
                continue;
            }
            if (c == ']') inClass = false;
            out += c;
            continue;
        }
        if (c == '[') {
            inClass = true;
            out += c;
            // A "]" right after "[" or "[^" is a member, not the end.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (c == '$') {
            out += "(?:$(?!(?<=\\r)\\n))";
            continue;
        }
        out += c;
    }
    return out;
}

std::expected<Code, RegexError> compileCode(std::string_view written, std::uint32_t options) {
    const std::string pattern = enginePattern(written);
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                            compileContext()));
    if (!code) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(error, message, sizeof message) < 0) message[0] = 0;
        return std::unexpected(RegexError{RegexError::Kind::invalidPattern,
                                          std::string("The pattern is not a valid regular expression: ") +
                                              reinterpret_cast<const char*>(message) + " (offset " +
                                              std::to_string(offset) + ")."});
    }
    // Without the compiled matcher (a platform JIT does not support) the interpreter runs.
    (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    return code;
}

const pcre2_code* lazyCode(const Regex::Impl& impl, const LazyCode& lazy, std::uint32_t extra) {
    auto& slot = const_cast<LazyCode&>(lazy);
    std::call_once(slot.once, [&] {
        auto code = compileCode(impl.source, compileOptions(impl.options) | extra);
        if (code) slot.code = std::move(*code);
    });
    return slot.code.get();
}

// Per thread: the match context with the limits and the JIT stack.
struct ThreadMatchContext {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr);
    ThreadMatchContext() {
        if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
        pcre2_set_heap_limit(context, kHeapLimitKiB);
    }
    ~ThreadMatchContext() {
        pcre2_match_context_free(context);
        if (stack != nullptr) pcre2_jit_stack_free(stack);
    }
};

std::uint64_t stepsOf(std::int32_t units) { return static_cast<std::uint64_t>(std::max<std::int32_t>(units, 1)) * kStepsPerUnit; }

pcre2_match_context* matchContext(std::uint64_t steps) {
    thread_local ThreadMatchContext local;
    pcre2_set_match_limit(local.context,
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(steps, std::numeric_limits<std::uint32_t>::max())));
    return local.context;
}

enum class Outcome { match, noMatch, stopped, failed };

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

bool isSequenceStart(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

// The text a search runs over. Valid UTF-8 is searched as it is; otherwise each invalid sequence
// reads as U+FFFD, and positions map back to the caller's bytes.
class Subject {
public:
    explicit Subject(std::string_view text) : view_(text) {
        if (isValidUTF8(text)) return;
        cleaned_.reserve(text.size() + 16);
        toOriginal_.reserve(text.size() + 17);
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t start = i;
            const char32_t c = nextCodePointAt(text, i);
            const bool invalid = c == U'\uFFFD' && text.substr(start, i - start) != "\xEF\xBF\xBD";
            const std::string_view piece = invalid ? std::string_view("\xEF\xBF\xBD") : text.substr(start, i - start);
            cleaned_.append(piece);
            toOriginal_.insert(toOriginal_.end(), piece.size(), start);
        }
        toOriginal_.push_back(text.size());
        view_ = cleaned_;
    }

    std::string_view view() const { return view_; }
    bool cleaned() const { return !toOriginal_.empty(); }
    // The caller's byte offset of a position in view().
    std::size_t original(std::size_t at) const { return cleaned() ? toOriginal_[at] : at; }
    // The position in view() where a search from the caller's byte `at` starts: the start of the
    // character that holds it.
    std::size_t fromOriginal(std::size_t at) const {
        if (cleaned())
            return static_cast<std::size_t>(std::lower_bound(toOriginal_.begin(), toOriginal_.end(), at) -
                                            toOriginal_.begin());
        while (at > 0 && at < view_.size() && !isSequenceStart(view_[at])) --at;
        return at;
    }
    // The position one character after `at` in view().
    std::size_t nextCharacter(std::size_t at) const {
        if (at >= view_.size()) return at + 1;
        do {
            ++at;
        } while (at < view_.size() && !isSequenceStart(view_[at]));
        return at;
    }

private:
    std::string_view view_;
    std::string cleaned_;
    std::vector<std::size_t> toOriginal_;
};

// One call's searches over one text.
class Matching {
public:
    Matching(const Regex::Impl& impl, std::string_view text)
        : impl_(impl), text_(text), subject_(text),
          data_(pcre2_match_data_create_from_pattern(impl.code.get(), nullptr)) {
        std::int32_t units = impl.options.workLimit.value_or(defaultRegexWorkLimit(text.size()));
        // A time limit bounds the work to about that many milliseconds of matching.
        if (impl.options.timeLimit) {
            const auto ms = std::max<std::int64_t>(1, impl.options.timeLimit->count());
            units = static_cast<std::int32_t>(std::min<std::int64_t>(units, ms));
        }
        steps_ = stepsOf(units);
    }
    ~Matching() { pcre2_match_data_free(data_); }
    Matching(const Matching&) = delete;
    Matching& operator=(const Matching&) = delete;

    bool ok() const { return data_ != nullptr; }
    const Subject& subject() const { return subject_; }
    std::uint64_t steps() const { return steps_; }
    void limitSteps(std::uint64_t steps) { steps_ = steps; }

    // A search of `code` from `start` (a position in the subject); the first stop of a pattern is
    // logged.
    Outcome run(const pcre2_code* code, std::size_t start, std::uint32_t options = 0) {
        const std::string_view view = subject_.view();
        if (code == nullptr) return Outcome::failed;
        if (start > view.size()) return Outcome::noMatch;
        pcre2_match_context* context = matchContext(steps_);
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(view.data()), view.size(), start,
                             options | PCRE2_NO_UTF_CHECK, data_, context);
        // The compiled matcher's stack is bounded; the interpreter keeps its backtracking on the heap.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
            rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(view.data()), view.size(), start,
                             options | PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, data_, context);
        if (rc >= 0) return Outcome::match;
        if (rc == PCRE2_ERROR_NOMATCH) return Outcome::noMatch;
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            noteStop(impl_, text_.size());
            return Outcome::stopped;
        }
        return Outcome::failed;
    }

    // Where the last match lies in the subject.
    std::pair<std::size_t, std::size_t> span() const {
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
        return {ovector[0], ovector[1]};
    }
    // The group's span in the subject, absent when it took no part in the last match.
    std::optional<std::pair<std::size_t, std::size_t>> groupSpan(std::size_t group) const {
        if (group >= pcre2_get_ovector_count(data_)) return std::nullopt;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
        if (ovector[2 * group] == PCRE2_UNSET || ovector[2 * group + 1] < ovector[2 * group]) return std::nullopt;
        return std::pair<std::size_t, std::size_t>{ovector[2 * group], ovector[2 * group + 1]};
    }

    // The last match in the caller's bytes.
    RegexMatch current() const {
        RegexMatch match;
        const std::size_t count = impl_.captures + 1;
        match.groups.reserve(count);
        match.groupRanges.reserve(count);
        for (std::size_t group = 0; group < count; ++group) {
            const auto span = groupSpan(group);
            if (!span) {
                match.groups.emplace_back(std::nullopt);
                match.groupRanges.emplace_back(std::nullopt);
                continue;
            }
            const std::size_t b = subject_.original(span->first);
            const std::size_t e = subject_.original(span->second);
            match.groups.emplace_back(std::string(text_.substr(b, e - b)));
            match.groupRanges.emplace_back(std::pair{b, e});
        }
        match.begin = match.groupRanges.front()->first;
        match.end = match.groupRanges.front()->second;
        return match;
    }

    // Every match in order, each passed to `onMatch`; after an empty match the next search starts
    // one character later.
    template <typename OnMatch>
    Outcome each(OnMatch&& onMatch) {
        std::size_t at = 0;
        while (at <= subject_.view().size()) {
            const Outcome outcome = run(impl_.code.get(), at);
            if (outcome == Outcome::noMatch) return Outcome::match;
            if (outcome != Outcome::match) return outcome;
            const auto [begin, end] = span();
            onMatch();
            at = end == begin ? subject_.nextCharacter(end) : end;
        }
        return Outcome::match;
    }

private:
    const Regex::Impl& impl_;
    std::string_view text_;
    Subject subject_;
    pcre2_match_data* data_;
    std::uint64_t steps_ = 0;
};

RegexError failedError() { return {RegexError::Kind::invalidPattern, "The pattern could not search the text."}; }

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

// A replacement text read once: literal text and references to groups.
struct ReplacementPiece {
    std::string literal;
    std::optional<std::size_t> group;
};

std::optional<char32_t> hexValue(std::string_view digits) {
    char32_t value = 0;
    for (char d : digits) {
        const int v = d >= '0' && d <= '9' ? d - '0'
                      : d >= 'a' && d <= 'f' ? d - 'a' + 10
                      : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                             : -1;
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<char32_t>(v);
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return value;
}

// "$n" takes as many digits as still name a group, "${name}" a named group; "\" makes the next
// character literal, "\uhhhh" and "\Uhhhhhhhh" name a character. A "$" that names no group is an
// error.
std::expected<std::vector<ReplacementPiece>, RegexError> readReplacement(const pcre2_code* code, std::size_t captures,
                                                                         std::string_view text) {
    const auto bad = [](std::string_view why) {
        return std::unexpected(RegexError{RegexError::Kind::invalidReplacement,
                                          std::string("The replacement text is not valid for this pattern: ") +
                                              std::string(why) + "."});
    };
    std::vector<ReplacementPiece> pieces(1);
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\\') {
            if (++i >= text.size()) break;
            const char escaped = text[i];
            const std::size_t length = escaped == 'u' ? 4 : escaped == 'U' ? 8 : 0;
            if (length != 0 && i + 1 + length <= text.size()) {
                if (const auto value = hexValue(text.substr(i + 1, length))) {
                    appendUTF8(pieces.back().literal, *value);
                    i += 1 + length;
                    continue;
                }
            }
            std::size_t next = i;
            nextCodePointAt(text, next);
            pieces.back().literal.append(text.substr(i, next - i));
            i = next;
            continue;
        }
        if (c != '$') {
            pieces.back().literal += c;
            ++i;
            continue;
        }
        if (++i >= text.size()) return bad("a \"$\" at the end names no group");
        std::size_t group = 0;
        if (text[i] == '{') {
            const std::size_t close = text.find('}', i);
            if (close == std::string_view::npos) return bad("a group name is not closed");
            const std::string name(text.substr(i + 1, close - i - 1));
            const int number = name.empty() ? -1
                                            : pcre2_substring_number_from_name(
                                                  code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
            if (number < 0) return bad("the pattern has no group named " + name);
            group = static_cast<std::size_t>(number);
            i = close + 1;
        } else if (text[i] >= '0' && text[i] <= '9') {
            group = static_cast<std::size_t>(text[i] - '0');
            if (group > captures) return bad("the pattern has no group " + std::to_string(group));
            for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
                const std::size_t longer = group * 10 + static_cast<std::size_t>(text[i] - '0');
                if (longer > captures) break;
                group = longer;
            }
        } else {
            return bad("a \"$\" names no group");
        }
        pieces.back().group = group;
        pieces.emplace_back();
    }
    return pieces;
}

}  // namespace

std::int32_t defaultRegexWorkLimit(std::size_t textBytes) {
    // 100 units for any text, plus one unit per 100 bytes (100 steps a byte, where a linear
    // pattern takes a few).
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
    auto code = compileCode(pattern, compileOptions(options));
    if (!code) return std::unexpected(code.error());
    impl->code = std::move(*code);
    std::uint32_t captures = 0;
    pcre2_pattern_info(impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    impl->captures = captures;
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

std::size_t Regex::groupCount() const { return impl_->captures; }

bool Regex::find(std::string_view text) const { return firstMatch(text).has_value(); }

std::expected<bool, RegexError> Regex::tryFind(std::string_view text) const {
    Matching matching(*impl_, text);
    if (!matching.ok()) return std::unexpected(failedError());
    switch (matching.run(impl_->code.get(), 0)) {
        case Outcome::match: return true;
        case Outcome::noMatch: return false;
        case Outcome::stopped: return std::unexpected(timedOutError());
        case Outcome::failed: break;
    }
    return std::unexpected(failedError());
}

RegexWorkBudget::RegexWorkBudget(std::int32_t units) : remainingSteps_(units > 0 ? stepsOf(units) : 0) {}

std::int32_t RegexWorkBudget::remaining() const { return static_cast<std::int32_t>(remainingSteps_ / kStepsPerUnit); }

std::expected<bool, RegexError> Regex::tryFind(std::string_view text, RegexWorkBudget& budget) const {
    if (budget.remainingSteps_ == 0) return std::unexpected(timedOutError());
    Matching matching(*impl_, text);
    if (!matching.ok()) return std::unexpected(failedError());
    const std::uint64_t limit = std::min(matching.steps(), budget.remainingSteps_);
    // The engine does not tell the work a search took: it runs under a small limit, then twice
    // that and so on up to the limit, and what the deciding run was allowed is taken off the
    // budget, for every search: searches that each end early still add up. The doubling at most
    // doubles the work.
    for (std::uint64_t steps = std::min(RegexWorkBudget::kFirstSearchSteps, limit);;
         steps = steps > limit / 2 ? limit : steps * 2) {
        matching.limitSteps(steps);
        const Outcome outcome = matching.run(impl_->code.get(), 0);
        if (outcome == Outcome::stopped && steps < limit) continue;
        budget.remainingSteps_ -= steps;
        switch (outcome) {
            case Outcome::match: return true;
            case Outcome::noMatch: return false;
            case Outcome::stopped: return std::unexpected(timedOutError());
            case Outcome::failed: return std::unexpected(failedError());
        }
    }
}

bool Regex::matchesWhole(std::string_view text) const {
    Matching matching(*impl_, text);
    if (!matching.ok()) return false;
    return matching.run(lazyCode(*impl_, impl_->whole, PCRE2_ANCHORED | PCRE2_ENDANCHORED), 0) == Outcome::match;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text, std::size_t startByte) const {
    if (startByte > text.size()) return std::nullopt;
    Matching matching(*impl_, text);
    if (!matching.ok()) return std::nullopt;
    if (matching.run(impl_->code.get(), matching.subject().fromOriginal(startByte)) != Outcome::match)
        return std::nullopt;
    return matching.current();
}

std::expected<std::vector<RegexMatch>, RegexError> Regex::tryAllMatches(std::string_view text) const {
    Matching matching(*impl_, text);
    if (!matching.ok()) return std::unexpected(failedError());
    std::vector<RegexMatch> matches;
    switch (matching.each([&] { matches.push_back(matching.current()); })) {
        case Outcome::match:
        case Outcome::noMatch: return matches;
        case Outcome::stopped: return std::unexpected(timedOutError());
        case Outcome::failed: break;
    }
    return std::unexpected(failedError());
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    auto matches = tryAllMatches(text);
    return matches ? std::move(*matches) : std::vector<RegexMatch>{};
}

std::expected<std::string, RegexError> Regex::tryReplaceAll(std::string_view text,
                                                            std::string_view replacementWithDollarN) const {
    Matching matching(*impl_, text);
    if (!matching.ok()) return std::unexpected(failedError());
    // The replacement is read at the first match: a text without one comes back as it is.
    std::optional<std::expected<std::vector<ReplacementPiece>, RegexError>> pieces;
    const std::string_view view = matching.subject().view();
    std::string out;
    std::size_t copied = 0;
    bool invalid = false;
    const Outcome outcome = matching.each([&] {
        if (invalid) return;
        if (!pieces) pieces = readReplacement(impl_->code.get(), impl_->captures, replacementWithDollarN);
        if (!*pieces) {
            invalid = true;
            return;
        }
        const auto [begin, end] = matching.span();
        out.append(view.substr(copied, begin - copied));
        for (const ReplacementPiece& piece : **pieces) {
            out += piece.literal;
            if (!piece.group) continue;
            if (const auto span = matching.groupSpan(*piece.group))
                out.append(view.substr(span->first, span->second - span->first));
        }
        copied = end;
    });
    if (outcome == Outcome::stopped) return std::unexpected(timedOutError());
    if (outcome == Outcome::failed) return std::unexpected(failedError());
    if (invalid) return std::unexpected(pieces->error());
    out.append(view.substr(copied));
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

    std::optional<Matching> matching;  // made at the first place a tag is tried
    const pcre2_code* anchored = lazyCode(*impl_, impl_->anchored, PCRE2_ANCHORED);
    // \b after a name: the character after it must not be one the pattern counts as a word's
    // (ASCII letters, digits and "_"; beyond ASCII the engine's \w decides).
    static const Regex wordCharacter = Regex::fromLiteral(R"(\w)");
    std::optional<Matching> wordMatching;
    const auto isWordCharacterAt = [&](std::size_t at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!wordMatching) wordMatching.emplace(*wordCharacter.impl_, text);
        const pcre2_code* word = lazyCode(*wordCharacter.impl_, wordCharacter.impl_->anchored, PCRE2_ANCHORED);
        return wordMatching->ok() &&
               wordMatching->run(word, wordMatching->subject().fromOriginal(at)) == Outcome::match;
    };
    std::vector<RegexMatch> matches;
    for (std::size_t at = text.find('<'); at != none; at = text.find('<', at)) {
        std::optional<std::size_t> name;
        for (std::size_t i = 0; i < names && !name; ++i) {
            if (at < deadUntil[i] || at >= limit[i] || !startsWithIgnoringCase(text, at + 1, search.names[i])) continue;
            const std::size_t after = at + 1 + search.names[i].size();
            if (search.wordBoundary && after < text.size() && isWordCharacterAt(after)) continue;
            name = i;
        }
        if (!name) {
            ++at;
            continue;
        }
        if (!matching) matching.emplace(*impl_, text);
        if (!matching->ok()) return {};
        const Outcome outcome = matching->run(anchored, matching->subject().fromOriginal(at));
        if (outcome == Outcome::stopped || outcome == Outcome::failed) return {};
        if (outcome == Outcome::noMatch) {
            deadUntil[*name] = tagEnd(at);
            ++at;
            continue;
        }
        matches.push_back(matching->current());
        at = std::max(matches.back().end, at + 1);
    }
    return matches;
}

}  // namespace tandrel
