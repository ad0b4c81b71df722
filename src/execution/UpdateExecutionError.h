#pragma once

#include <string>

#include "model/UpdateErrorCategory.h"
#include "model/UpdateFailure.h"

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

// The App Store driver session's refusals and its one cancellation. They carry no sentence for the
// user.
struct AppStoreDriverSessionError {
    enum class Kind { operationMismatch, alreadyStarted, cancelled };
    Kind kind = Kind::operationMismatch;

    std::string description() const;  // for logs: the case's name
    bool operator==(const AppStoreDriverSessionError&) const = default;
};

// cancelled for cancelled, installationFailed otherwise.
UpdateErrorCategory updateErrorCategory(const AppStoreDriverSessionError& error);

// Whether a plan's run ended as a cancellation: the executors' cancellation error (which also
// stands for a stopped task), or the App Store session's `cancelled` (a session cancelled by
// `cancel` ends its run before `cancel` tears the scope down).
bool isRunCancellation(const UpdateErrorValue& error);

}  // namespace tandrel
