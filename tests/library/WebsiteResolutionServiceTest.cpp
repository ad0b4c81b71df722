/*
 * Checks how WebsiteResolutionService picks a web page for an app, what its cache keeps and when
 * it evicts. FakeCatalog answers from two maps in place of the Homebrew catalogue and counts the
 * home page questions, so a cache hit can be told from a new search. RecordedLog swaps the log
 * sink for its lifetime and keeps the UpdateEngine messages. The table test goes through
 * resolveUncached, so its cases do not affect each other, while the cache test goes through
 * resolve and depends on the order of its calls.
 */
#include "library/WebsiteResolutionService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "base/Log.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using SourceType = ResolvedWebsite::SourceType;

class FakeCatalog final : public HomebrewCaskCatalogQuerying {
public:
    std::map<std::string, std::string> homepages;  // bundle identifier -> address text
    std::map<std::string, std::string> tokens;     // bundle identifier -> cask token
    std::atomic<int> homepageQuestions{0};

    // The question is counted before the search, so an identifier that is missing from the map
    // counts too.
    std::optional<Url> homepageURL(std::string_view bundleIdentifier, std::string_view) override {
        ++homepageQuestions;
        if (auto found = homepages.find(std::string(bundleIdentifier)); found != homepages.end())
            return Url::parse(found->second);
        return std::nullopt;
    }
    std::optional<std::string> caskToken(std::string_view bundleIdentifier) override {
        if (auto found = tokens.find(std::string(bundleIdentifier)); found != tokens.end()) return found->second;
        return std::nullopt;
    }
};

// Collects the messages of the "UpdateEngine" lines written while it lives.
class RecordedLog {
public:
    // sink_ is declared before previous_, so the sink exists when setLogSink installs it. What
    // that call returns is kept and put back by the destructor.
    RecordedLog() : sink_(std::make_shared<Sink>()), previous_(setLogSink(sink_)) {}
    ~RecordedLog() { setLogSink(previous_); }
    std::vector<std::string> messages() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->messages;
    }

private:
    struct Sink final : LogSink {
        // Keeps what follows the marker, without one closing line feed: "[UpdateEngine] Done" and
        // a line feed is stored as "Done". Lines without the marker are ignored, so they cannot
        // disturb the count of warnings.
        void writeLine(std::string_view line) override {
            constexpr std::string_view marker = "[UpdateEngine] ";
            auto at = line.find(marker);
            if (at == std::string_view::npos) return;
            std::string message(line.substr(at + marker.size()));
            if (!message.empty() && message.back() == '\n') message.pop_back();
            // messages() takes the same lock, so a line written on another thread cannot change
            // the vector while it is being copied.
            std::lock_guard lock(mutex);
            messages.push_back(std::move(message));
        }
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<LogSink> previous_;
};

AppInstallation installationNamed(std::string name, std::string bundleIdentifier = "com.example.app",
                                  HomebrewStatus status = HomebrewStatus::unknown()) {
    // The path is built here, before name is moved from below; in the other order it could lack
    // the app's name.
    AppInstallation installation =
        test::makeInstallation("1.0", std::nullopt, bundleIdentifier, "/Applications/" + name + ".app");
    installation.name = std::move(name);
    installation.homebrewStatus = std::move(status);
    return installation;
}

AppUpdateInfo candidateWithHomepage(const std::string& homepage, std::optional<std::string> provider) {
    AppUpdateInfo info = test::makeCandidate("2.0", std::nullopt, std::move(provider));
    info.homepageURL = Url::parse(homepage);
    return info;
}

