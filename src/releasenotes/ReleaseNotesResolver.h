#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Url.h"
#include "model/ReleaseNotesResult.h"
#include "releasenotes/ReleaseNotesCache.h"
#include "releasenotes/ReleaseNotesFeedEntry.h"

namespace tandrel {

class ShellExecutor;

// The one object that finds release notes. It keeps no state between resolutions (what persists
// is in the cache); its strategies run on the calling thread and block only on their own fetches,
// so several resolutions run at once without waiting on each other.
//
// The static operations are pure: version matching, and taking feeds and pages apart.
class ReleaseNotesResolver {
public:
    struct NormalizedVersion {
        std::string version;  // exactly three dot-separated numeric parts, as written ("2.01.0")
        std::optional<std::string> build;

        bool operator==(const NormalizedVersion&) const = default;
    };

    // A heading of a page: the byte range of the whole heading element and its trimmed inner text.
    struct Heading {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::string text;
    };

    struct VersionSection {
        std::string text;
        bool versionMatched = false;
    };

    ReleaseNotesResolver(ReleaseNotesCache& cache, std::shared_ptr<ShellExecutor> shellExecutor);

    static ReleaseNotesResolver& shared();

    ReleaseNotesCache& cache() const { return cache_; }
    const std::shared_ptr<ShellExecutor>& shellExecutor() const { return shellExecutor_; }

    // --- version rules ---
    static std::optional<NormalizedVersion> normalizedVersion(std::string_view text);
    static bool versionMatches(std::string_view a, std::string_view b);
    static std::vector<std::string> versionNumbers(std::string_view text);
    static bool textMentionsVersion(std::string_view version, std::string_view text);

    // --- addresses ---
    // An absolute http or https URL, or nothing: the only kind of address the resolver offers as
    // release notes or follows from a page or feed.
    static std::optional<Url> webURL(std::string_view text);
    static bool isWebURL(const Url& url);

    // --- feed and page extraction ---
    static const std::vector<std::string_view>& feedContentTypes();
    static std::vector<Url> feedLinks(std::string_view html, const Url& pageURL);
    static std::vector<Url> commonFeedURLs(const Url& homepage);
    static std::vector<Url> releaseNotesLinks(std::string_view html, const Url& pageURL);
    static int linkScore(std::string_view href, std::string_view linkText, std::string_view ariaLabel,
                         std::string_view title);
    static std::vector<Url> uniqueURLs(const std::vector<Url>& urls);
    static bool looksLikeJSON(std::string_view body, const std::optional<std::string>& contentType);
    static std::vector<ReleaseNotesFeedEntry> parseJSONFeed(std::string_view body);
    // JSON Feed when the body looks like JSON, else RSS or Atom.
    static std::vector<ReleaseNotesFeedEntry> parseFeed(std::string_view body,
                                                        const std::optional<std::string>& contentType);
    static bool looksLikeReleaseNotesPage(std::string_view html);
    static std::optional<VersionSection> versionSectionText(std::string_view html,
                                                            const std::optional<std::string>& targetVersion);
    static std::optional<std::string> firstTagText(std::string_view tag, std::string_view html);
    static std::vector<std::string> headingTexts(std::string_view html);
    static std::vector<Heading> headings(std::string_view html);
    static std::vector<Heading> pseudoHeadings(std::string_view html);
    static std::string sectionText(std::string_view html, const std::vector<Heading>& headings, std::size_t index);

private:
    ReleaseNotesCache& cache_;
    std::shared_ptr<ShellExecutor> shellExecutor_;
};

}  // namespace tandrel
