/*
 * Looks up the user's rule for an application by bundle identifier, fetches that rule's JSON
 * address and turns the answer into an UpdateInfo. A check runs from checkForUpdate through
 * fetchRule, which vets address, status and content type, to parseResponse, which reads the
 * fields. A later plan request finds the rule again and hands it to the plan builder, so a check
 * leaves nothing behind in the provider. An empty result means the check succeeded with nothing to
 * report, while failures come back as errors.
 */
#include "sources/CustomRuleProvider.h"

#include <array>
#include <utility>

#include "base/Json.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "model/UpdatePayloadKey.h"
#include "model/VersionComparator.h"

namespace tandrel {

namespace {

constexpr std::string_view kUpdateURLKey = "updateURL";
constexpr std::string_view kNotJsonContentType = "Appcast format is not supported for custom sources";
constexpr std::string_view kInvalidJson = "Invalid JSON response";
constexpr std::string_view kNotHttps = "Custom rule address must use HTTPS";

// The string value under key, or none when the key is missing or holds another JSON type.
std::optional<std::string> stringValue(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    // The type test must come before get, which throws on a value of another type. A version sent
    // as the number 5 is therefore treated like a missing key.
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The first key of the list whose value is a string.
std::optional<std::string> firstString(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        if (auto value = stringValue(object, key)) return value;
    }
    return std::nullopt;
}

// An address from the answer, kept only when it parses and is a web address: the answer comes
// from a server of the user's choosing, and its addresses are later downloaded or opened.
std::optional<Url> webUrl(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto url = Url::parse(*text);
    if (!url) return std::nullopt;
    const std::string scheme = toLower(url->scheme());
    if (scheme != "https" && scheme != "http") return std::nullopt;
    return url;
}

}  // namespace

CustomRuleProvider::CustomRuleProvider(ProviderIdentity identity, std::map<std::string, CustomAppRule> customRules,
                                       bool showBetaUpdates, HttpClient client,
                                       std::shared_ptr<CustomRuleTypedPlanBuilding> planBuilder, Options options)
    : UpdateProvider(std::move(identity)),
      customRules_(std::move(customRules)),
      showBetaUpdates_(showBetaUpdates),
      client_(std::move(client)),
      planBuilder_(std::move(planBuilder)),
      options_(options) {
    // Tests the member because the parameter has already been moved from. makeCandidate and
    // makeExecutionPlan dereference planBuilder_ without a test of their own.
    requireDependency(planBuilder_, "CustomRuleProvider", "plan builder");
}

std::shared_ptr<CustomRuleProvider> CustomRuleProvider::make(const CustomRuleProviderArguments& arguments,
                                                             HttpClient client,
                                                             std::shared_ptr<CustomRuleTypedPlanBuilding> planBuilder,
                                                             Options options) {
    return std::make_shared<CustomRuleProvider>(arguments.identity, arguments.customRules, arguments.showBetaUpdates,
                                                std::move(client), std::move(planBuilder), options);
}

// The pointer leads into customRules_, which is const, so it stays valid as long as the provider
// lives. The identifier must equal the map key exactly, letter case included.
const CustomAppRule* CustomRuleProvider::ruleFor(const AppInstallation& app) const {
    const auto found = customRules_.find(app.bundleIdentifier);
    return found == customRules_.end() ? nullptr : &found->second;
}

bool CustomRuleProvider::canHandle(const AppInstallation& app) { return ruleFor(app) != nullptr; }

std::expected<std::optional<UpdateInfo>, ProviderError> CustomRuleProvider::checkForUpdate(const AppInstallation& app,
                                                                                          std::stop_token stop) {
    const CustomAppRule* rule = ruleFor(app);
    if (rule == nullptr) return std::unexpected(UpdateProviderError::unsupportedApp(app.bundleIdentifier));
    return fetchRule(*rule, app, std::move(stop));
}

std::expected<UpdateCandidate, TypedPlanError> CustomRuleProvider::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt) {
    const CustomAppRule* rule = ruleFor(installation);
    if (rule == nullptr) return std::unexpected(CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::missingRule});
    return planBuilder_->makeCandidate(info, installation, checkedAt, TypedPlanInputs{.rule = *rule});
}

