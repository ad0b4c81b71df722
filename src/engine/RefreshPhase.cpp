/*
 * Picks the status text; whatever is not checking reads as Scanning.
 */
#include "engine/RefreshPhase.h"

namespace tandrel {

std::string refreshStatusText(RefreshPhase phase) {
    return phase == RefreshPhase::checking ? "Checking for updates\u2026" : "Scanning";
}

}  // namespace tandrel
