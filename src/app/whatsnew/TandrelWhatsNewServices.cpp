#include "app/whatsnew/TandrelWhatsNewServices.h"

#include "releasenotes/ReleaseNotesPipeline.h"
#include "releasenotes/RemoteReleaseNotesFetcher.h"
#include "releasenotes/TandrelAI.h"

namespace tandrel {

std::optional<ReleaseNotesResult> TandrelWhatsNewServices::resolveNotes(const PipelineWorkItem& item) {
    return pipeline_.resolve(item);
}

std::optional<AIFinderResult> TandrelWhatsNewServices::cachedFinderResult(const std::string& bundleId,
                                                                          const std::string& version) {
    return ai_.cachedFinderResult(bundleId, version);
}

std::expected<std::string, std::string> TandrelWhatsNewServices::summarize(const std::string& appName,
                                                                           const std::string& bundleId,
                                                                           const std::string& version,
                                                                           const std::string& notes, bool skipCache) {
    auto summary = ai_.summarize(appName, bundleId, version, notes, skipCache);
    if (!summary) return std::unexpected(summary.error().description());
    return *summary;
}

std::expected<AIFinderResult, std::string> TandrelWhatsNewServices::findReleaseNotes(
    const std::string& appName, const std::string& bundleId, const std::string& version,
    const std::optional<std::string>& homepage) {
    auto found = ai_.findReleaseNotes(appName, bundleId, version, homepage);
    if (!found) return std::unexpected(description(found.error()));
    return *found;
}

bool TandrelWhatsNewServices::isGenericReleaseNotes(std::string_view text) const {
    return TandrelAI::isGenericReleaseNotes(text);
}

std::expected<std::string, std::string> TandrelWhatsNewServices::fetchReleaseNotesPage(const Url& url) {
    auto fetched = fetcher_.fetchText(url);
    if (!fetched) return std::unexpected(fetched.error().description());
    return std::move(fetched->text);
}

}  // namespace tandrel