std::expected<SourceExecutionPlan, TypedPlanError> CustomRuleProvider::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, std::stop_token) {
    const CustomAppRule* rule = ruleFor(installation);
    if (rule == nullptr) return std::unexpected(CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::missingRule});
    return planBuilder_->makeExecutionPlan(candidate, installation, TypedPlanInputs{.rule = *rule});
}

std::expected<std::optional<UpdateInfo>, ProviderError> CustomRuleProvider::fetchRule(const CustomAppRule& rule,
                                                                                      const AppInstallation& app,
                                                                                      std::stop_token stop) const {
    const auto url = Url::parse(rule.updateURL);
    if (!url) return std::unexpected(UpdateProviderError::configurationMissing(std::string(kUpdateURLKey)));
    if (toLower(url->scheme()) != "https") return std::unexpected(UpdateProviderError::checkFailed(std::string(kNotHttps)));

    HttpRequest request;
    request.method = "GET";
    request.url = url->absoluteString();
    request.idleTimeout = options_.idleTimeout;
    request.totalTimeout = options_.totalTimeout;
    request.maxBodyBytes = options_.maxBodyBytes;
    request.redirectPolicy = RedirectPolicy::httpsOnly();

    auto response = client_.send(request, std::move(stop));
    if (!response) return std::unexpected(ForeignError{response.error().description()});
    if (response->status != 200) {
        return std::unexpected(UpdateProviderError::networkError(std::string(kBadServerResponseDescription)));
    }
    const auto contentType = response->header("Content-Type");
    // A missing header is refused like a wrong one. The marker may stand anywhere in the value, so
    // "application/vnd.api+json; charset=utf-8" passes and "application/xml" does not.
    if (!contentType || contentType->find(kJsonMediaTypeMarker) == std::string::npos) {
        return std::unexpected(UpdateProviderError::checkFailed(std::string(kNotJsonContentType)));
    }
    return parseResponse(response->body, rule, app);
}

std::expected<std::optional<UpdateInfo>, ProviderError> CustomRuleProvider::parseResponse(
    std::string_view data, const CustomAppRule& rule, const AppInstallation& app) const {
    const auto json = parseJson(data, std::max<std::size_t>(data.size(), 1));
    // Valid JSON with another root, such as "[1]", is refused too, since the reads below look up
    // keys in an object.
    if (!json || !json->is_object()) return std::unexpected(UpdateProviderError::checkFailed(std::string(kInvalidJson)));

    const std::string versionKey = rule.versionKey.value_or("version");
    const std::string downloadKey = rule.downloadURLKey.value_or("downloadURL");
    // With versionKey "ver", the answer {"ver": 5, "latestVersion": "2.0"} gives "2.0", because
    // the number is skipped. {"ver": "", "latestVersion": "2.0"} gives an empty version, since an
    // empty string still ends the search, and the check then reports nothing.
    const std::string version = firstString(*json, {versionKey, "latestVersion"}).value_or("");
    const auto downloadText = firstString(*json, {downloadKey, "url"});

    if (version.empty()) return std::nullopt;
    const bool isPreRelease = VersionComparator::isPrerelease(version);
    if (isPreRelease && !showBetaUpdates_) return std::nullopt;

    // An unusable address does not fail the check; it only leaves the result without a download.
    // The key was chosen before this test, so a bad address under downloadKey is not replaced by
    // the one under "url".
    const auto downloadURL = webUrl(downloadText);
    // Only -1 counts as newer. With any other result the info is still returned, carrying the
    // version but no download address, so a returned info alone does not mean there is an update.
    const bool isNewer = VersionComparator::compare(app.currentVersion, version) == -1;

    UpdateInfo info;
    info.id = Uuid::random();
    info.appId = app.id;
    info.providerIdentifier = identifier();
    info.latestVersion = version;
    info.releaseNotes = firstString(*json, {"release_notes", "releaseNotes", "body"});
    info.releaseNotesURL = webUrl(firstString(*json, {"release_notes_url", "releaseNotesUrl", "html_url"}));
    info.isPreRelease = isPreRelease;
    // The field and the payload entry are set together or not at all, so both hold the same
    // address.
    if (isNewer && downloadURL) {
        info.downloadURL = downloadURL;
        info.actionPayload.emplace(UpdatePayloadKey::downloadURL, downloadURL->absoluteString());
    }
    return info;
}

}  // namespace tandrel
