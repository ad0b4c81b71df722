#pragma once

#include <string>

#include "model/UpdateErrorCategory.h"

namespace tandrel {

// Generic executor failures; every case but cancelled carries a text.
struct UpdateExecutionError {
    enum class Kind { appRunning, missingMetadata, networkError, parsingError, installationError, unsupportedFormat, cancelled };
    Kind kind;
    std::string text = {};

    bool operator==(const UpdateExecutionError&) const = default;

    // The executor's own text; an unsupported format says so first.
    std::string description() const {
        switch (kind) {
            case Kind::unsupportedFormat: return "Unsupported format: " + text;
            case Kind::cancelled: return "The update was cancelled.";
            default: return text;
        }
    }
};

// Each kind has the category of the same name (networkError: networkDownloadFailed,
// installationError: installationFailed).
UpdateErrorCategory updateErrorCategory(const UpdateExecutionError& error);

}  // namespace tandrel
