#include "support/CaskCatalogFixture.h"

namespace tandrel::test {

std::string tenCaskCatalog() {
    // The entries vary in shape on purpose of coverage: "app" and "quit" appear both as a string
    // and as an array, "disabled" as true and as false, "deprecated" as a number, and
    // "disable_reason" as an empty string. Two casks name bundle identifiers that differ only in
    // case.
    return R"([
  {"token": "alpha", "version": "1.2.3,4567", "homepage": "https://alpha.example.com",
   "url": "https://downloads.example.com/alpha-#{arch}.zip", "arch": {"arm": "arm64", "intel": "x86_64"},
   "sha256": "no_check", "name": ["Alpha"],
   "artifacts": [{"app": ["Alpha.app"]}, {"uninstall": [{"quit": "com.example.Alpha"}]},
                 {"zap": [{"trash": ["~/Library/Preferences/com.example.alpha.plist"]}]}]},
  {"token": "alpha-legacy", "version": "0.9", "artifacts": [{"uninstall": [{"quit": "com.example.alpha"}]}]},
  {"token": "disabled-app", "version": "1", "disabled": true,
   "artifacts": [{"uninstall": [{"quit": "com.example.disabled"}]}]},
  {"token": "deprecated-app", "version": "1", "deprecated": 1, "artifacts": [{"app": ["Deprecated.app"]}]},
  {"token": "withdrawn-app", "version": "1", "disable_reason": "", "artifacts": [{"app": ["Withdrawn.app"]}]},
  {"token": "beta-tool", "version": "2.0", "homepage": "https://beta.example.com",
   "url": "https://downloads.example.com/beta-tool.pkg",
   "artifacts": [{"pkg": ["BetaTool.pkg"]}, {"app": ["Beta Tool.app"]},
                 {"uninstall": [{"quit": ["com.example.BetaTool"]}]}]},
  {"token": "beta-tool-ng", "version": "3.0", "artifacts": [{"app": "Beta Tool.app"},
                 {"uninstall": [{"quit": "com.example.betatool.ng"}]}]},
  {"token": "gamma", "version": "4.0", "name": ["Gamma Studio"],
   "artifacts": [{"uninstall": [{"launchctl": "com.example.gamma.helper", "delete": ["/Applications/Gamma Old.app"]}]}]},
  {"token": "delta", "version": "5.1", "disabled": false, "homepage": "https://delta.example.com",
   "url": "https://downloads.example.com/delta-universal.dmg",
   "artifacts": [{"app": ["Delta.app"]}, {"zap": [{"trash": "~/Library/Application Support/com.example.delta*"}]}]},
  {"token": "studio", "version": "6.0", "artifacts": [{"app": ["Gamma Studio.app"]}]}
])";
}

// The objects are pasted in as raw JSON text without checking, joined by commas: two of them give
// [a,b], none gives an empty "casks" array.
std::string caskInfoAnswer(const std::vector<std::string>& caskObjects) {
    std::string text = R"({"formulae": [], "casks": [)";
    for (std::size_t i = 0; i < caskObjects.size(); ++i) text += (i ? "," : "") + caskObjects[i];
    return text + "]}";
}

// `brew` is initialised from dir.path(), so `dir` has to stay declared before it.
CaskIndexFixture::CaskIndexFixture(const std::string& catalogue) {
    server.route("GET", "/api/cask.json", CannedResponse::text(catalogue).withContentType("application/json"));
    brew.onPrefix({"list", "--cask"}, FakeResponse{});
    // Calls that do not begin with `list --cask` get a well-formed answer that contains no casks.
    brew.otherwise(FakeResponse{caskInfoAnswer({})});
}

HomebrewCaskIndex::Options CaskIndexFixture::options() const {
    HomebrewCaskIndex::Options options;
    options.temporaryFolder = dir.path() / "tmp";
    options.httpClient = HttpClient(server.clientConfig());
    options.shellExecutor = std::make_shared<DefaultShellExecutor>(std::make_shared<ProcessRunner>(), 60.0);
    options.brewCommand = brew.pathString();
    // Pinned so that results do not vary with the machine running the tests.
    options.macOSMajorVersion = 15;
    return options;
}

// Each call builds a new index, but all of them share the same server, brew and temporary folder,
// so the fixture should outlive them.
std::shared_ptr<HomebrewCaskIndex> CaskIndexFixture::makeIndex() const {
    return std::make_shared<HomebrewCaskIndex>(options());
}

// Counts exact path matches only, so other requests to the server do not disturb the number.
std::size_t CaskIndexFixture::catalogueRequests() const {
    std::size_t count = 0;
    for (const auto& request : server.requests())
        if (request.path == "/api/cask.json") ++count;
    return count;
}

}  // namespace tandrel::test
