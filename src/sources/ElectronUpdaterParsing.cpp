#include "sources/ElectronUpdaterParsing.h"

#include <unicode/uchar.h>

#include "base/Text.h"

namespace tandrel::ElectronUpdaterParsing {

namespace {

// The value of the first line "KEY: VALUE" in the sense of the case-insensitive, multi-line
// pattern "^\s*KEY:\s*(VALUE)\s*$", read in one pass: the key follows a line start and white
// space only, white space (line breaks too) may stand before the value, and only white space
// may follow it up to the end of its line. Each character is looked at a bounded number of times,
// whatever the text.
enum class ValueShape {
    token,    // [^\s#]+
    version,  // [0-9]+(?:\.[0-9]+)+
};

bool keyAt(std::string_view text, std::size_t at, std::string_view key, std::size_t& end) {
    std::size_t i = at;
    for (const char expected : key) {
        if (i >= text.size()) return false;
        // Simple case folding, as the pattern's case-insensitive match does (U+017F folds to "s").
        if (u_foldCase(static_cast<UChar32>(nextCodePointAt(text, i)), U_FOLD_CASE_DEFAULT) != expected) return false;
    }
    end = i;
    return true;
}

std::size_t valueEnd(std::string_view text, std::size_t at, ValueShape shape) {
    const auto digitsFrom = [&](std::size_t i) {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i;
    };
    if (shape == ValueShape::version) {
        std::size_t end = digitsFrom(at);
        if (end == at) return at;
        std::size_t groups = 0;
        while (end + 1 < text.size() && text[end] == '.' && digitsFrom(end + 1) > end + 1) {
            end = digitsFrom(end + 1);
            ++groups;
        }
        return groups == 0 ? at : end;
    }
    std::size_t end = at;
    while (end < text.size()) {
        std::size_t next = end;
        const char32_t c = nextCodePointAt(text, next);
        if (c == U'#' || isUnicodeWhiteSpace(c)) break;
        end = next;
    }
    return end;
}

// True when only white space follows `at` up to the next line break or the end.
bool onlySpaceToLineEnd(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const char32_t c = nextCodePointAt(text, at);
        if (isLineTerminator(c)) return true;
        if (!isUnicodeWhiteSpace(c)) return false;
    }
    return true;
}

std::optional<std::string> firstValue(std::string_view text, std::string_view key, ValueShape shape) {
    bool lineStartBehind = true;  // only white space since the last line break or the start
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t c = nextCodePointAt(text, i);
        if (isLineTerminator(c)) {
            lineStartBehind = true;
            continue;
        }
        if (isUnicodeWhiteSpace(c)) continue;
        if (!lineStartBehind) continue;
        lineStartBehind = false;
        std::size_t afterKey = 0;
        if (!keyAt(text, at, key, afterKey)) continue;
        std::size_t valueStart = afterKey;
        while (valueStart < text.size()) {
            std::size_t next = valueStart;
            if (!isUnicodeWhiteSpace(nextCodePointAt(text, next))) break;
            valueStart = next;
        }
        const std::size_t end = valueEnd(text, valueStart, shape);
        if (end > valueStart && onlySpaceToLineEnd(text, end)) return std::string(text.substr(valueStart, end - valueStart));
    }
    return std::nullopt;
}

std::string trimQuotes(std::string_view value) {
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
    while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
    return std::string(value);
}

}  // namespace

std::optional<UpdateConfig> parseUpdateConfig(std::string_view text) {
    if (const auto value = firstValue(text, "url:", ValueShape::token)) {
        if (auto url = Url::parse(trimQuotes(*value))) return GenericFeed{std::move(*url)};
    }
    const auto owner = firstValue(text, "owner:", ValueShape::token);
    const auto repo = firstValue(text, "repo:", ValueShape::token);
    if (owner && repo) return GitHubFeed{trimQuotes(*owner), trimQuotes(*repo)};
    return std::nullopt;
}

std::optional<ElectronUpdaterLatestInfo> parseLatestInfo(std::string_view text, const Url& baseURL) {
    auto version = firstValue(text, "version:", ValueShape::version);
    if (!version) return std::nullopt;
    ElectronUpdaterLatestInfo info{std::move(*version), std::nullopt};
    if (const auto path = firstValue(text, "path:", ValueShape::token)) info.downloadURL = baseURL.resolve(*path);
    return info;
}

}  // namespace tandrel::ElectronUpdaterParsing
