#include <QApplication>
#include <QMessageBox>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <stop_token>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "app/assembly/RecoveryAssembly.h"
#include "base/Files.h"
#include "base/Log.h"
#include "platform/CodeLoadingSettings.h"
#include "platform/Paths.h"
#include "ui/shell/SingleInstance.h"
#include "ui/shell/TandrelApplication.h"
#include "ui/shell/TerminationSignals.h"

namespace {

constexpr int kMallocArenas = 2;
// How long the tear-down after the event loop may take before the process ends without it: 1.5 s,
// fixed by the build (only a build for slow instrumentation gives it longer).
#ifndef TANDREL_TEARDOWN_BOUND_MS
#define TANDREL_TEARDOWN_BOUND_MS 1500
#endif
constexpr auto kTearDownBound = std::chrono::milliseconds(TANDREL_TEARDOWN_BOUND_MS);
// A tear-down cut short ends the process with this status (EX_SOFTWARE), never a clean one's.
constexpr int kCutShortStatus = 70;
constexpr const char* kCutShortMessage = "The tear-down did not finish in time; Tandrel ended without it.";
constexpr auto kLogBound = std::chrono::milliseconds(250);
// glibc's default threshold (128 KiB) for blocks given their own mapping, fixed: left to itself
// glibc raises it to the largest block freed so far (up to 32 MiB), so that after the cask index
// file has been read every later list of rows stays in the heap, which keeps the freed ones.
constexpr int kMallocMmapThreshold = 128 * 1024;

// Why this launch cannot start: on standard error, and in a window where there is a screen to
// show one on.
void tell(const std::string& message) {
    std::fprintf(stderr, "Tandrel: %s\n", message.c_str());
    const QString platform = QGuiApplication::platformName();
    if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal")) return;
    QMessageBox::warning(nullptr, QStringLiteral("Tandrel"), QString::fromStdString(message));
}

// A launch by another user over this home folder (sudo keeping HOME, for one) would leave
// folders there that its owner cannot use: it is refused before anything is made.
std::optional<std::string> homeOfAnotherUser(const std::filesystem::path& home) {
    struct stat info {};
    if (::stat(home.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return std::nullopt;
    return "Tandrel cannot run over the home folder " + home.string() +
           ": it belongs to another user than the one Tandrel runs as (started with sudo, for one). Open Tandrel "
           "as the user whose home folder it is, without sudo.";
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, before Qt, OpenSSL, ICU or glib read anything: the signed program loads code
    // only from its bundle and the system, so whatever names other code or configuration to load
    // is dropped here (the program starts itself again without it).
    argc = tandrel::startWithoutCodeLoadingSettings(argc, argv);
    // glibc gives a thread that finds the arenas busy one of its own, up to eight per core, and each
    // keeps what its threads freed. The program's many worker threads (checks, refreshes, icon
    // reads, downloads) allocate little at a time and mostly from their own small-block caches, so
    // two arenas serve them all without the tens of megabytes that further arenas would hold. Not
    // one: a warm start decodes its two files side by side on sixteen workers that allocate for
    // every record, and with a single arena they and the main thread queue on its one lock (about
    // a third of a launch's samples at 10,000 applications were that wait). What the warm start's
    // decoding freed is handed back once its rows are out. Set before the first thread starts.
    ::mallopt(M_ARENA_MAX, kMallocArenas);
    ::mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    // Debug lines (several for every application at every scan and check) are left out of the
    // log, before they are built or redacted, unless TANDREL_DEBUG_LOG=1 asks for them.
    tandrel::setMinimumLogLevel(tandrel::debugLogRequested(std::getenv(tandrel::kDebugLogVariable))
                                    ? tandrel::UpdateLogLevel::debug
                                    : tandrel::UpdateLogLevel::info);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tandrel"));
    QApplication::setQuitOnLastWindowClosed(false);

    // SIGTERM and SIGINT end the program as its Quit command does, in every state.
    tandrel::TerminationSignals terminationSignals;

    // One program per journal: the lock lives in the journal's own folder, reached by the path the
    // journal uses (a data folder that is a link to elsewhere included), whatever runtime folder
    // the session gives. A second launch hands "reopen" to the first and exits once it is served;
    // a program that is ending is waited for, and this one starts after it. A folder the journal
    // could not use either is refused here, before anything else runs.
    // Nothing is created before the lock is held, and no launch runs without it.
    auto paths = tandrel::Paths::locate(tandrel::Paths::currentEnvironment());
    if (!paths) {
        tell(paths.error().description());
        return 1;
    }
    if (const auto refused = homeOfAnotherUser(tandrel::Paths::homeFolder())) {
        tell(*refused);
        return 1;
    }
    const auto journalFolder = tandrel::RecoveryAssembly::usableJournalFolder(paths->applicationSupport);
    if (!journalFolder) {
        tell(journalFolder.error());
        return 1;
    }
    // The previous build's lock sits in the data folder itself.
    auto instance = std::make_unique<tandrel::SingleInstance>(*journalFolder, paths->applicationSupport);
    switch (instance->claim()) {
        case tandrel::SingleInstance::Claim::served: return 0;
        case tandrel::SingleInstance::Claim::unanswered:
            tell("Tandrel is already running but does not respond. Quit it (or end its process), then open "
                 "Tandrel again.");
            return 1;
        case tandrel::SingleInstance::Claim::unusable: tell(instance->problem()); return 1;
        case tandrel::SingleInstance::Claim::claimed: break;
    }
    instance->listen();
    // The session's temporary folder, or, where that cannot be used (a link, another user's
    // runtime folder, one left by a launch as another user), a private one in the data folder,
    // which the lock just taken covers.
    if (auto created = tandrel::createPrivateFolder(paths->temporary); !created) {
        const std::filesystem::path replacement = journalFolder->parent_path().parent_path() / "tmp";
        if (auto usable = tandrel::createPrivateFolder(replacement); !usable) {
            tell("Tandrel cannot use " + paths->temporary.string() + " (" + created.error().description() +
                 ") nor " + replacement.string() + " (" + usable.error().description() +
                 ") for its temporary files. Make one of them a folder of your own that only you can open, then "
                 "open Tandrel again.");
            return 1;
        }
        std::fprintf(stderr, "Tandrel: %s cannot be used for temporary files (%s); %s is used instead.\n",
                     paths->temporary.c_str(), created.error().description().c_str(), replacement.c_str());
        paths->temporary = replacement;
    }

    std::vector<std::string> arguments(argv, argv + argc);
    int status = 0;
    std::jthread backstop;
    {
        tandrel::TandrelApplication program({arguments, *paths});
        QObject::connect(instance.get(), &tandrel::SingleInstance::reopenRequested, [&program] { program.reopen(); });
        program.start();
        status = QApplication::exec();
        // The program is ending: a later launch now waits for this process to end.
        instance->stopListening();
        // The tear-down cancels its work and ends at once; should anything still hold it, the
        // process ends anyway (every record it keeps is written atomically, and an update cut
        // short is settled by start-up recovery at the next launch).
        backstop = std::jthread([bound = kTearDownBound](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, stop, bound, [] { return false; })) return;
            if (stop.stop_requested()) return;
            std::fprintf(stderr, "Tandrel: %s\n", kCutShortMessage);
            // Also in the program's log, unless what holds the tear-down holds the log too: the
            // line gets a short while of its own, then the process ends whatever it waits for.
            std::atomic<bool> logged{false};
            std::thread([&logged] {
                tandrel::writeLog(kCutShortMessage, tandrel::UpdateLogLevel::error, "Shutdown");
                logged = true;
            }).detach();
            const auto deadline = std::chrono::steady_clock::now() + kLogBound;
            while (!logged.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::_Exit(kCutShortStatus);
        });
    }
    backstop.request_stop();
    return status;
}
