#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// Lays the rows a check run rebuilt over the list as the run captured it.
namespace UpdateResultMerger {

inline constexpr std::string_view logCategory = "UpdateResultMerger";

// Answers `current`, row by row and in its order: a row that the run found update information for
// (among `results`, `ignored` and `skipped`) is rebuilt around it, keeping its website and taking
// the provider identifier of a changed source (logged); a row that was checked (`toCheckIds`) and
// has no information is cleared; every other row is returned unchanged. Statuses come from the
// availability rule alone. Synchronous; logs only the source-type changes (and those only when
// `logSourceTypeChanges`).
// Takes `current` and `results` whole (the rows move on into the answer; a rebuilt row shares its
// candidate with the result it came from): at the end of a run they are the largest values alive.
std::vector<AppWithUpdate> merge(std::vector<AppWithUpdate> current, std::vector<AppWithUpdate> results,
                                 const std::vector<AppWithUpdate>& ignored, const std::vector<AppWithUpdate>& skipped,
                                 const std::set<Uuid>& toCheckIds, const std::map<Uuid, ResolvedWebsite>& websites,
                                 const std::set<std::string>& knownCaskRevisionBundleIDs,
                                 bool logSourceTypeChanges = true);

// One checked row laid over the list's row of the same application, as `merge` lays a result over
// a row that was checked: rebuilt around the checked row's information (taking the provider
// identifier of a changed source, logged when asked), or cleared with the check's failure when it
// has none. The list row's website is kept. Synchronous.
AppWithUpdate mergeRow(AppWithUpdate current, const AppWithUpdate& checked,
                       const std::set<std::string>& knownCaskRevisionBundleIDs, bool logSourceTypeChanges);

}  // namespace UpdateResultMerger

}  // namespace tandrel
