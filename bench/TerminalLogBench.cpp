// The terminal's log keeps up with a job that prints 100,000 lines: a writer appends the lines to
// the job's log file in bursts while the panel's refresh (every 250 ms here, 2 s in the program)
// reads the whole file on a worker thread (redacting the lines added since the last read) and hands the text to the log view on the
// main thread. A 5 ms timer on the main thread measures how late the event loop answers; the goal
// is that it always answers within 100 ms (counter max_event_loop_latency_ms), and that every line
// is on screen soon after the last one was written.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BenchRatios.h"
#include "app/homebrew/TerminalPanelModel.h"
#include "base/Uuid.h"
#include "homebrew/BrewJob.h"
#include "ui/homebrew/TerminalLogWidget.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

// The application main() owns for the whole run.
QApplication& application() { return *static_cast<QApplication*>(QCoreApplication::instance()); }

void BM_TerminalLogKeepsUpWith100kLines(benchmark::State& state) {
    QApplication& app = application();
    const fs::path folder = fs::temp_directory_path() / ("tandrel-terminal-bench-" + Uuid::random().text());
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const BrewJob job = BrewJob::queued(BrewJobType::custom, {"bench"}, "x", 0);
    double worstLatency = 0;
    double catchUp = 0;
    for (auto _ : state) {
        fs::remove(folder / job.logFileName);
        TerminalLogWidget log;
        log.resize(900, 400);
        log.show();
        std::atomic<bool> written{false};
        std::jthread writer([&] {
            std::ofstream file(folder / job.logFileName, std::ios::app);
            for (int i = 0; i < 100000; ++i) {
                if (i % 1000 == 0) file << "==> Downloading part " << i << "\n";
                else if (i % 997 == 0) file << "Error: simulated failure " << i << "\n";
                else file << "  compiling source file number " << i << " of the package\n";
                if (i % 5000 == 4999) {  // a burst, then a pause, as a build prints
                    file.flush();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            file.flush();
            written = true;
        });
        QElapsedTimer clock;
        clock.start();
        qint64 lastTick = clock.elapsed();
        double worst = 0;
        QTimer ping;
        ping.setInterval(5);
        QObject::connect(&ping, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, double(now - lastTick));
            lastTick = now;
        });
        ping.start();
        // The panel's refresh: the whole file read and redacted off the main thread.
        std::atomic<bool> reading{false};
        std::jthread reader;
        TerminalPanelModel::LogReader logReader;
        QTimer refresh;
        refresh.setInterval(250);
        QObject::connect(&refresh, &QTimer::timeout, [&] {
            if (reading.exchange(true)) return;
            if (reader.joinable()) reader.join();
            reader = std::jthread([&] {
                std::string text = logReader.read(folder, job);
                QMetaObject::invokeMethod(&log, [&, text = std::move(text)] {
                    log.setLogText(text);
                    reading = false;
                }, Qt::QueuedConnection);
            });
        });
        refresh.start();
        qint64 writtenAt = -1;
        while (true) {
            app.processEvents(QEventLoop::AllEvents, 5);
            if (written && writtenAt < 0) writtenAt = clock.elapsed();
            if (written && !reading && log.pendingLines() == 0 &&
                log.document()->blockCount() >= 100001)
                break;
        }
        catchUp = double(clock.elapsed() - writtenAt);
        refresh.stop();
        ping.stop();
        if (reader.joinable()) reader.join();
        worstLatency = std::max(worstLatency, worst);
    }
    state.counters["max_event_loop_latency_ms"] = worstLatency;
    state.counters["catch_up_after_last_line_ms"] = catchUp;
    state.counters["goal_ms"] = 100;
    fs::remove_all(folder);
}
BENCHMARK(BM_TerminalLogKeepsUpWith100kLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    int qtArgc = 1;
    char name[] = "TerminalLogBench";
    char* qtArgv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Made before the benchmarks and destroyed when main returns, while Qt is still whole.
    QApplication app(qtArgc, qtArgv);
    return tandrel::bench::runWithRatios(argc, argv,
                                         {{"BM_TerminalLogKeepsUpWith100kLines/iterations:3/real_time",
                                           "BM_TerminalLogKeepsUpWith100kLines/iterations:3/real_time",
                                           "max_event_loop_latency_ms", "goal_ms", 1.0}});
}
