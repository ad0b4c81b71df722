// 500 HTTPS requests from 20 callers in bursts (every caller sends one request, all wait for the
// slowest, then the next burst) against the local test server, which counts the TLS handshakes.
// The baseline is the least any client can do: each caller keeps one libcurl handle, and so one
// connection, for all of its requests.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatios.h"
#include "base/HttpClient.h"
#include "support/LocalHttpServer.h"

namespace {

using namespace tandrel;

constexpr int kCallers = 20;
constexpr int kRequests = 500;
// 500 requests over 20 callers give 25 bursts. The division drops any remainder, so kRequests must
// stay a multiple of kCallers or the item counts below overstate what was sent.
constexpr int kBursts = kRequests / kCallers;
const std::string kUrl = "https://api.github.com/feed";

// Owned by main, so that its folder (with the throwaway CA's key) is removed when the run ends.
test::LocalHttpServer* gServer = nullptr;

// Valid only once main has set gServer, which it does before any benchmark runs.
test::LocalHttpServer& server() { return *gServer; }

// Calls `request(c)` from kCallers threads at once, kBursts times each, and returns how many calls
// failed. The callable must tolerate concurrent calls; `c` lets it pick state that belongs to one
// caller.
template <class Request>
int runBursts(Request&& request) {
    std::atomic<int> failures{0};
    std::barrier burst(kCallers);
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int b = 0; b < kBursts; ++b) {
                // A failed request is counted, but its caller still goes on to the barrier:
                // leaving early would block the others there for good.
                if (!request(c)) ++failures;
                burst.arrive_and_wait();
            }
        });
    }
    // Destroying the jthreads joins them, so the count is read only after the last request has
    // finished.
    callers.clear();
    return failures;
}

void BM_ClientBursts(benchmark::State& state) {
    auto& local = server();
    std::size_t handshakes = 0;
    std::size_t resumed = 0;
    for (auto _ : state) {
        // The server's counts run on across iterations, so each iteration adds only its own
        // difference.
        const std::size_t before = local.tlsHandshakes();
        const std::size_t resumedBefore = local.resumedTlsHandshakes();
        HttpClient client(local.clientConfig());  // a new client each time: no connection carried over
        // The caller index is ignored because all callers share the one client.
        const int failures = runBursts([&](int) {
            auto response = client.get(kUrl);
            return response && response->status == 200;
        });
        if (failures) state.SkipWithError("requests failed");
        handshakes += local.tlsHandshakes() - before;
        resumed += local.resumedTlsHandshakes() - resumedBefore;
    }
    state.counters["tls_handshakes"] = static_cast<double>(handshakes) / static_cast<double>(state.iterations());
    state.counters["resumed"] = static_cast<double>(resumed) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_OneHandlePerCaller(benchmark::State& state) {
    auto& local = server();
    const HttpClientConfig config = local.clientConfig();
    std::size_t handshakes = 0;
    for (auto _ : state) {
        const std::size_t before = local.tlsHandshakes();
        std::vector<CURL*> handles;
        // libcurl does not copy these lists, so each must outlive its handle; the clean-up below
        // frees the handle first.
        std::vector<curl_slist*> connectTo(kCallers, nullptr);
        for (int c = 0; c < kCallers; ++c) {
            CURL* h = curl_easy_init();
            for (const auto& entry : config.connectTo) connectTo[c] = curl_slist_append(connectTo[c], entry.c_str());
            curl_easy_setopt(h, CURLOPT_URL, kUrl.c_str());
            curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo[c]);
            curl_easy_setopt(h, CURLOPT_CAINFO, config.caFile->c_str());
            // An empty string turns proxies off, including those named by environment variables.
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            // Discards the body. Returning less than the size given would make libcurl abort the
            // transfer; the `+` turns the lambda into the plain function pointer that a variadic
            // call needs.
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t count, void*) {
                return size * count;
            });
            handles.push_back(h);
        }
        const int failures = runBursts([&](int caller) { return curl_easy_perform(handles[caller]) == CURLE_OK; });
        if (failures) state.SkipWithError("requests failed");
        for (int c = 0; c < kCallers; ++c) {
            curl_easy_cleanup(handles[c]);
            curl_slist_free_all(connectTo[c]);
        }
        handshakes += local.tlsHandshakes() - before;
    }
    state.counters["tls_handshakes"] = static_cast<double>(handshakes) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kRequests);
}

// The fixed iterations and real time become part of the reported name, which main's ratios must
// spell exactly. Real time is used because the requests run on other threads.
BENCHMARK(BM_ClientBursts)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneHandlePerCaller)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Done before any caller thread exists, as the baseline uses libcurl directly.
    ensureCurlInitialised();
    test::LocalHttpServer local;
    local.route("GET", "/feed", test::CannedResponse::text(std::string(2048, 'x')));
    gServer = &local;
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_ClientBursts/iterations:3/real_time", "BM_OneHandlePerCaller/iterations:3/real_time", ""},
         {"BM_ClientBursts/iterations:3/real_time", "BM_OneHandlePerCaller/iterations:3/real_time",
          "tls_handshakes"}});
}
