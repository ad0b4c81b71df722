#pragma once

#include <string>

namespace tandrel {

// Generic executor failures; every case but cancelled carries a text.
struct UpdateExecutionError {
    enum class Kind { appRunning, missingMetadata, networkError, parsingError, installationError, unsupportedFormat, cancelled };
    Kind kind;
    std::string text = {};

    bool operator==(const UpdateExecutionError&) const = default;
};

}  // namespace tandrel
