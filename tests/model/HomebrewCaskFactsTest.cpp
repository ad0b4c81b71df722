/*
 * Covers two readings of Homebrew cask JSON: whether a cask installs a package, and whether
 * command output confirms that one given cask is installed and current. Both answer cautiously, so
 * malformed or ambiguous input gives false or no value.
 */
#include <gtest/gtest.h>

#include "base/Json.h"
#include "model/HomebrewCaskReconciliation.h"
#include "model/HomebrewVendorUpdatePolicy.h"

namespace tandrel {
namespace {

TEST(HomebrewCaskFacts, CaskInstallsPackage) {
    struct Row {
        const char* cask;
        bool installsPackage;
    };
    // A cask passes only with a non-empty pkg artifact and an https address ending in .pkg, both
    // compared without regard to case. An app beside the package does no harm, but one entry that
    // is not an object, here "x", spoils the whole list.
    const std::vector<Row> rows{
        {R"({"artifacts":[{"app":["A.app"]},{"pkg":["A.pkg"]}],"url":"https://dl.test/A.pkg"})", true},
        {R"({"artifacts":[{"pkg":["A.pkg"]}],"url":"HTTPS://dl.test/A.PKG"})", true},
        {R"({"artifacts":[{"pkg":[]}],"url":"https://dl.test/A.pkg"})", false},
        {R"({"artifacts":[{"pkg":["A.pkg"]}],"url":"https://dl.test/A.dmg"})", false},
        {R"({"artifacts":[{"pkg":["A.pkg"]}],"url":"http://dl.test/A.pkg"})", false},
        {R"({"artifacts":[{"pkg":["A.pkg"]},"x"],"url":"https://dl.test/A.pkg"})", false},
        {R"({"artifacts":{"pkg":["A.pkg"]},"url":"https://dl.test/A.pkg"})", false},
        {R"({"artifacts":[{"pkg":["A.pkg"]}],"url":7})", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(caskInstallsPackage(nlohmann::json::parse(row.cask)), row.installsPackage) << row.cask;
}

TEST(HomebrewCaskFacts, ParseHomebrewCaskInfoConfirmsOnlyAMatchingInstall) {
    const auto info = [](const std::string& cask) { return R"({"casks":[)" + cask + "]}"; };
    // The token matches despite its capital letter. The installed text "1.2,3" agrees with version
    // "1.2" because only the part before the comma counts, yet the result keeps the full text.
    const auto confirmed =
        parseHomebrewCaskInfo(info(R"({"token":"Tool","version":"1.2","installed":"1.2,3","outdated":false})"), "tool");
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ(confirmed->installedVersion, "1.2,3");

    // The rows each break one condition: a single cask, an installed version, the same version,
    // not outdated, the right token and some text before the comma. The last two are truncated
    // JSON and an array where an object is expected.
    for (const std::string& data : {
             info(R"({"token":"tool","version":"1.2","installed":"1.2","outdated":false},{"token":"tool"})"),
             info(R"({"token":"tool","version":"1.2","installed":null,"outdated":false})"),
             info(R"({"token":"tool","version":"1.3","installed":"1.2","outdated":false})"),
             info(R"({"token":"tool","version":"1.2","installed":"1.2","outdated":true})"),
             info(R"({"token":"other","version":"1.2","installed":"1.2","outdated":false})"),
             info(R"({"token":"tool","version":"1.2","installed":" ,1","outdated":false})"),
             std::string(R"({"casks":[)"),
             std::string("[]"),
         })
        EXPECT_FALSE(parseHomebrewCaskInfo(data, "tool").has_value()) << data;
}

}  // namespace
}  // namespace tandrel
