#pragma once

#include <string_view>
#include <vector>

#include "homebrew/BrewJob.h"

namespace tandrel {

// The pending formula updates in the output of "brew outdated --formula --verbose", one per
// formula in output order: a line "name (installed versions) < newest" (or "!=") gives the three
// texts; any other line gives its first word with "?" for both versions. Section headings ("==>")
// and warnings are skipped, and a name already taken keeps its first line.
std::vector<PendingFormulaUpdate> parseBrewOutdatedVerboseLine(std::string_view output);

}  // namespace tandrel
