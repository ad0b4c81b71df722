#include <gtest/gtest.h>

#include "DetailFakes.h"
#include "app/detail/AppUpgradeDetailView.h"

namespace tandrel {
namespace {

struct DetailSafety : ::testing::Test {
    test::DetailServices services;
    std::vector<Url> opened;
    AppUpgradeDetailView pane{{services.detailEngine, *services.preferences, services.workspace,
                               [this](const Url& url) { opened.push_back(url); }, {"en_US", "UTC"}}};
};

TEST_F(DetailSafety, LateSizeOfThePreviousApplicationIsDropped) {
    const AppWithUpdate a = test::withUpdate(test::listRow("Atlas"));
    const AppWithUpdate b = test::withUpdate(test::listRow("Basil"));
    pane.setApp(a);
    pane.setApp(b);
    auto& lookups = services.detailEngine.sizeLookups;
    ASSERT_EQ(lookups.size(), 2u);
    lookups[1].done("20 MB");
    lookups[0].done("900 MB");  // A's answer arrives after B's
    EXPECT_EQ(pane.downloadSizeText(), "20 MB");

    pane.setApp(a);
    lookups[1].done("21 MB");  // B's lookup again, now that A is shown
    EXPECT_FALSE(pane.downloadSizeText());
}

TEST_F(DetailSafety, OnlyWebAddressesBecomeLinks) {
    struct Case {
        const char* url;
        bool link;
        const char* help;
    };
    const std::vector<Case> cases = {
        {"https://atlas.example.com/app", true, "Open official site: atlas.example.com"},
        {"HTTP://atlas.example.com", true, "Open official site: atlas.example.com"},
        {"file:///etc/passwd", false, ""},
        {"javascript:alert(1)", false, ""},
        {"ftp://atlas.example.com", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        opened.clear();
        AppWithUpdate row = test::listRow("Atlas");
        row.resolvedWebsite = ResolvedWebsite{*Url::parse(c.url), ResolvedWebsite::SourceType::search, 0.5};
        pane.setApp(row);
        const auto status = pane.statusRow();
        EXPECT_EQ(status.website.has_value(), c.link);
        if (status.website) {
            EXPECT_EQ(status.website->help, c.help);
        }
        pane.openWebsite();
        EXPECT_EQ(opened.size(), c.link ? 1u : 0u);
    }
}

}  // namespace
}  // namespace tandrel
