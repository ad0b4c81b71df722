#pragma once

// A main for benchmarks that measure our code beside a baseline in one run: after the usual
// console report it prints, for each named pair, the subject's figure over the baseline's
// (real time per iteration, or a counter such as peak memory). With --benchmark_repetitions the
// medians of the repetitions are compared, whether the iterations are shown
// (--benchmark_report_aggregates_only=false) or only the aggregates.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tandrel::bench {

struct RatioPair {
    std::string subject;   // full benchmark name, e.g. "BM_Compare/1000"
    std::string baseline;
    std::string counter;   // empty: real time per iteration, in seconds
    // The baseline's figure when it is another one than the subject's: a limit that a benchmark
    // works out and reports as a counter (in seconds where it stands for a time).
    std::optional<std::string> baselineCounter = std::nullopt;
    double goal = 0;  // the most the ratio may be; 0: no goal, the figure is for reading
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.iterations == 0) continue;
            const std::string name = run.run_name.str();
            if (!median && medians_.contains(name)) continue;
            if (median) medians_.insert(name);
            auto& figures = figures_[name];
            figures[""] = run.real_accumulated_time / static_cast<double>(run.iterations);
            for (const auto& [counterName, counter] : run.counters) figures[counterName] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios(const std::vector<RatioPair>& pairs) const {
        std::printf("\nratios (subject / baseline)\n");
        for (const auto& pair : pairs) {
            const double* subject = figure(pair.subject, pair.counter);
            const std::string& baselineCounter = pair.baselineCounter ? *pair.baselineCounter : pair.counter;
            const double* baseline = figure(pair.baseline, baselineCounter);
            std::string what = pair.counter.empty() ? "time" : pair.counter;
            if (baselineCounter != pair.counter) what += " / " + (baselineCounter.empty() ? "time" : baselineCounter);
            if (!subject || !baseline || *baseline == 0) {
                std::printf("  %s / %s (%s): not measured\n", pair.subject.c_str(), pair.baseline.c_str(),
                            what.c_str());
                continue;
            }
            const double ratio = *subject / *baseline;
            std::printf("  %s / %s (%s): %.2f", pair.subject.c_str(), pair.baseline.c_str(), what.c_str(), ratio);
            if (pair.goal > 0) std::printf(" (goal: at most %.2f, %s)", pair.goal, ratio <= pair.goal ? "met" : "MISSED");
            std::printf("\n");
        }
    }

private:
    const double* figure(const std::string& name, const std::string& counter) const {
        auto run = figures_.find(name);
        if (run == figures_.end()) return nullptr;
        auto value = run->second.find(counter);
        return value == run->second.end() ? nullptr : &value->second;
    }

    std::map<std::string, std::map<std::string, double>> figures_;
    std::set<std::string> medians_;
};

inline int runWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace tandrel::bench
