#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/PropertyList.h"
#include "model/AppInstallation.h"
#include "model/AppSourceType.h"
#include "platform/AppStoreSignature.h"
#include "library/GitHubClassificationCaching.h"
#include "library/GitHubRepositoryHint.h"
#include "library/HomebrewCaskIndexing.h"
#include "library/HomebrewInventoryQuerying.h"

namespace tandrel {

// The outside records that classification consults. Each keeps and refreshes its own data;
// an absent one is simply missing evidence.
struct AppSourceEvidence {
    // The App Store signing check (the composition root gives the code-signature one). Absent: no
    // bundle counts as App Store signed.
    std::shared_ptr<const AppStoreSignatureInspecting> appStoreSignature;
    // Absent: no cached GitHub classifications.
    std::shared_ptr<GitHubClassificationCaching> gitHubClassificationCache;
    // The repository named by the bundle's electron-updater configuration. Empty: none.
    std::function<std::optional<GitHubRepositoryHint>(const std::filesystem::path& bundle)> electronUpdaterRepository;
    // Absent: no installed cask owns anything.
    std::shared_ptr<HomebrewInventoryQuerying> homebrewInventory;
    // Absent: every Homebrew status stays unknown.
    std::shared_ptr<HomebrewCaskIndexing> homebrewCaskIndex;
};

// Decides where a discovered application's updates come from: first from evidence inside the
// bundle (while the bundle is read), then, after discovery, whether Homebrew has adopted it.
class AppSourceClassifier {
public:
    explicit AppSourceClassifier(AppSourceEvidence evidence = {});

    // The first rule that matches decides: App Store receipt with App Store signing; a
    // "KSProductID" key; three fixed bundle identifiers; GitHub evidence (cached
    // classification, the bundle identifier, an electron-updater configuration); "SUFeedURL";
    // an embedded Sparkle framework; the Autoupdate helper; a Homebrew location; an installed
    // cask owning the bundle's file name. Otherwise unknown. Never yields custom; never fails.
    // A caller that has looked at the bundle already passes whether it is a symbolic link.
    AppSourceType classifyInitialProvider(const std::filesystem::path& bundle, const PropertyList::Dictionary& info,
                                          std::optional<bool> bundleIsLink = std::nullopt) const;

    // After discovery: asks the cask index about every installation in turn and stores the
    // answer in homebrewStatus (adopted App Store-signed bundles become notSupported); adopted
    // applications move to the Homebrew provider. Loads the index even for an empty list.
    void applyHomebrewOwnership(std::vector<AppInstallation>& installations) const;

    // What an earlier read of the same bundle gave, or null.
    using EarlierRead = std::function<const AppInstallation*(const AppInstallation&)>;

    // The ownership pass without waiting for the cask index: while its first load is still running,
    // every installation that an earlier read of the same bundle (same path, same bundle
    // identifier) classified keeps that read's status, and adopted ones move to the Homebrew
    // provider as above. All or nothing: when the index has loaded, or one installation has no
    // such read (or none is given), nothing is changed and the answer is false. A true answer leaves statuses to be
    // checked once the index has loaded (homebrewOwnershipDiffers).
    bool carryHomebrewOwnership(std::vector<AppInstallation>& installations, const EarlierRead& earlierOf) const;

    // Whether the ownership pass, run now, would give any of these installations another status.
    // Waits for the index's first load.
    bool homebrewOwnershipDiffers(const std::vector<const AppInstallation*>& installations) const;

    bool isAppStoreSignedBundle(const std::filesystem::path& bundle) const;

private:
    HomebrewStatus homebrewStatusOf(const AppInstallation& installation) const;
    // Stores the status and, for an adopted application, the Homebrew provider.
    static void takeHomebrewStatus(AppInstallation& installation, HomebrewStatus status);

    AppSourceEvidence evidence_;
};

}  // namespace tandrel
