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

    // The text alone for appRunning and missingMetadata; the others name their kind first.
    std::string description() const {
        switch (kind) {
            case Kind::appRunning:
            case Kind::missingMetadata: return text;
            case Kind::networkError: return "Network error: " + text;
            case Kind::parsingError: return "Parsing error: " + text;
            case Kind::installationError: return "Installation error: " + text;
            case Kind::unsupportedFormat: return "Unsupported format: " + text;
            case Kind::cancelled: return "Update was cancelled";
        }
        return text;
    }
    // The executors' task-cancellation error.
    static UpdateExecutionError cancellation() { return {Kind::cancelled}; }
    bool isCancellation() const { return kind == Kind::cancelled; }
};

// Each kind has the category of the same name (networkError: networkDownloadFailed,
// installationError: installationFailed).
UpdateErrorCategory updateErrorCategory(const UpdateExecutionError& error);

}  // namespace tandrel
