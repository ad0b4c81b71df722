/*
 * Works out which kind of update source an installed bundle belongs to, in two stages. The first
 * looks at the bundle's own files, its info dictionary and the evidence handed to the constructor,
 * and settles on the first test that matches. The second gives installations a Homebrew status and
 * switches the provider to Homebrew where that status is adopted. That status comes from the cask
 * index or, while the index is not loaded, from earlier reads of the same bundles; a later
 * comparison then tells whether the index disagrees. The pieces of evidence checked for presence
 * may be absent, and each then simply supports no match.
 */
#include "library/AppSourceClassifier.h"

#include <sstream>
#include <string>
#include <system_error>
#include <variant>

#include "base/Text.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"
#include "library/CaskroomPath.h"
#include "platform/BundleExecutable.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "AppDiscovery";

// Used for the debug log only. The last branch takes whatever alternative is not named above it,
// so a new kind of status would be logged as "unknown" until it gets its own branch.
std::string describe(const HomebrewStatus& status) {
    std::ostringstream text;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, HomebrewStatus::Adopted>) {
                text << "adopted(caskToken: " << value.caskToken << ")";
            } else if constexpr (std::is_same_v<T, HomebrewStatus::EligibleForAdoption>) {
                text << "eligibleForAdoption(caskToken: " << value.caskToken << ", caskVersion: " << value.caskVersion
                     << ")";
            } else if constexpr (std::is_same_v<T, HomebrewStatus::MultipleAdoptionCandidates>) {
                text << "multipleAdoptionCandidates([";
                for (std::size_t i = 0; i < value.candidates.size(); ++i)
                    text << (i ? ", " : "") << value.candidates[i].caskToken;
                text << "])";
            } else if constexpr (std::is_same_v<T, HomebrewStatus::NotSupported>) {
                text << "notSupported";
            } else {
                text << "unknown";
            }
        },
        status.value);
    return text.str();
}

std::string describe(const std::optional<std::string>& providerIdentifier) {
    return providerIdentifier ? "Optional(\"" + *providerIdentifier + "\")" : "nil";
}

}  // namespace

AppSourceClassifier::AppSourceClassifier(AppSourceEvidence evidence) : evidence_(std::move(evidence)) {}

// Without a signature checker the answer is false, so a store receipt alone does not make a bundle
// an App Store one.
bool AppSourceClassifier::isAppStoreSignedBundle(const std::filesystem::path& bundle) const {
    return evidence_.appStoreSignature && evidence_.appStoreSignature->isAppStoreSignedBundle(bundle);
}

// The order of the tests is the precedence. A bundle with a SUFeedURL key whose file name the
// Homebrew inventory also owns comes out as sparkle, because the feed test returns first; the
// later Homebrew pass can still switch it.
AppSourceType AppSourceClassifier::classifyInitialProvider(const std::filesystem::path& bundle,
                                                           const PropertyList::Dictionary& info,
                                                           std::optional<bool> bundleIsLink) const {
    const auto textAt = [&](std::string_view key) -> const std::string* {
        const auto found = info.find(key);
        return found == info.end() ? nullptr : found->second.asString();
    };
    const std::string* identifier = textAt("CFBundleIdentifier");

    // The signature is asked for only when the receipt exists, and both must hold; a receipt
    // without the signature falls through to the tests below.
    if (bundleEntryExists(bundle, "Contents/_MASReceipt/receipt") && isAppStoreSignedBundle(bundle))
        return AppSourceType::appStore;
    if (info.contains("KSProductID")) return AppSourceType::googleUpdate;
    if (identifier && *identifier == "com.google.Chrome") return AppSourceType::googleUpdate;
    // Returns ahead of the GitHub, Sparkle and Homebrew tests, so none of them can claim this
    // bundle here.
    if (identifier && *identifier == "dev.warp.Warp-Stable") return AppSourceType::unknown;
    // Without an identifier all three GitHub tests are skipped, even the last, which takes only
    // the bundle. They give the same answer, so their order affects only how much is asked.
    if (identifier) {
        if (evidence_.gitHubClassificationCache && evidence_.gitHubClassificationCache->cachedRepository(*identifier))
            return AppSourceType::github;
        if (gitHubRepositoryFromBundleIdentifier(*identifier)) return AppSourceType::github;
        if (evidence_.electronUpdaterRepository && evidence_.electronUpdaterRepository(bundle))
            return AppSourceType::github;
    }
    if (info.contains("SUFeedURL")) return AppSourceType::sparkle;
    if (bundleEntryExists(bundle, "Contents/Frameworks/Sparkle.framework")) return AppSourceType::sparkle;
    if (identifier && *identifier == "ru.keepcoder.Telegram") return AppSourceType::sparkle;
    if (bundleEntryExists(bundle, "Contents/Frameworks/Autoupdate.app")) return AppSourceType::sparkle;
    if (isCaskroomPath(bundle, bundleIsLink)) return AppSourceType::homebrew;
    // The inventory is asked by lowercased file name, extension included: /Applications/Foo.app is
    // looked up as "foo.app".
    if (evidence_.homebrewInventory && evidence_.homebrewInventory->ownsApplication(toLower(bundle.filename().string())))
        return AppSourceType::homebrew;
    return AppSourceType::unknown;
}

