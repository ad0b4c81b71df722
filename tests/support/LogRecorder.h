#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"

namespace tandrel::test {

// Collects every log line written while it lives (it replaces the process's log sink and
// restores the previous one when destroyed).
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // Whole lines, each ending in a line feed.
    std::vector<std::string> lines() const;
    // The messages of lines in this category ("[category] message"), without the line feed.
    std::vector<std::string> messages(std::string_view category) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<LogSink> previous_;
};

}  // namespace tandrel::test
