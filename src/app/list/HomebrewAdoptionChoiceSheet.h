#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "model/AppInstallation.h"

namespace tandrel {

// The sheet in which the user picks one cask for each application that matches several, as plain
// state: one picker per such application, preset to its first cask; confirming hands the completed
// map of installation id to cask token to `onAdopt`. Applications with one cask or none get no picker
// and no entry (the engine resolves them). Main thread only.
class HomebrewAdoptionChoiceSheet {
public:
    struct Option {
        std::string token;
        std::string label;  // the token, then a blank and the version when it has one
    };
    struct Picker {
        Uuid installationId;
        std::string title;  // the application's name
        std::vector<Option> options;
    };

    HomebrewAdoptionChoiceSheet(std::vector<AppInstallation> apps, std::function<void()> onCancel,
                                std::function<void(std::map<Uuid, std::string>)> onAdopt);

    // The members of `apps`, in order, with more than one candidate.
    std::vector<Picker> appsNeedingChoice() const;
    // The shown selection of a picker: the chosen token, else the first candidate's, else "".
    std::string selection(const Uuid& installationId) const;
    void choose(const Uuid& installationId, std::string token);
    // Run when the sheet is shown: every picker without an entry gets its first candidate.
    void fillDefaults();
    const std::map<Uuid, std::string>& selectedTokens() const { return selectedTokens_; }

    void cancel();
    void confirm();

private:
    std::vector<AppInstallation> apps_;
    std::function<void()> onCancel_;
    std::function<void(std::map<Uuid, std::string>)> onAdopt_;
    std::map<Uuid, std::string> selectedTokens_;
};

}  // namespace tandrel
