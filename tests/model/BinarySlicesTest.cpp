/*
 * Checks how the arm64 and x86_64 slices of an executable are found by running external tools and
 * reading their answers. detect() first rejects whatever is not a regular file with a Mach-O
 * header, then asks lipo, and turns to file only when lipo gives no usable answer. Scripted fake
 * tools record their calls, so the tests can prove which tool ran as well as what came out. The
 * remaining tests cover the steps around this: locating a bundle's executable, parsing tool
 * output, the JSON form, and per-app overrides.
 */
#include "model/BinarySlices.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/Clock.h"
#include "base/Json.h"
#include "platform/BundleExecutable.h"
#include "support/BundleBuilder.h"
#include "support/FakeTool.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;
using test::FakeTool;

// The first flag is arm64 and the second x86_64; swapping them would still compile.
constexpr BinarySlices kNone{false, false};
constexpr BinarySlices kArm{true, false};
constexpr BinarySlices kIntel{false, true};
constexpr BinarySlices kBoth{true, true};

// Looks at the default tool paths. Tests use it to leave out single checks that need the real
// tools while the checks with fakes still run.
bool realToolsPresent() {
    const BinarySliceTools tools;
    return fs::exists(tools.lipoPath) && fs::exists(tools.filePath);
}

// forceFat wraps even a single architecture in a fat file, which otherwise would come out thin;
// the "fat-one" case needs that.
fs::path writeExecutable(const test::TempDir& dir, const fs::path& relative, const std::vector<std::string>& archs,
                         bool forceFat = false) {
    const auto path = dir.write(relative, test::makeMachO(archs, forceFat));
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// True once the process is gone or only a zombie waiting for its parent.
bool processEnded(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie still
    // answers, which is why its state is read as well.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one is taken. The state letter follows after one space: in "12 (a b) Z" the
    // parenthesis is at index 7 and the Z at index 9.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls in real time for up to ten seconds, since a process that was sent a signal need not be
// gone at once.
bool waitUntilEnded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (processEnded(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Our Mach-O tool (the default) and Debian's tools answer alike.
TEST(BinarySlices, DetectsRealExecutablesWithEitherToolSet) {
    test::TempDir dir;
    std::vector<std::pair<std::string, BinarySliceTools>> toolSets = {{"machotool", BinarySliceTools{}}};
    const BinarySliceTools debian{.lipoPath = "/usr/bin/llvm-lipo-14", .filePath = "/usr/bin/file"};
    // Debian's tools join only when both are installed, so the test still passes on a machine
    // without them. The default set is used without such a check.
    if (fs::exists(debian.lipoPath) && fs::exists(debian.filePath)) toolSets.emplace_back("debian", debian);
    struct Case { const char* name; std::vector<std::string> archs; bool fat; BinarySlices expected; };
    const Case cases[] = {
        {"fat", {"arm64", "x86_64"}, false, kBoth},
        {"thin-intel", {"x86_64"}, false, kIntel},
        {"thin-arm", {"arm64"}, false, kArm},
        {"thin-arm64e", {"arm64e"}, false, kArm},
        {"fat-one", {"x86_64"}, true, kIntel},
        {"i386", {"i386"}, false, kNone},  // lipo names nothing supported, file neither
    };
    for (const auto& c : cases) {
        const auto path = writeExecutable(dir, fs::path(c.name) / "App", c.archs, c.fat);
        // Compares the descriptions rather than the values, so a failure prints readable text such
        // as "arm64,x86_64".
        for (const auto& [toolSet, tools] : toolSets)
            EXPECT_EQ(BinarySlices::detect(path, tools).description(), c.expected.description()) << c.name << " with "
                                                                                                 << toolSet;
    }
}

TEST(BinarySlices, AnArchitectureWordInThePathDoesNotCount) {
    test::TempDir dir;
    // The folder name says arm64 while the file holds x86_64 alone, so a match on the path would
    // show up as an extra slice.
    const auto path = writeExecutable(dir, "Foo arm64 Edition.app/Contents/MacOS/Foo", {"x86_64"});
    if (realToolsPresent()) {
        EXPECT_EQ(BinarySlices::detect(path), kIntel);
    }

    // A lipo that echoes such a path in a fat-file answer.
    FakeTool lipo(dir.path(), "lipo");
    lipo.otherwise({.standardOutput = "Architectures in the fat file: /A/Foo arm64 Edition.app/Contents/MacOS/Foo "
                                      "are: x86_64 \n"});
    FakeTool file(dir.path(), "file");
    // This answer contradicts lipo's on purpose: had file been asked and believed, the result
    // would be arm64.
    file.otherwise({.standardOutput = "Mach-O 64-bit arm64 executable\n"});
    BinarySliceTools tools{.lipoPath = lipo.pathString(), .filePath = file.pathString()};
    EXPECT_EQ(BinarySlices::detect(path, tools), kIntel);
    EXPECT_TRUE(file.invocations().empty());
    ASSERT_EQ(lipo.invocations().size(), 1u);
    EXPECT_EQ(lipo.invocations()[0].arguments, (std::vector<std::string>{"-info", path.string()}));
}

TEST(BinarySlices, AToolThatFloodsAndHangsIsEndedAtTheTimeOut) {
    test::TempDir dir;
    const auto path = writeExecutable(dir, "App", {"x86_64"});
    FakeTool lipo(dir.path(), "lipo");
    // More than a pipe holds on standard error, then a background sleeper and a long sleep.
    lipo.otherwise({.floodStandardError = 256 * 1024, .sleepSeconds = 600, .grandchildSleepSeconds = 600});
    FakeTool file(dir.path(), "file");
    file.otherwise({.standardOutput = "Mach-O 64-bit x86_64 executable, flags:<NOUNDEFS>\n"});
    // The time-out runs on this clock, so it passes when the test advances it and not while the
    // fake tool is still flooding its output.
    ManualClock clock;
    BinarySliceTools tools{.lipoPath = lipo.pathString(),
                           .filePath = file.pathString(),
                           .timeout = std::chrono::milliseconds(500),
                           .gracePeriod = std::chrono::milliseconds(200),
                           .clock = &clock};

    // detect() blocks until the tool has answered or timed out, so it runs on a second thread
    // while this one moves the clock.
    auto detection = std::async(std::launch::async, [&] { return BinarySlices::detect(path, tools); });
    // The time-out counts once lipo has flooded, left its grandchild and hangs.
    const bool hanging = lipo.waitUntilSleeping();
    // Advancing before the time-out is waiting on the clock could move the time too early and
    // leave the detection waiting, so the sleeper has to be registered first.
    EXPECT_TRUE(clock.waitForSleepers(1));
    // Half a second is exactly the 500 ms time-out set above.
    clock.advance(0.5);
    ASSERT_EQ(detection.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(detection.get(), kIntel);  // lipo gave no answer: file decides
    // Asserted only now, because leaving the test earlier would make the destructor of the
    // std::async future wait for a detection whose time-out had not yet passed.
    ASSERT_TRUE(hanging);

    const auto calls = lipo.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(waitUntilEnded(calls[0].pid));
    ASSERT_TRUE(calls[0].grandchildPid.has_value());
    // The grandchild would sleep for 600 seconds, so it is gone this soon only if ending lipo also
    // reached the processes it had started.
    EXPECT_TRUE(waitUntilEnded(*calls[0].grandchildPid)) << "grandchild " << *calls[0].grandchildPid << " survived";
    EXPECT_EQ(file.invocations().size(), 1u);
}

TEST(BinarySlices, UnusableToolAnswersFallBack) {
    test::TempDir dir;
    const auto path = writeExecutable(dir, "App", {"arm64"});
    FakeTool file(dir.path(), "file");
    // Stands for arm64, while the first two lipo answers below name x86_64. If one of those were
    // accepted despite its exit code or its bytes, the result would be Intel instead.
    file.otherwise({.standardOutput = "Mach-O 64-bit executable arm64e\n"});

    struct Case { const char* why; FakeResponse lipo; };
    const Case cases[] = {
        {"non-zero exit", {.standardOutput = "Non-fat file: x is architecture: x86_64\n", .exitCode = 1}},
        {"not UTF-8", {.standardOutput = "Non-fat file: \xff\xfe is architecture: x86_64\n"}},
        {"output over the cap", {.floodStandardOutput = 64 * 1024}},
        {"only unsupported names", {.standardOutput = "Non-fat file: x is architecture: ppc i386\n"}},
    };
    for (const auto& c : cases) {
        // Each case has its own folder, so the fake lipo of one case does not share files with the
        // next.
        fs::create_directories(dir / c.why);
        FakeTool lipo(dir / c.why, "lipo");
        lipo.otherwise(c.lipo);
        // The cap of 4096 bytes is what the flooding case exceeds with its 65536; the other
        // answers stay far below it.
        BinarySliceTools tools{.lipoPath = lipo.pathString(), .filePath = file.pathString(), .outputCap = 4096};
        EXPECT_EQ(BinarySlices::detect(path, tools), kArm) << c.why;
    }

    // Missing tools answer nothing, and say so in the log once, not once per executable.
    test::LogRecorder log;
    // The recorder is already in place before the first of the two calls. Both tools are missing
    // and detection runs twice, yet a single line is expected, and it names the lipo path.
    BinarySliceTools missing{.lipoPath = (dir / "no-lipo").string(), .filePath = (dir / "no-file").string()};
    EXPECT_EQ(BinarySlices::detect(path, missing), kNone);
    EXPECT_EQ(BinarySlices::detect(path, missing), kNone);
    const auto lines = log.messages("BinarySlices");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find((dir / "no-lipo").string()), std::string::npos) << lines.front();
}

TEST(BinarySlices, OnlyRegularFilesAreExamined) {
    test::TempDir dir;
    FakeTool lipo(dir.path(), "lipo");
    // Both fakes would report arm64 for anything, so an empty result here can only come from the
    // check made before a tool starts.
    lipo.otherwise({.standardOutput = "is architecture: arm64\n"});
    FakeTool file(dir.path(), "file");
    file.otherwise({.standardOutput = "arm64\n"});
    BinarySliceTools tools{.lipoPath = lipo.pathString(), .filePath = file.pathString()};

    fs::create_directories(dir / "Folder.app");
    EXPECT_EQ(BinarySlices::detect(dir / "Folder.app", tools), kNone);
    EXPECT_EQ(BinarySlices::detect(dir / "missing", tools), kNone);
    EXPECT_TRUE(lipo.invocations().empty());
    EXPECT_TRUE(file.invocations().empty());
}

// A script, an ELF file or a file shorter than a header starts neither tool (a scan of a library
// where a quarter of the executables are scripts would otherwise start two per script); Mach-O
// headers in either byte order still go to the tools.
TEST(BinarySlices, NoToolStartsForWhatIsNoMachOFile) {
    test::TempDir dir;
    FakeTool lipo(dir.path(), "lipo");
    // A failing lipo makes detection go on to file, so each accepted header below costs exactly
    // one call of each tool.
    lipo.otherwise({.exitCode = 1});
    FakeTool file(dir.path(), "file");
    // The text contains x86_64, so starting file for a script would wrongly yield an Intel slice.
    file.otherwise({.standardOutput = "a /opt/x86_64/bin/sh script, ASCII text executable\n"});
    BinarySliceTools tools{.lipoPath = lipo.pathString(), .filePath = file.pathString()};

    // Strings with zero bytes need an explicit length, or they would end at the first one. The ELF
    // literal is split because E is a hexadecimal digit and would be taken into the escape before
    // it.
    const std::pair<const char*, std::string> others[] = {
        {"script", "#!/opt/x86_64/bin/sh\necho hello\n"},
        {"elf", std::string("\x7f" "ELF\x02\x01\x01\0", 8)},
        {"empty", ""},
        {"short", std::string("\xcf\xfa\xed", 3)},
    };
    for (const auto& [name, bytes] : others) EXPECT_EQ(BinarySlices::detect(dir.write(name, bytes), tools), kNone) << name;
    EXPECT_TRUE(lipo.invocations().empty());
    EXPECT_TRUE(file.invocations().empty());

    const std::pair<const char*, std::string> headers[] = {
        {"thin", test::makeMachO({"arm64"})},
        {"fat", test::makeMachO({"arm64", "x86_64"})},
        {"thin-swapped", std::string("\xfe\xed\xfa\xcf\0\0\0\x07", 8)},
        {"fat-64", std::string("\xca\xfe\xba\xbf\0\0\0\x01", 8)},
    };
    // The results are ignored, as two of the headers have no body behind them; what counts is that
    // the tools were asked. With four headers each fake must have four calls.
    for (const auto& [name, bytes] : headers) BinarySlices::detect(dir.write(name, bytes), tools);
    EXPECT_EQ(lipo.invocations().size(), std::size(headers));
    EXPECT_EQ(file.invocations().size(), std::size(headers));
}

TEST(BinarySlices, FindsTheBundleExecutable) {
    test::TempDir dir;
    using test::BundleBuilder;
    const auto plain = BundleBuilder(dir.path()).name("Plain").executable("Plain", {"x86_64"}).write();
    EXPECT_EQ(BinarySlices::executableURL(plain), plain / "Contents/MacOS/Plain");
    // No executable is named here, so the builder's default applies and the expected file bears
    // the bundle's name. The binary plist has to be read as well as the text form.
    const auto binary =
        BundleBuilder(dir.path()).name("Binary").infoPlistFormat(test::InfoPlistFormat::binary).write();
    EXPECT_EQ(BinarySlices::executableURL(binary), binary / "Contents/MacOS/Binary");
    if (realToolsPresent()) {
        EXPECT_EQ(BinarySlices::detect(*BinarySlices::executableURL(plain)), kIntel);
    }

    // A file named by the plist elsewhere in the bundle or outside it.
    dir.write("Escape.app/Contents/Helper", "x");
    // Both files exist at the places the names below lead to: from Contents/MacOS, "../Helper"
    // reaches Contents/Helper and "../../../outside" reaches the folder holding the bundle. The
    // rejection is therefore due to the path in the name, not to a missing file.
    dir.write("outside", "x");

    struct Case { const char* why; BundleBuilder builder; };
    Case cases[] = {
        {"no key", BundleBuilder(dir.path()).name("NoKey").noExecutable()},
        {"named file missing", BundleBuilder(dir.path()).name("Missing").noExecutable().extra("CFBundleExecutable", "Gone")},
        {"empty name", BundleBuilder(dir.path()).name("Empty").extra("CFBundleExecutable", "")},
        {"not a text", BundleBuilder(dir.path()).name("Number").extra("CFBundleExecutable", 7)},
        {"path in the name", BundleBuilder(dir.path()).name("Escape").extra("CFBundleExecutable", "../Helper")},
        {"path out of the bundle", BundleBuilder(dir.path()).name("Out").extra("CFBundleExecutable", "../../../outside")},
        {"malformed plist", BundleBuilder(dir.path()).name("Bad").rawInfoPlist("<plist><dict><key>")},
        {"array at the top", BundleBuilder(dir.path()).name("Array").rawInfoPlist(
             R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)")},
    };
    for (auto& c : cases) {
        EXPECT_EQ(BinarySlices::executableURL(c.builder.write()), std::nullopt) << c.why;
    }
    EXPECT_EQ(BinarySlices::executableURL(dir / "Nothing.app"), std::nullopt);
}

// Locating the executable to read its slices asks only that something exists there; staging and
// starting a bundle take only a regular file.
TEST(BinarySlices, TheExecutableIsFoundWhateverKindOfFileItIs) {
    test::TempDir dir;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> place;  // puts something at Contents/MacOS/Main
        // The first flag is what executableURL() should find, the second what
        // bundleMainExecutable() should accept.
        bool exists, regular;
    };
    const std::vector<Case> cases = {
        {"regular file", [](const fs::path& at) { std::ofstream(at) << "x"; }, true, true},
        {"link to a file", [](const fs::path& at) {
             // The link target is relative, so it resolves beside the link itself. The expected
             // result is the path of the link, not of the file it leads to.
             std::ofstream(at.parent_path() / "Real") << "x";
             fs::create_symlink("Real", at);
         }, true, true},
        {"folder", [](const fs::path& at) { fs::create_directory(at); }, true, false},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, true, false},
        {"link to nothing", [](const fs::path& at) { fs::create_symlink("Gone", at); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the key into the plist without creating a file for it, which leaves the place
        // free for whatever the case puts there.
        const fs::path bundle = test::BundleBuilder(dir.path() / c.name).name("Main").noExecutable()
                                    .extra("CFBundleExecutable", "Main").write();
        const fs::path at = bundle / "Contents/MacOS/Main";
        fs::create_directories(at.parent_path());
        c.place(at);
        // A link to nothing counts as absent for both functions, so existence is judged by what
        // the link leads to.
        EXPECT_EQ(BinarySlices::executableURL(bundle), c.exists ? std::optional(at) : std::nullopt);
        EXPECT_EQ(bundleMainExecutable(bundle), c.regular ? std::optional(at) : std::nullopt);
    }
}

TEST(BinarySlices, ParsesToolOutput) {
    struct Case { const char* output; BinarySlices lipo; BinarySlices file; };
    // Each text goes through both parsers. In the third row the path contains x86_64: lipo's
    // parser drops what stands before the last ": " and finds arm64 alone, while the other
    // searches the whole text and finds both.
    const Case cases[] = {
        {"Architectures in the fat file: /A/App are: x86_64 arm64 \n", kBoth, kBoth},
        {"Non-fat file: /A/App is architecture: arm64e\n", kArm, kArm},
        {"Non-fat file: /A/x86_64/App is architecture: arm64\n", kArm, kBoth},
        {"are: x86_64,ARM64", kBoth, kBoth},
        {"is architecture: myx86_64thing", kNone, kIntel},  // whole words for lipo, substrings for file
        {"x86_64 arm64", kBoth, kBoth},                      // no ": " at all: the whole text is the list
        {"are:\tX86_64\varm64E\r\n", kBoth, kBoth},           // any white space separates, case does not count
        {"are: x86_64\u00a0ARM64\u3000\u00e9", kBoth, kBoth},  // non-ASCII white space and letters
        {"", kNone, kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BinarySlices::parseLipoOutput(c.output), c.lipo) << c.output;
        EXPECT_EQ(BinarySlices::parseFileOutput(c.output), c.file) << c.output;
    }
}

TEST(BinarySlices, DescriptionAndJson) {
    EXPECT_EQ(kArm.description(), "arm64");
    EXPECT_EQ(kIntel.description(), "x86_64");
    EXPECT_EQ(kBoth.description(), "arm64,x86_64");
    EXPECT_EQ(kNone.description(), "none");
    EXPECT_EQ(encodeRecord(kArm, DateEncoding::secondsSince2001).dump(), R"({"arm64":true,"x86_64":false})");
    EXPECT_EQ(decodeRecord<BinarySlices>(nlohmann::json::parse(R"({"arm64":false,"x86_64":true})"),
                                         DateEncoding::secondsSince2001),
              kIntel);
    // A missing key is an error and does not count as false.
    EXPECT_FALSE(decodeRecord<BinarySlices>(nlohmann::json::parse(R"({"arm64":true})"), DateEncoding::secondsSince2001)
                     .has_value());
}

// Hands out a fixed dictionary in place of stored settings. No value at all means there is no
// dictionary, which differs from an entry whose own value is empty.
class FixedOverrides final : public ArchitectureOverrideReading {
public:
    explicit FixedOverrides(std::optional<ArchitectureOverrideDictionary> dictionary) : dictionary_(std::move(dictionary)) {}
    std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const override { return dictionary_; }

private:
    std::optional<ArchitectureOverrideDictionary> dictionary_;
};

TEST(BinarySlices, ArchitectureOverride) {
    // Values are matched without regard to case, so "ARM64" counts. The key with capitals can
    // never be found, since the identifier is lower-cased before the lookup.
    const FixedOverrides overrides(ArchitectureOverrideDictionary{
        {"com.example.app", "ARM64"},
        {"Com.Example.Upper", "x86_64"},
        {"com.example.space", "x86_64 "},
        {"com.example.intel", "x86_64"},
    });
    struct Case { const char* identifier; std::optional<CPUArchitecture> expected; };
    const Case cases[] = {
        {"com.example.app", CPUArchitecture::arm64},
        {"  COM.Example.App\n", CPUArchitecture::arm64},  // trimmed and lower-cased before the lookup
        {"Com.Example.Upper", std::nullopt},              // keys are compared exactly
        {"com.example.upper", std::nullopt},
        {"com.example.space", std::nullopt},              // values are not trimmed
        {"com.example.intel", CPUArchitecture::x86_64},
        {"com.example.other", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(architectureOverride(c.identifier, overrides), c.expected) << c.identifier;
    }

    // One entry without a text value makes the whole dictionary unusable: even the sound entry for
    // com.example.app gives no override.
    const FixedOverrides oneNumber(ArchitectureOverrideDictionary{{"com.example.app", "arm64"}, {"com.example.n", std::nullopt}});
    EXPECT_EQ(architectureOverride("com.example.app", oneNumber), std::nullopt);
    EXPECT_EQ(architectureOverride("com.example.app", FixedOverrides(std::nullopt)), std::nullopt);
}

}  // namespace
}  // namespace tandrel
