/*
 * Captures log output by installing a shared sink on construction and putting the previous one
 * back on destruction. Writers append under the sink's mutex, and readers get copies taken under
 * it.
 */
#include "support/LogRecorder.h"

namespace tandrel::test {

class LogRecorder::Sink final : public LogSink {
public:
    void writeLine(std::string_view line) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// The sink must be initialised first, since setLogSink receives it.
LogRecorder::LogRecorder() : sink_(std::make_shared<Sink>()), previous_(setLogSink(sink_)) {}

LogRecorder::~LogRecorder() { setLogSink(previous_); }

std::vector<std::string> LogRecorder::lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
}

std::vector<std::string> LogRecorder::messages(std::string_view category) const {
    // For category "net", a line ending in "[net] ready" and a line feed yields "ready".
    const std::string marker = "[" + std::string(category) + "] ";
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string message = line.substr(at + marker.size());
        if (message.ends_with('\n')) message.pop_back();
        result.push_back(std::move(message));
    }
    return result;
}

}  // namespace tandrel::test
