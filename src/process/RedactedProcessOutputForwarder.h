#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "process/LogLevel.h"
#include "process/ProcessRunner.h"

namespace tandrel {

// Turns a command's output chunks into whole lines for a progress callback: each stream is cut
// at line feeds, every line is decoded (invalid UTF-8 becomes U+FFFD), trimmed, redacted with
// redactSensitiveText, and passed on unless empty. Lines of one stream arrive in order; the two
// streams may interleave and `progress` may be called from two threads at once.
class RedactedProcessOutputForwarder {
public:
    using Progress = std::function<void(const std::string& line)>;

    explicit RedactedProcessOutputForwarder(Progress progress);
    RedactedProcessOutputForwarder(const RedactedProcessOutputForwarder&) = delete;
    RedactedProcessOutputForwarder& operator=(const RedactedProcessOutputForwarder&) = delete;

    // The body of the runner's output handler.
    void receive(ProcessOutputStream stream, std::string_view chunk);
    void receive(const ProcessOutputEvent& event) { receive(event.stream, event.data); }

    // An output handler for ProcessRunning::run that feeds this forwarder, which must outlive
    // the run.
    ProcessOutputHandler outputHandler();

    // Forwards what is left of each stream (no final line feed) as its last line, standard
    // output first. Call once after run has returned or failed.
    void flush();

private:
    void forward(std::string_view lineBytes) const;

    const Progress progress_;
    std::mutex mutex_;
    std::string standardOutput_;  // received, not yet ended by a line feed
    std::string standardError_;
};

// The level of one line of tool output, from its leading marker: "error:" or "fatal:" error,
// "warning:" warning (also after a leading warning sign), "==>" info, a check mark or a beer
// mug success, anything else debug. Letter case is ignored.
LogLevel logLevelForOutputLine(std::string_view line);

}  // namespace tandrel
