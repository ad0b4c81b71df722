/*
 * Groups applications by where their updates could come from and gives the lists their labels. Two
 * stored facts drive it: the provider identifier, turned into a source type, and the Homebrew
 * status, which may name casks for adoption. The groups, the adoptable tests and the sort label
 * are worked out from these on each call, with nothing cached.
 */
#include "model/OtherSourceGroup.h"

#include <algorithm>
#include <variant>

#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

AppSourceType installationSourceType(const AppInstallation& installation) {
    return UpdateSourceAdapterRegistry::sourceType(installation.providerIdentifier, AppSourceType::unknown);
}

std::vector<HomebrewAdoptionCandidate> adoptionCandidates(const HomebrewStatus& status) {
    if (const auto* one = std::get_if<HomebrewStatus::EligibleForAdoption>(&status.value))
        return {HomebrewAdoptionCandidate{one->caskToken, one->caskVersion, std::nullopt, std::nullopt}};
    if (const auto* several = std::get_if<HomebrewStatus::MultipleAdoptionCandidates>(&status.value))
        return several->candidates;
    return {};
}

// Gives the same answer as testing adoptionCandidates for emptiness, without copying the list. A
// new status that carries candidates must be added to both.
bool hasAdoptionCandidate(const HomebrewStatus& status) {
    if (std::holds_alternative<HomebrewStatus::EligibleForAdoption>(status.value)) return true;
    if (const auto* several = std::get_if<HomebrewStatus::MultipleAdoptionCandidates>(&status.value))
        return !several->candidates.empty();
    return false;
}

OtherSourceGroup otherSourceGroup(const AppInstallation& installation) {
    // The order decides: a custom rule wins over a cask that could adopt the application. A
    // multiple-candidates status with an empty list passes all three tests and ends as
    // directVendor.
    if (installationSourceType(installation) == AppSourceType::custom) return OtherSourceGroup::customRule;
    if (hasAdoptionCandidate(installation.homebrewStatus)) return OtherSourceGroup::adoptableHomebrew;
    if (std::holds_alternative<HomebrewStatus::Unknown>(installation.homebrewStatus.value))
        return OtherSourceGroup::unclassified;
    return OtherSourceGroup::directVendor;
}

std::optional<OtherSourceGroup> otherSourceGroupFromRaw(int raw) {
    // The range is tested before the cast, which would otherwise yield a value that matches no
    // enumerator. The bound must grow with the enum.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<OtherSourceGroup>(raw);
}

std::string_view sourceLabel(OtherSourceGroup group) {
    switch (group) {
        case OtherSourceGroup::adoptableHomebrew: return "Adoptable via Homebrew";
        case OtherSourceGroup::directVendor: return "Direct Vendor";
        case OtherSourceGroup::customRule: return "Custom";
        case OtherSourceGroup::unclassified: return "Unclassified";
    }
    return "Unclassified";
}

bool isAdoptableViaHomebrew(const AppInstallation& installation) {
    return installationSourceType(installation) == AppSourceType::unknown &&
           hasAdoptionCandidate(installation.homebrewStatus);
}

bool allAdoptableViaHomebrew(const std::vector<AppWithUpdate>& rows) {
    // all_of is true for an empty list, so emptiness needs its own test.
    return !rows.empty() &&
           std::ranges::all_of(rows, [](const AppWithUpdate& row) { return isAdoptableViaHomebrew(row.installation); });
}

bool allAdoptableViaHomebrew(const std::vector<const AppWithUpdate*>& rows) {
    // Each pointer is followed without a test, so the rows must not be null.
    return !rows.empty() &&
           std::ranges::all_of(rows, [](const AppWithUpdate* row) { return isAdoptableViaHomebrew(row->installation); });
}

std::string_view sourceSortLabel(const AppInstallation& installation) {
    const AppSourceType type = installationSourceType(installation);
    // A custom source returns here with its display name, so the group label below serves unknown
    // sources only.
    if (type != AppSourceType::unknown) return displayName(type);
    return sourceLabel(otherSourceGroup(installation));
}

}  // namespace tandrel