TEST(WebsiteResolution, StepsInOrderWithTheirSourcesAndConfidences) {
    FakeCatalog catalog;
    catalog.homepages["com.brew.home"] = "https://brew-home.example.com/";
    catalog.homepages["com.brew.store"] = "https://apps.apple.com/app/id1";
    catalog.homepages["com.brew.plain"] = "http://plain.example.com/";
    catalog.tokens["com.brew.token"] = "token-cask";
    WebsiteResolutionService service(&catalog);

    struct Case {
        const char* label;
        AppInstallation installation;
        std::optional<AppUpdateInfo> info;
        std::optional<std::string> url;
        SourceType sourceType = SourceType::officialMetadata;
        double confidence = 0;
    };
    // Confidence falls from step to step: 0.95 for the home page in the update information, 0.9
    // for the catalogue's, 0.6 for an adopted cask, 0.5 for an adoptable one, 0.45 for a catalogue
    // token and 0.3 for a guess. In the first three cases the provider changes only the reported
    // source type. Where a page is refused the next step takes over: the adopted cask's catalogue
    // page is plain http, so its cask page is used instead.
    const Case cases[] = {
        {"sparkle home page", installationNamed("Foo"), candidateWithHomepage("https://foo.example.com/", "sparkle"),
         "https://foo.example.com/", SourceType::sparkleFeed, 0.95},
        {"store provider home page", installationNamed("Foo"),
         candidateWithHomepage("https://foo.example.com/", "appStore"), "https://foo.example.com/",
         SourceType::officialMetadata, 0.95},
        {"homebrew provider home page", installationNamed("Foo"),
         candidateWithHomepage("https://foo.example.com/", "homebrew"), "https://foo.example.com/",
         SourceType::homebrewCask, 0.95},
        {"plain http home page goes on to Homebrew", installationNamed("Foo", "com.brew.home"),
         candidateWithHomepage("http://foo.example.com/", "sparkle"), "https://brew-home.example.com/",
         SourceType::homebrewCask, 0.9},
        {"search engine inside a longer host", installationNamed("Foo", "com.brew.home"),
         candidateWithHomepage("https://www.google.com.evil.example/x", "sparkle"), "https://brew-home.example.com/",
         SourceType::homebrewCask, 0.9},
        {"store page refused from the source, accepted from Homebrew", installationNamed("Foo", "com.brew.store"),
         candidateWithHomepage("https://apps.apple.com/app/id2", "appStore"), "https://apps.apple.com/app/id1",
         SourceType::homebrewCask, 0.9},
        {"adopted cask page", installationNamed("Foo", "com.brew.plain", HomebrewStatus::adopted("foo")), std::nullopt,
         "https://formulae.brew.sh/cask/foo", SourceType::fallbackDirectory, 0.6},
        {"adoptable cask page", installationNamed("Foo", "com.x", HomebrewStatus::eligibleForAdoption("foo-b", "2")),
         std::nullopt, "https://formulae.brew.sh/cask/foo-b", SourceType::fallbackDirectory, 0.5},
        {"catalogue token", installationNamed("Foo", "com.brew.token"), std::nullopt,
         "https://formulae.brew.sh/cask/token-cask", SourceType::fallbackDirectory, 0.45},
        {"guess from the name", installationNamed("Foo Desktop App", "com.none"), std::nullopt,
         "https://foodesktop.com", SourceType::fallbackDirectory, 0.3},
        {"single letter guess", installationNamed("X", "com.none"), std::nullopt, "https://x.com",
         SourceType::fallbackDirectory, 0.3},
        {"nothing to guess from", installationNamed("!!!", "com.none"), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = service.resolveUncached(c.installation, c.info);
        if (!c.url) {
            EXPECT_FALSE(answer.has_value());
            continue;
        }
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->url.absoluteString(), *c.url);
        EXPECT_EQ(answer->sourceType, c.sourceType);
        EXPECT_DOUBLE_EQ(answer->confidence, c.confidence);
    }
}

// Spaces, hyphens and dots go, letters are lower-cased, also outside ASCII, and digits stay, so
// "Re-Play 2.0" gives "replay20". A closing "App", ".app" or "for Mac" is dropped, but "Desktop"
// is kept. The guessed address uses this form as its host, so the empty result for "!!!" leaves
// nothing to guess from.
TEST(WebsiteResolution, NormalisedNames) {
    EXPECT_EQ(WebsiteResolutionService::normalizedAppName("Foo Desktop App"), "foodesktop");
    EXPECT_EQ(WebsiteResolutionService::normalizedAppName("Bar for Mac"), "bar");
    EXPECT_EQ(WebsiteResolutionService::normalizedAppName("Baz.app"), "baz");
    EXPECT_EQ(WebsiteResolutionService::normalizedAppName("Re-Play 2.0"), "replay20");
    EXPECT_EQ(WebsiteResolutionService::normalizedAppName("Café Ünïcode"), "caféünïcode");
    EXPECT_EQ(WebsiteResolutionService::normalizedAppName("!!!"), "");
}

TEST(WebsiteResolution, CachesAnswersButNotFailuresAndEvictsInBulkOnAMiss) {
    FakeCatalog catalog;
    WebsiteResolutionService service(&catalog);
    RecordedLog log;

    const AppInstallation foo = installationNamed("Foo");
    ASSERT_TRUE(service.resolve(foo, std::nullopt).has_value());
    const int asked = catalog.homepageQuestions;
    // A hit answers from the cache even when the update information now names another page.
    auto again = service.resolve(foo, candidateWithHomepage("https://other.example.com/", "sparkle"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->url.absoluteString(), "https://foo.com");
    EXPECT_EQ(catalog.homepageQuestions, asked);

    // A failure is not stored: the second call searches again and warns again, which makes two
    // warnings and leaves Foo as the one entry.
    const AppInstallation nothing = installationNamed("!!!", "com.none");
    EXPECT_FALSE(service.resolve(nothing, std::nullopt).has_value());
    EXPECT_FALSE(service.resolve(nothing, std::nullopt).has_value());
    int warnings = 0;
    for (const auto& message : log.messages())
        if (message == "No website resolved for !!! (bundleId: com.none)") ++warnings;
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(service.cachedCount(), 1u);

    const ResolvedWebsite other{*Url::parse("https://a.com"), SourceType::curated, 1};
    // A full cache (500) evicts one on a miss, an over-full one (510) evicts down to 499; hits never evict.
    for (int i = 1; i < 500; ++i) service.storeForTesting(Uuid::random(), other);
    ASSERT_EQ(service.cachedCount(), 500u);
    service.resolve(foo, std::nullopt);
    EXPECT_EQ(service.cachedCount(), 500u);
    service.resolve(installationNamed("Bar"), std::nullopt);
    EXPECT_EQ(service.cachedCount(), 500u) << "499 kept and the new answer stored";
    for (int i = 0; i < 10; ++i) service.storeForTesting(Uuid::random(), other);
    ASSERT_EQ(service.cachedCount(), 510u);
    // From 510 this miss removes 11 entries to reach 499 and then stores its own answer, which
    // makes 500 again. Removing just one entry for each miss would leave 510.
    service.resolve(installationNamed("Baz"), std::nullopt);
    EXPECT_EQ(service.cachedCount(), 500u);
}

}  // namespace
}  // namespace tandrel
