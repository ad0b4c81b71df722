/*
 * Checks the log export from collection to finished file. buildExport turns a Sources value into a
 * header and a list of files with their sizes, writeExport copies those files with private details
 * replaced, and exportLogs does the writing on a worker and answers on the main thread.
 * ExportFixture fills Sources with fixed values so that the header can be compared as text. Logs
 * must be written and dated before buildExport runs, because their order and sizes are settled
 * there.
 */
#include "settings/LogExportService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "settings/LogCapture.h"
#include "settings/UpdateHealthMonitor.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace LogExportService;

// The half second tells two formats apart: the export line prints whole seconds, while the
// diagnostics line prints 20.500.
constexpr double kExportTime = 1'700'000'000.5;  // 2023-11-14T22:13:20Z

void setModified(const fs::path& file, double seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Counts every directory entry, hidden ones included, so a leftover temporary file shows up as one
// too many.
std::size_t filesIn(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

// The capture is never started, so the test's own output streams stay as they are. The logs folder
// does not exist until a test writes into it.
struct ExportFixture : ::testing::Test {
    test::TempDir dir;
    fs::path logs = dir / "Logs";
    LogCapture capture{logs};
    UpdateHealthMonitor monitor;
    std::vector<fs::path> jobLogs;
    // Stays at -1 until the callback runs, so a limit that was really requested can be told from
    // no call.
    int requestedJobLimit = -1;

    // The result points at the fixture's members and its callback captures this, so it must not be
    // used after the fixture is gone.
    Sources sources() {
        Sources s;
        s.logCapture = &capture;
        s.recentJobLogs = [this](int limit) {
            requestedJobLimit = limit;
            return jobLogs;
        };
        s.healthMonitor = &monitor;
        s.bundleIdentifier = "com.tandrel.pro";
        s.shortVersion = "1.2";
        // A missing build number appears in the header as Unknown.
        s.build = std::nullopt;
        s.operatingSystemVersion = "Version 14.5.0 (Linux 6.1)";
        // A fixed context, together with the fixed version text above, keeps the report
        // independent of the machine the test runs on. The test of the running system clears both.
        ArchitectureContext context;
        context.osVersion = {14, 5, 0};
        s.architectureContext = context;
        s.wallClock = [] { return kExportTime; };
        return s;
    }
};

TEST_F(ExportFixture, HeaderMarkersRedactionAndTheSizeFixedAtPreparation) {
    setModified(dir.write("Logs/tandrel-old.log", "older line\n"), kExportTime - 100);
    // The lines cover different endings: a URL goes whole with its query, a token value stops at
    // the space, and paths stop at a comma or a semicolon. The /tmp in abc/tmp/kept follows a
    // letter and stays. The last line has no line feed, so the recorded size ends in the middle of
    // a line.
    const fs::path current = dir.write("Logs/tandrel-new.log",
                                       "GET https://api.example.com/x?token=abc\n"
                                       "token=abc123 saved /Users/bob/Library/y, done\n"
                                       "home /home/alice/x;next and abc/tmp/kept\n"
                                       "partial");
    setModified(current, kExportTime);
    jobLogs.push_back(dir.write("jobs/brew-1.log", "job output\n"));

    const PreparedExport prepared = buildExport(sources());
    EXPECT_EQ(requestedJobLimit, 20);
    // Captured logs come first, newest before oldest, and the job logs follow.
    ASSERT_EQ(prepared.files.size(), 3u);
    EXPECT_EQ(prepared.files[0].url, logs / "tandrel-new.log");
    EXPECT_EQ(prepared.files[1].url, logs / "tandrel-old.log");
    EXPECT_EQ(prepared.files[2].url, jobLogs[0]);

    // Lines written after preparation are not exported.
    {
        // Appending makes the file longer than the size recorded above. A reader that went on to
        // the end of the file would export " more" as part of the partial line.
        std::FILE* file = std::fopen(current.c_str(), "a");
        std::fputs(" more\nlater line\n", file);
        std::fclose(file);
    }

    const std::string expectedStart =
        "Tandrel Logs Export\n=================\nExported at: 2023-11-14T22:13:20Z\n"
        "Bundle ID: com.tandrel.pro\nApp Version: 1.2\nBuild: Unknown\nSystem: Version 14.5.0 (Linux 6.1)\n"
        "Logs directory: [redacted path]\n\n"
        "Included files: tandrel-new.log, tandrel-old.log, brew-1.log\n\n"
        "Update Diagnostics\n==================\nGenerated at: 2023-11-14T22:13:20.500Z\n";
    // Compares just the start, because the rest of the diagnostics is longer than this test needs
    // to pin down; the next line checks the end.
    ASSERT_EQ(prepared.header.substr(0, expectedStart.size()), expectedStart);
    EXPECT_TRUE(prepared.header.ends_with("Health recoveryRequired: 0\n"));

    const fs::path destination = dir / "out" / "tandrel-logs.txt";
    fs::create_directories(destination.parent_path());
    ASSERT_TRUE(writeExport(prepared.header, prepared.files, destination));

    const std::string exported = test::readFile(destination);
    EXPECT_EQ(exported.substr(0, prepared.header.size()), prepared.header);
    const std::string body = exported.substr(prepared.header.size());
    // The END marker brings its own line feed. A file that ends without one, like the partial
    // line, is closed neatly, and a file that ends with one shows an empty line before the marker.
    EXPECT_EQ(body,
              "\n\n----- BEGIN tandrel-new.log -----\n"
              "GET [redacted URL]\n"
              "token=<redacted> saved [redacted path], done\n"
              "home [redacted path];next and abc/tmp/kept\n"
              "partial"
              "\n----- END tandrel-new.log -----\n"
              "\n\n----- BEGIN tandrel-old.log -----\nolder line\n\n----- END tandrel-old.log -----\n"
              "\n\n----- BEGIN brew-1.log -----\njob output\n\n----- END brew-1.log -----\n");
    EXPECT_EQ(filesIn(destination.parent_path()), 1u);  // no temporary file left
}

TEST_F(ExportFixture, NothingToIncludeSaysSoAndAnExistingFileIsReplacedWhole) {
    const PreparedExport prepared = buildExport(sources());
    EXPECT_NE(prepared.header.find("\n\nIncluded files: None\n\n"), std::string::npos);
    EXPECT_TRUE(prepared.files.empty());

    // The old file is far longer than the new export, so writing over it without cutting it would
    // leave a tail of x characters that the comparison would catch.
    const fs::path destination = dir.write("out/tandrel-logs.txt", std::string(100000, 'x'));
    ASSERT_TRUE(writeExport(prepared.header, prepared.files, destination));
    EXPECT_EQ(test::readFile(destination),
              prepared.header +
                  "\nNo log files were found. Try performing an action (scan/check updates) and export again.\n");
}

TEST_F(ExportFixture, InvalidUtf8AndALongLineWithoutLineFeedsAreCleaned) {
    // Long enough that a reader collecting whole lines has to cope with 200,000 bytes before the
    // first line end, while the path at its end must still be found and replaced.
    const std::string longLine(200000, 'a');
    const fs::path file = dir.write("Logs/x.log", "bad \xFF\xFE byte\n" + longLine + " /private/var/secret");
    const fs::path destination = dir / "x.txt";
    // The list is built by hand here, so the size must come from the file itself. The two bad
    // bytes each become one replacement character, three bytes long in UTF-8.
    ASSERT_TRUE(writeExport("H", {{file, static_cast<std::int64_t>(fs::file_size(file))}}, destination));
    EXPECT_EQ(test::readFile(destination), "H\n\n----- BEGIN x.log -----\nbad \xEF\xBF\xBD\xEF\xBF\xBD byte\n" +
                                               longLine + " [redacted path]\n----- END x.log -----\n");
}

TEST_F(ExportFixture, FailuresLeaveTheDestinationAndNoTemporaryFile) {
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    // Root may write anywhere, so under root the export runs in a child as an ordinary user.
    const bool asRoot = ::geteuid() == 0;
    // The child gives up root, so others need search permission on the temporary folder to reach
    // the locked one inside it. Otherwise the failure would come from the wrong folder.
    if (asRoot) ::chmod(dir.path().c_str(), 0711);
    // Flushes all output streams so the child does not inherit buffered text.
    std::fflush(nullptr);
    // Without root there is no fork: pid is set to 0 and the same branch runs in the test process.
    const pid_t pid = asRoot ? ::fork() : 0;
    if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Status 3 marks a failed switch, apart from a wrong result, which gives 1.
        if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto result = writeExport("H", {}, locked / "tandrel-logs.txt");
        const bool expected = !result && result.error().kind == ExportError::Kind::noWritableDestination &&
                              result.error().description() == "Could not write to the selected location.";
        // A gtest failure recorded in the child would not reach the parent, so the verdict travels
        // as the exit status. Leaving here also keeps the child from running the rest of the
        // tests.
        if (asRoot) ::_exit(expected ? 0 : 1);
        EXPECT_TRUE(expected);
    } else {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(filesIn(locked), 0u);

    // A log file that vanished after preparation fails the export; the old export stays.
    const fs::path destination = dir.write("out/tandrel-logs.txt", "previous export");
    // The entry names a file that never existed and claims 10 bytes, which looks to writeExport
    // like a log deleted after it was listed.
    auto result = writeExport("H", {{dir / "gone.log", 10}}, destination);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ExportError::Kind::exportFailed);
    EXPECT_TRUE(result.error().description().starts_with("Failed to export logs: "));
    EXPECT_EQ(test::readFile(destination), "previous export");
    EXPECT_EQ(filesIn(destination.parent_path()), 1u);
}

TEST_F(ExportFixture, ExportLogsWritesOnAWorkerAndAnswersOnTheMainThread) {
    ManualMainExecutor main;
    WorkerPool pool(1);
    // The outer optional tells whether the answer has come and the inner value tells whether the
    // export worked, so the check on *answer below tests success and not mere arrival.
    std::optional<std::expected<void, ExportError>> answer;
    bool onMain = false;
    // The callback captures locals by reference, so the test waits for the answer before it reads
    // them.
    exportLogs(buildExport(sources()), dir / "async.txt", pool, main, [&](std::expected<void, ExportError> result) {
        onMain = main.isMainThread();
        answer = std::move(result);
    });
    ASSERT_TRUE(main.runUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(*answer);
    EXPECT_TRUE(fs::exists(dir / "async.txt"));
}

TEST_F(ExportFixture, TheHeaderAndTheDiagnosticsNameTheRunningSystem) {
    Sources running = sources();
    // An empty version text and a missing context make the export ask the running system instead.
    running.operatingSystemVersion.clear();
    running.architectureContext.reset();
    const PreparedExport prepared = buildExport(running);

    // The kernel the process runs on, as uname(2) names it, and never the compatibility level
    // (a macOS version number) in its place.
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const std::string kernel = std::string(names.sysname) + " " + names.release;
    const std::size_t system = prepared.header.find("\nSystem: ");
    ASSERT_NE(system, std::string::npos);
    // Cuts out the System line without its line feeds. If the match starts at 10 and the next line
    // feed is at 40, the text starts at 11 and is 40 - 10 - 1 = 29 characters long.
    const std::string line = prepared.header.substr(system + 1, prepared.header.find('\n', system + 1) - system - 1);
    EXPECT_NE(line.find(kernel), std::string::npos) << line;
    EXPECT_EQ(line.find("Version 14"), std::string::npos) << line;
    EXPECT_EQ(prepared.header.find("Rosetta"), std::string::npos);
    EXPECT_NE(prepared.header.find("\nCompatibility level for minimum-system checks: "), std::string::npos);
    // Both the export's header and the diagnostics report in it say it.
    EXPECT_NE(prepared.header.find(line, system + line.size()), std::string::npos);
}

TEST(LogExportPathRuleTest, UserFoldersOfBothSystemsAreRedactedOnlyAfterANonAlphanumeric) {
    // A space, a comma or a semicolon ends a path, but a closing parenthesis does not, so it
    // disappears with the path in the third case. A letter or digit right before the slash
    // prevents a match, and /Users alone has nothing below it to hide.
    const std::pair<const char*, const char*> cases[] = {
        {"/Users/bob/Library/Logs/x.log", "[redacted path]"},
        {"at /Volumes/Disk/App.app, then", "at [redacted path], then"},
        {"(/private/tmp/x)", "([redacted path]"},
        {"/var/folders/ab;/tmp/y z", "[redacted path];[redacted path] z"},
        {"/home/alice/.config/Tandrel", "[redacted path]"},
        {"/root/secret", "[redacted path]"},
        {"a/Users/bob", "a/Users/bob"},
        {"9/home/alice", "9/home/alice"},
        {"/Users", "/Users"},
        {"/usr/local/bin/brew", "/usr/local/bin/brew"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redactUserPaths(input), expected) << input;
}

}  // namespace
}  // namespace tandrel
