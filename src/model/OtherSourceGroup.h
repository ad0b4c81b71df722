#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/AppInstallation.h"
#include "model/AppSourceType.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// The four kinds of application whose updates come from no known provider or from a custom rule,
// in the order the "Other" breakdown shows them. Raw values 0 to 3.
enum class OtherSourceGroup { adoptableHomebrew = 0, directVendor = 1, customRule = 2, unclassified = 3 };

inline constexpr OtherSourceGroup kAllOtherSourceGroups[] = {
    OtherSourceGroup::adoptableHomebrew, OtherSourceGroup::directVendor, OtherSourceGroup::customRule,
    OtherSourceGroup::unclassified};

// The group of an installation: custom rule first, then a cask that could adopt it, then an
// unknown Homebrew status; everything else is a direct vendor.
OtherSourceGroup otherSourceGroup(const AppInstallation& installation);
// 0 to 3; none for any other value.
std::optional<OtherSourceGroup> otherSourceGroupFromRaw(int raw);
// "Adoptable via Homebrew", "Direct Vendor", "Custom", "Unclassified" (fixed, not translated).
std::string_view sourceLabel(OtherSourceGroup group);

// The installation's source type: that of its provider identifier, unknown without one or when no
// source carries it.
AppSourceType installationSourceType(const AppInstallation& installation);

// The casks that could adopt an installation: one for eligibleForAdoption, the stored list for
// multipleAdoptionCandidates (possibly empty), none otherwise.
std::vector<HomebrewAdoptionCandidate> adoptionCandidates(const HomebrewStatus& status);
bool hasAdoptionCandidate(const HomebrewStatus& status);

// Unknown source and at least one adoption candidate. Known sources, custom included, never are.
bool isAdoptableViaHomebrew(const AppInstallation& installation);
// False for no rows; else whether every row's installation is adoptable.
bool allAdoptableViaHomebrew(const std::vector<AppWithUpdate>& rows);
bool allAdoptableViaHomebrew(const std::vector<const AppWithUpdate*>& rows);

// The label the lists sort and group by: the source's display name, or for an unknown source the
// label of its other-source group (never "Other"). A text of the program's own, never freed.
std::string_view sourceSortLabel(const AppInstallation& installation);

}  // namespace tandrel
