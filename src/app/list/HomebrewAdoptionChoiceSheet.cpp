/*
 * Finds the applications that match two or more casks and keeps the user's picks for them in a map
 * that starts out empty. The pickers are worked out afresh from the stored applications on each
 * call, so there is no second copy to keep in step. Defaults are filled in again on confirming, so
 * the result has an entry for each picker even if fillDefaults was not run.
 */
#include "app/list/HomebrewAdoptionChoiceSheet.h"

#include <utility>

#include "model/OtherSourceGroup.h"

namespace tandrel {

HomebrewAdoptionChoiceSheet::HomebrewAdoptionChoiceSheet(std::vector<AppInstallation> apps,
                                                         std::function<void()> onCancel,
                                                         std::function<void(std::map<Uuid, std::string>)> onAdopt)
    : apps_(std::move(apps)), onCancel_(std::move(onCancel)), onAdopt_(std::move(onAdopt)) {}

std::vector<HomebrewAdoptionChoiceSheet::Picker> HomebrewAdoptionChoiceSheet::appsNeedingChoice() const {
    std::vector<Picker> pickers;
    for (const AppInstallation& app : apps_) {
        const auto candidates = adoptionCandidates(app.homebrewStatus);
        if (candidates.size() < 2) continue;
        Picker picker{app.id, app.name, {}};
        for (const auto& candidate : candidates) {
            std::string label = candidate.caskToken;
            if (!candidate.caskVersion.empty()) label += " " + candidate.caskVersion;
            picker.options.push_back({candidate.caskToken, std::move(label)});
        }
        pickers.push_back(std::move(picker));
    }
    return pickers;
}

std::string HomebrewAdoptionChoiceSheet::selection(const Uuid& installationId) const {
    // A stored pick wins without the pickers being built.
    if (const auto found = selectedTokens_.find(installationId); found != selectedTokens_.end()) return found->second;
    for (const Picker& picker : appsNeedingChoice())
        if (picker.installationId == installationId && !picker.options.empty()) return picker.options.front().token;
    return {};
}

void HomebrewAdoptionChoiceSheet::choose(const Uuid& installationId, std::string token) {
    selectedTokens_[installationId] = std::move(token);
}

void HomebrewAdoptionChoiceSheet::fillDefaults() {
    // try_emplace leaves an existing entry alone, so showing the sheet again does not overwrite a
    // pick.
    for (const Picker& picker : appsNeedingChoice())
        if (!picker.options.empty()) selectedTokens_.try_emplace(picker.installationId, picker.options.front().token);
}

void HomebrewAdoptionChoiceSheet::cancel() {
    if (onCancel_) onCancel_();
}

void HomebrewAdoptionChoiceSheet::confirm() {
    // Works on a copy, so confirming leaves selectedTokens() as it was. With pickers A and B and a
    // pick for B alone, the result holds A's first candidate and the user's choice for B.
    std::map<Uuid, std::string> tokens = selectedTokens_;
    for (const Picker& picker : appsNeedingChoice())
        if (!picker.options.empty()) tokens.try_emplace(picker.installationId, picker.options.front().token);
    if (onAdopt_) onAdopt_(std::move(tokens));
}

}  // namespace tandrel
