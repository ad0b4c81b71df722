#pragma once

// The load a program benchmark's goal holds under: the program runs on cores of its own
// (TANDREL_BENCH_CORES, "0-3" or "0,2,4"; else the first four the bench may run on), started
// through taskset, with busy loops pinned to those cores, as on a computer whose other work holds
// the program's cores.

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::bench {

inline std::vector<int> programCores() {
    std::vector<int> cores;
    if (const char* chosen = std::getenv("TANDREL_BENCH_CORES"); chosen != nullptr && *chosen != '\0') {
        std::stringstream list(chosen);
        for (std::string part; std::getline(list, part, ',');) {
            const auto dash = part.find('-');
            const int first = std::stoi(part.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
            for (int core = first; core <= last; ++core) cores.push_back(core);
        }
        return cores;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return {0};
    for (int core = 0; core < CPU_SETSIZE && cores.size() < 4; ++core)
        if (CPU_ISSET(core, &allowed)) cores.push_back(core);
    return cores;
}

// "0,1,2,3": the list taskset takes.
inline std::string coreList(const std::vector<int>& cores) {
    std::string text;
    for (const int core : cores) text += (text.empty() ? "" : ",") + std::to_string(core);
    return text;
}

// `count` spinning threads pinned in turn to the cores (one each when count is 0), from
// construction to destruction.
class BusyLoops {
public:
    explicit BusyLoops(const std::vector<int>& cores, std::size_t count = 0) {
        if (count == 0) count = cores.size();
        for (std::size_t i = 0; i < count && !cores.empty(); ++i)
            threads_.emplace_back([this, core = cores[i % cores.size()]] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(core, &one);
                ::sched_setaffinity(0, sizeof(one), &one);
                volatile std::uint64_t spins = 0;
                while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
            });
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The goals' load: six busy loops on the program's cores.
inline constexpr std::size_t kGoalBusyLoops = 6;

// For a bench whose program runs inside it: pins this process to `cores`, so that every thread and
// child made from then on runs on them (each busy loop is then pinned to one of them), and says so.
inline void runOnProgramCores(const std::vector<int>& cores) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    for (const int core : cores) CPU_SET(core, &allowed);
    if (::sched_setaffinity(0, sizeof(allowed), &allowed) != 0) std::perror("sched_setaffinity");
    std::printf("program cores %s, %zu busy loops\n", coreList(cores).c_str(), kGoalBusyLoops);
}

}  // namespace tandrel::bench
