/*
 * Turns a helper client error into readable text, with the kind deciding which of the shared
 * fields are read; the others are ignored.
 */
#include "helper/WardkeepClientError.h"

namespace tandrel {

std::string WardkeepClientError::description() const {
    switch (kind) {
        case Kind::authorizationFailed: return "Authorization failed (" + std::to_string(status) + ")";
        case Kind::blessingFailed: return "Failed to install privileged helper: " + message;
        case Kind::connectionFailed: return "Failed to connect to privileged helper: " + message;
        case Kind::remoteError: return "Privileged helper error: " + message;
        // Needs both fields: status 2 with message "denied" gives "Privileged command failed (exit
        // 2): denied".
        case Kind::commandFailed:
            return "Privileged command failed (exit " + std::to_string(status) + "): " + message;
        case Kind::incompatibleProtocol:
            return "The privileged helper protocol is incompatible (running " + std::to_string(actual) + ", required " +
                   std::to_string(expected) + "). Repair the helper before retrying.";
    }
    // Reached only by a kind without a case above, which yields an empty text.
    return {};
}

}  // namespace tandrel
