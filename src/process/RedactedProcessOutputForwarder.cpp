/*
 * Chunks from either stream are appended to that stream's buffer, and whole lines are cut off
 * under the mutex. Each line is then decoded, trimmed, redacted and handed to the callback after
 * the lock is released. What remains without a line feed takes the same path when the forwarder is
 * flushed. The level function at the end shares none of this state: it strips one leading warning
 * sign, folds case and compares the start of the line with fixed markers.
 */
#include "process/RedactedProcessOutputForwarder.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/Text.h"
#include "base/SensitiveTextRedaction.h"

namespace tandrel {

namespace {

// Cuts every complete line (ended by a line feed) off the front of `buffer`, which before this
// chunk held no line feed. Only the new bytes are searched, and the buffer is shifted once.
std::vector<std::string> takeCompleteLines(std::string& buffer, std::size_t searchFrom) {
    std::vector<std::string> lines;
    std::size_t lineStart = 0;
    // With "ab" buffered and the chunk "c\nd\ne", searchFrom is 2. Feeds are found at 3 and 5,
    // giving "abc" and "d", and the single erase leaves "e".
    for (std::size_t feed = buffer.find('\n', searchFrom); feed != std::string::npos;
         feed = buffer.find('\n', lineStart)) {
        lines.emplace_back(buffer, lineStart, feed - lineStart);
        lineStart = feed + 1;
    }
    if (lineStart > 0) buffer.erase(0, lineStart);
    return lines;
}

// White space without line breaks: the space separators and the tab.
bool isSpaceNotNewline(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string_view trimSpacesNotNewlines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // The macro gives a negative value for an ill-formed sequence, which stops the trimming so
        // that such bytes stay in the text.
        if (c < 0 || !isSpaceNotNewline(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isSpaceNotNewline(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

void removeAll(std::string& text, std::string_view unwanted) {
    // The search resumes at the place of the erasure, because the following text has moved there.
    for (std::size_t at = text.find(unwanted); at != std::string::npos; at = text.find(unwanted, at))
        text.erase(at, unwanted.size());
}

// A prefix made of whole user-perceived characters: "⚠️" does not begin with "⚠", and a
// prefix followed by a combining mark is not a prefix.
bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    // "error:" followed by a combining accent passes the byte test, but its sixth character then
    // covers more bytes than the colon, so the sizes differ and the match fails.
    return graphemePrefix(text, graphemeCount(prefix)).size() == prefix.size();
}

constexpr std::string_view kWarningSignEmojiSpace = "\u26A0\uFE0F ";
constexpr std::string_view kWarningSignSpace = "\u26A0 ";
constexpr std::string_view kTextPresentationSelector = "\uFE0E";
constexpr std::string_view kEmojiPresentationSelector = "\uFE0F";
constexpr std::string_view kHeavyCheckMark = "\u2714";
constexpr std::string_view kBeerMug = "\U0001F37A";

}  // namespace

RedactedProcessOutputForwarder::RedactedProcessOutputForwarder(Progress progress) : progress_(std::move(progress)) {}

void RedactedProcessOutputForwarder::receive(ProcessOutputStream stream, std::string_view chunk) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        std::string& buffer = stream == ProcessOutputStream::standardOutput ? standardOutput_ : standardError_;
        const std::size_t searchFrom = buffer.size();
        buffer.append(chunk);
        lines = takeCompleteLines(buffer, searchFrom);
    }
    // The lines are copies, so the callback runs without the lock and may take its time without
    // holding up the other stream.
    for (const auto& line : lines) forward(line);
}

ProcessOutputHandler RedactedProcessOutputForwarder::outputHandler() {
    return [this](const ProcessOutputEvent& event) { receive(event); };
}

void RedactedProcessOutputForwarder::flush() {
    std::string standardOutput, standardError;
    {
        std::lock_guard lock(mutex_);
        // Exchanging leaves both buffers empty, so a second flush with no new chunk in between
        // forwards nothing.
        standardOutput = std::exchange(standardOutput_, {});
        standardError = std::exchange(standardError_, {});
    }
    if (!standardOutput.empty()) forward(standardOutput);
    if (!standardError.empty()) forward(standardError);
}

void RedactedProcessOutputForwarder::forward(std::string_view lineBytes) const {
    // Decoding waits for the whole line, so a character split between two chunks is joined again
    // before its bytes are judged.
    const std::string trimmed = trimWhitespace(replacingInvalidUTF8(lineBytes));
    if (trimmed.empty()) return;
    const std::string redacted = redactSensitiveText(trimmed);
    // Calling an empty std::function would throw, hence the test of progress_.
    if (redacted.empty() || !progress_) return;
    progress_(redacted);
}

LogLevel logLevelForOutputLine(std::string_view line) {
    std::string_view rest = line;
    // One sign is removed, and just when a space follows it: "⚠️ Warning: x" becomes "warning: x"
    // below and is rated a warning.
    if (hasCharacterPrefix(rest, kWarningSignEmojiSpace)) {
        rest.remove_prefix(kWarningSignEmojiSpace.size());
    } else if (hasCharacterPrefix(rest, kWarningSignSpace)) {
        rest.remove_prefix(kWarningSignSpace.size());
    }
    std::string text = toLower(trimSpacesNotNewlines(rest));
    // A check mark with a selector is one character that differs from the bare mark, so the
    // selectors must go before the markers are compared.
    removeAll(text, kTextPresentationSelector);
    removeAll(text, kEmojiPresentationSelector);

    if (hasCharacterPrefix(text, "error:") || hasCharacterPrefix(text, "fatal:")) return LogLevel::error;
    if (hasCharacterPrefix(text, "warning:")) return LogLevel::warning;
    if (hasCharacterPrefix(text, "==>")) return LogLevel::info;
    if (hasCharacterPrefix(text, kHeavyCheckMark) || hasCharacterPrefix(text, kBeerMug)) return LogLevel::success;
    return LogLevel::debug;
}

}  // namespace tandrel
