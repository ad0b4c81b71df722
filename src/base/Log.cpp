/*
 * Turns messages into single redacted lines and hands them one at a time to a process-wide sink,
 * or to standard output when none is set. writeLog checks the level first, formats without holding
 * a lock, then passes the line to writeStructuredLogLine, which holds the mutex while the sink
 * writes. The minimum level is a separate atomic, so a dropped line costs no locking.
 */
#include "base/Log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>

#include "base/Dates.h"
#include "base/SensitiveTextRedaction.h"

namespace tandrel {

namespace {

std::mutex& logMutex() {
    // Built on first use, so code that logs during static initialization finds a constructed
    // mutex.
    static std::mutex mutex;
    return mutex;
}

// Guarded by logMutex(); null means standard output.
std::shared_ptr<LogSink>& currentSink() {
    static std::shared_ptr<LogSink> sink;
    return sink;
}

std::atomic<UpdateLogLevel>& minimumLevel() {
    static std::atomic<UpdateLogLevel> level{UpdateLogLevel::debug};
    return level;
}

std::string paddedLevelName(UpdateLogLevel level) {
    std::string name(logLevelName(level));
    // Five is the length of the longest names, DEBUG and ERROR, so "INFO" gains one space and
    // nothing is cut.
    name.resize(5, ' ');
    return name;
}

}  // namespace

std::string_view logLevelName(UpdateLogLevel level) {
    switch (level) {
        case UpdateLogLevel::debug: return "DEBUG";
        case UpdateLogLevel::info: return "INFO";
        case UpdateLogLevel::warning: return "WARN";
        case UpdateLogLevel::error: return "ERROR";
    }
    return "INFO";
}

void StandardOutputLogSink::writeLine(std::string_view line) {
    const char* data = line.data();
    std::size_t remaining = line.size();
    while (remaining > 0) {
        // write may take only part of the line; the loop then goes on from the first unwritten
        // byte.
        ssize_t written = ::write(STDOUT_FILENO, data, remaining);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(logMutex());
    // Swapping under the mutex that guards writing means no line is still going to the old sink
    // once this returns.
    auto previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

std::string flattenNewlines(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Bytes below 0x80 never occur inside a multibyte UTF-8 character, so this test cannot
        // split one.
        if (byte >= 0x0A && byte <= 0x0D) {
            flat += ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            flat += ' ';
            // Skips the second byte, so the two bytes of U+0085 give one space. A sequence cut
            // short by the end of the text is copied as it is.
            i += 1;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            flat += ' ';
            i += 2;
        } else {
            flat += text[i];
        }
    }
    return flat;
}

std::string formatLogLine(double secondsSince1970, UpdateLogLevel level, std::string_view category,
                          std::string_view message) {
    std::string line;
    line += '[';
    line += formatISO8601(secondsSince1970, true);
    line += "] ";
    line += paddedLevelName(level);
    line += " [";
    line += flattenNewlines(redactSensitiveText(category));
    line += "] ";
    // Flattening comes after redaction, so the line feed added below is the only one the message
    // can bring into the line.
    line += flattenNewlines(redactSensitiveText(message));
    line += '\n';
    return line;
}

void setMinimumLogLevel(UpdateLogLevel level) { minimumLevel().store(level, std::memory_order_relaxed); }

bool debugLogRequested(const char* value) {
    if (value == nullptr) return false;
    const std::string_view text(value);
    return text == "1" || text == "true" || text == "yes";
}

// Relies on the enumerators being declared from least to most severe: with warning as the minimum,
// info is dropped and error passes.
bool isLogLevelEnabled(UpdateLogLevel level) { return level >= minimumLevel().load(std::memory_order_relaxed); }

void writeLog(std::string_view message, UpdateLogLevel level, std::string_view category) {
    if (!isLogLevelEnabled(level)) return;
    writeStructuredLogLine(formatLogLine(nowSince1970(), level, category, message));
}

void writeStructuredLogLine(std::string_view line) {
    // Held during writeLine and not recursive, so a sink that logs would block on itself.
    std::lock_guard lock(logMutex());
    if (auto& sink = currentSink()) {
        sink->writeLine(line);
    } else {
        StandardOutputLogSink().writeLine(line);
    }
}

std::string currentExceptionText() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return "no exception";
    try {
        // Rethrowing is how the type is recovered from the opaque pointer; the text is copied
        // before the handler ends.
        std::rethrow_exception(current);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tandrel