HomebrewStatus AppSourceClassifier::homebrewStatusOf(const AppInstallation& installation) const {
    const auto& index = evidence_.homebrewCaskIndex;
    if (!index) return HomebrewStatus::unknown();
    HomebrewStatus status =
        index->homebrewStatus(installation.bundleIdentifier, installation.installLocation.filename().string());
    // An adopted status is withdrawn for a copy signed by the App Store, which keeps
    // takeHomebrewStatus from switching its provider. Other statuses never cause a signature
    // check.
    if (status.isAdopted() && isAppStoreSignedBundle(installation.installLocation)) status = HomebrewStatus::notSupported();
    return status;
}

// Only an adopted status touches the provider; with any other, the one set earlier stays.
void AppSourceClassifier::takeHomebrewStatus(AppInstallation& installation, HomebrewStatus status) {
    installation.homebrewStatus = std::move(status);
    const bool diagnosed = installation.name == "Paste";
    if (diagnosed) {
        writeLog("Classifying Paste (com.wiheads.paste)...", UpdateLogLevel::debug, kCategory);
        writeLog([&] { return "Status = " + describe(installation.homebrewStatus); }, UpdateLogLevel::debug, kCategory);
        // Has to come before the switch below, or the log would show the provider after it.
        writeLog([&] { return "Initial Provider = " + describe(installation.providerIdentifier); }, UpdateLogLevel::debug,
                 kCategory);
    }
    if (installation.homebrewStatus.isAdopted()) {
        installation.providerIdentifier = UpdateSourceAdapterRegistry::assignedProviderIdentifier(AppSourceType::homebrew);
        if (diagnosed) writeLog("Paste provider switched to homebrew", UpdateLogLevel::debug, kCategory);
    }
}

void AppSourceClassifier::applyHomebrewOwnership(std::vector<AppInstallation>& installations) const {
    // The index is loaded before the loop because homebrewStatusOf queries it for each
    // installation. With no index, every installation gets the unknown status.
    if (const auto& index = evidence_.homebrewCaskIndex) index->ensureLoaded(false);
    for (auto& installation : installations) takeHomebrewStatus(installation, homebrewStatusOf(installation));
}

// All or nothing: true means every installation took its earlier status, false that none was
// changed.
bool AppSourceClassifier::carryHomebrewOwnership(std::vector<AppInstallation>& installations,
                                                 const EarlierRead& earlierOf) const {
    const auto& index = evidence_.homebrewCaskIndex;
    // An empty run still loads the index, as the pass always does.
    if (!index || installations.empty() || index->isLoaded()) return false;
    // Matches are gathered first and applied only once all are found. If the third of three
    // installations has moved to another path, the function returns false with the first two still
    // untouched. The pointers from earlierOf must stay valid until the second loop ends.
    std::vector<const AppInstallation*> earlier;
    earlier.reserve(installations.size());
    for (const AppInstallation& installation : installations) {
        const AppInstallation* read = earlierOf(installation);
        if (read == nullptr || read->installLocation != installation.installLocation ||
            read->bundleIdentifier != installation.bundleIdentifier)
            return false;
        earlier.push_back(read);
    }
    // The carried status already includes any App Store correction made when it was worked out, so
    // neither the index nor the signature is consulted here.
    for (std::size_t i = 0; i < installations.size(); ++i) takeHomebrewStatus(installations[i], earlier[i]->homebrewStatus);
    return true;
}

bool AppSourceClassifier::homebrewOwnershipDiffers(const std::vector<const AppInstallation*>& installations) const {
    if (const auto& index = evidence_.homebrewCaskIndex) index->ensureLoaded(false);
    // Recomputes through homebrewStatusOf, so the App Store correction counts in the comparison
    // too. Stops at the first difference; an empty list gives false, and the pointers must not be
    // null.
    for (const AppInstallation* installation : installations)
        if (homebrewStatusOf(*installation) != installation->homebrewStatus) return true;
    return false;
}

}  // namespace tandrel
