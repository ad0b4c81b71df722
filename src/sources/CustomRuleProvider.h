#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/HttpClient.h"
#include "model/AppInstallation.h"
#include "model/CustomAppRule.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanError.h"
#include "sources/SourceAdapters.h"
#include "model/UpdateInfo.h"
#include "sources/UpdateProvider.h"
#include "sources/TypedPlanBuilding.h"

namespace tandrel {

// The custom-rule plan builder: the provider passes the application's rule in the inputs.
using CustomRuleTypedPlanBuilding = TypedPlanBuilding;

struct CustomRuleProviderOptions {
    // Longest stretch without data; the whole exchange is bounded by totalTimeout.
    std::chrono::milliseconds idleTimeout{25'000};
    std::chrono::milliseconds totalTimeout{60'000};
    // A larger answer fails the check while it is still arriving.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
};

// Checks applications against the JSON endpoint of the user's own rule: one GET per check, the
// version and download address read from the answer under the rule's keys (with fallbacks).
//
// The endpoint is user-defined and untrusted: only https addresses are fetched, redirects go to
// https only, the body is capped, and the rule's key names are used for nothing but JSON object
// lookups. Download and release-notes addresses in the answer are kept only when they are http or
// https. Nothing is cached, retried or logged. The fields never change after construction, so
// checks of several applications run at the same time.
class CustomRuleProvider final : public UpdateProvider {
public:
    using Options = CustomRuleProviderOptions;

    // "Content-Type" of a usable answer must contain this (letter case matters).
    static constexpr std::string_view kJsonMediaTypeMarker = "json";
    // The description of the network error for an answer other than 200.
    static constexpr std::string_view kBadServerResponseDescription =
        "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1011.)";

    CustomRuleProvider(ProviderIdentity identity, std::map<std::string, CustomAppRule> customRules, bool showBetaUpdates,
                       HttpClient client, std::shared_ptr<CustomRuleTypedPlanBuilding> planBuilder,
                       Options options = Options());

    // The provider the custom-rule source adapter registers.
    static std::shared_ptr<CustomRuleProvider> make(const CustomRuleProviderArguments& arguments, HttpClient client,
                                                    std::shared_ptr<CustomRuleTypedPlanBuilding> planBuilder,
                                                    Options options = Options());

    // True exactly when a rule exists under the installation's bundle identifier.
    bool canHandle(const AppInstallation& app) override;

    // unsupportedApp without a rule; otherwise fetchRule.
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override;

    // missingRule without a rule; otherwise the plan builder's answer, unchanged.
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         std::stop_token stop) override;

    // One GET of the rule's address; a 200 answer with a JSON content type is handed to
    // parseResponse. Errors: configurationMissing("updateURL") when the address does not parse,
    // checkFailed when it is not https, a transport failure as a ForeignError, networkError for
    // any status but 200, checkFailed for a content type without "json".
    std::expected<std::optional<UpdateInfo>, ProviderError> fetchRule(const CustomAppRule& rule,
                                                                      const AppInstallation& app,
                                                                      std::stop_token stop) const;

    // Reads the answer: checkFailed("Invalid JSON response") unless it is a JSON object; nothing
    // without a version text or for a pre-release while betas are off.
    std::expected<std::optional<UpdateInfo>, ProviderError> parseResponse(std::string_view data,
                                                                          const CustomAppRule& rule,
                                                                          const AppInstallation& app) const;

    const std::map<std::string, CustomAppRule>& customRules() const { return customRules_; }
    bool showBetaUpdates() const { return showBetaUpdates_; }

private:
    const CustomAppRule* ruleFor(const AppInstallation& app) const;

    const std::map<std::string, CustomAppRule> customRules_;
    const bool showBetaUpdates_;
    const HttpClient client_;
    const std::shared_ptr<CustomRuleTypedPlanBuilding> planBuilder_;
    const Options options_;
};

}  // namespace tandrel
