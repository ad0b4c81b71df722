#pragma once

#include <string>

namespace tandrel {

// Which refresh the engine runs: finding the applications, or checking them for updates.
enum class RefreshPhase { scanning, checking };

// "Checking for updates…" for checking, "Scanning" otherwise.
std::string refreshStatusText(RefreshPhase phase);

}  // namespace tandrel
