#pragma once

#include "app/whatsnew/WhatsNewSection.h"

namespace tandrel {

class ReleaseNotesPipeline;
class RemoteReleaseNotesFetcher;
class TandrelAI;

// The What's New section's services in the program: the release-notes pipeline and the AI client
// that the composition root built. Thread-safe, as both are.
class TandrelWhatsNewServices final : public WhatsNewServices {
public:
    TandrelWhatsNewServices(ReleaseNotesPipeline& pipeline, TandrelAI& ai, RemoteReleaseNotesFetcher& fetcher)
        : pipeline_(pipeline), ai_(ai), fetcher_(fetcher) {}

    std::optional<ReleaseNotesResult> resolveNotes(const PipelineWorkItem& item) override;
    std::optional<AIFinderResult> cachedFinderResult(const std::string& bundleId, const std::string& version) override;
    std::expected<std::string, std::string> summarize(const std::string& appName, const std::string& bundleId,
                                                      const std::string& version, const std::string& notes,
                                                      bool skipCache) override;
    std::expected<AIFinderResult, std::string> findReleaseNotes(const std::string& appName, const std::string& bundleId,
                                                                const std::string& version,
                                                                const std::optional<std::string>& homepage) override;
    bool isGenericReleaseNotes(std::string_view text) const override;
    // Through the process's one release-notes fetcher (its cache and shared downloads).
    std::expected<std::string, std::string> fetchReleaseNotesPage(const Url& url) override;

private:
    ReleaseNotesPipeline& pipeline_;
    TandrelAI& ai_;
    RemoteReleaseNotesFetcher& fetcher_;
};

}  // namespace tandrel
