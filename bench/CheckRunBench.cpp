// A check run as the program runs it: the check workflow refreshes the cask facts of the rows it
// checks through the real cask index (chunks of 8, one after another, against a local catalogue host
// whose cask documents each answer after 200 ms) and checks every application with at most 20
// checks at once against sources that each answer after 200 ms. 500 applications should take
// close to ceil(500 / 20) x 0.2 s = 5 s: the goal is at most 1.3 times that, with no application
// matched to a cask (casks:0) and with every application matched to one (casks:1). The feeds are
// served by a local HTTP server with enough threads that it never becomes the limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "BenchRatios.h"
#include "support/CaskCatalogFixture.h"
#include "base/Clock.h"
#include "base/HttpClient.h"
#include "base/WorkerPool.h"
#include "engine/UpdateCheckCoordinator.h"
#include "engine/UpdateCheckWorkflow.h"
#include "model/AppWithUpdate.h"
#include "settings/UpdateHealthMonitor.h"
#include "sources/SourceRegistry.h"

namespace {

using namespace tandrel;

constexpr int kApplications = 500;
constexpr double kAnswerSeconds = 0.2;

// One feed per application, answered after 200 ms.
class FeedServer {
public:
    FeedServer() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server_.Get(R"(/feed/(\d+))", [](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kAnswerSeconds * 1000)));
            response.set_content(R"({"version":"2.0"})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FeedServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// A source that reads one feed per application over HTTP.
class FeedProvider final : public UpdateProvider {
public:
    explicit FeedProvider(int port)
        : UpdateProvider(ProviderIdentity{"custom", "Custom", SourceCapabilities::canCheck, 0}),
          port_(port),
          client_(HttpClientConfig{.connectTo = {},
                                   .caFile = {},
                                   .userAgent = "Tandrel",
                                   .useEnvironmentProxy = false,
                                   .clock = nullptr,
                                   .networkPathAvailable = {}}) {}

    bool canHandle(const AppInstallation&) override { return true; }
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override {
        auto response = client_.get("http://127.0.0.1:" + std::to_string(port_) + "/feed/" + app.bundleIdentifier.substr(4),
                                    {}, stop);
        if (!response) return std::unexpected(ForeignError{response.error().description()});
        UpdateInfo info;
        info.id = Uuid::random();
        info.appId = app.id;
        info.providerIdentifier = "custom";
        info.latestVersion = "2.0";
        return std::optional(info);
    }
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&,
                                                                                      const AppInstallation&,
                                                                                      double) override {
        return std::unexpected(UnknownTypedPlanError::unexpectedProvider);
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                         const AppInstallation&,
                                                                         std::stop_token) override {
        return std::unexpected(UnknownTypedPlanError::unexpectedProvider);
    }

private:
    int port_;
    HttpClient client_;
};

std::string caskToken(int i) { return "example-app-" + std::to_string(i); }

std::vector<AppWithUpdate> makeRows(bool matchedToCasks) {
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < kApplications; ++i) {
        const HomebrewStatus status = matchedToCasks ? HomebrewStatus::adopted(caskToken(i)) : HomebrewStatus::unknown();
        auto installation = AppInstallation::make(std::nullopt, "App", "app." + std::to_string(i), "1.0", std::nullopt,
                                                  "/Applications/App" + std::to_string(i) + ".app", std::nullopt,
                                                  std::nullopt, "custom", status, 1.7e9, std::nullopt);
        installation.identity = InstalledAppIdentity{};  // nothing to read from disk
        rows.push_back(AppWithUpdate::make(std::move(installation), std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    return rows;
}

// The catalogue host: one cask per application, each cask's own document answered after 200 ms.
std::string catalogue() {
    std::string text = "[";
    for (int i = 0; i < kApplications; ++i)
        text += std::string(i ? "," : "") + R"({"token":")" + caskToken(i) + R"(","version":"1.0"})";
    return text + "]";
}

// The composition root's adapter from the check workflow to the cask index.
class CaskIndexFacts final : public CaskFactsRefreshing {
public:
    explicit CaskIndexFacts(HomebrewCaskIndex& index) : index_(index) {}
    void startRefreshingCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop) override {
        index_.startRefreshingCaskInfos(tokens, stop);
    }

private:
    HomebrewCaskIndex& index_;
};

void BM_CheckRun(benchmark::State& state) {
    const bool matchedToCasks = state.range(0) != 0;
    FeedServer server;
    test::CaskIndexFixture casks(catalogue());
    for (int i = 0; i < kApplications; ++i) {
        casks.server.route("GET", "/api/cask/" + caskToken(i) + ".json",
                           test::CannedResponse::text(R"({"version":"1.1"})")
                               .withDelay(std::chrono::milliseconds(static_cast<int>(kAnswerSeconds * 1000))));
    }
    auto index = casks.makeIndex();
    index->ensureLoaded(false);  // the launch's load, before any run
    CaskIndexFacts facts(*index);

    auto registry = std::make_shared<SourceRegistry>();
    registry->registerProvider(std::make_shared<FeedProvider>(server.port()), 80);
    UpdateHealthMonitor health;
    UpdateCheckWorkflowInput input;
    input.providerCheckContext = ProviderCheckContext{registry, ArchitectureContext{},
                                                      [](const AppInstallation&, const AppUpdateInfo&,
                                                         const ArchitectureContext&) {
                                                          UpdatePlan plan;
                                                          plan.isCompatible = true;
                                                          return plan;
                                                      },
                                                      &health};
    input.apps = makeRows(matchedToCasks);
    input.currentApps = input.apps;
    WorkerPool pool(UpdateCheckCoordinator::maximumConcurrentChecks);
    const double ideal = std::ceil(double(kApplications) / UpdateCheckCoordinator::maximumConcurrentChecks) * kAnswerSeconds;

    for (auto _ : state) {
        const auto partition = UpdateCheckWorkflow::partitionApps(input.apps, input.ignoredIds);
        const auto checked = UpdateCheckWorkflow::performChecks(input, partition.toCheck, &facts, BootClock::shared(),
                                                                pool, {});
        if (!checked || checked->size() != input.apps.size()) state.SkipWithError("rows were lost");
    }
    state.counters["ideal_s"] = ideal;
}
BENCHMARK(BM_CheckRun)->ArgName("casks")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ensureCurlInitialised();
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_CheckRun/casks:0/iterations:1/real_time", "BM_CheckRun/casks:0/iterations:1/real_time", "", "ideal_s", 1.3},
         {"BM_CheckRun/casks:1/iterations:1/real_time", "BM_CheckRun/casks:1/iterations:1/real_time", "", "ideal_s",
          1.3}});
}
