// Growing hostile inputs for the readers of downloaded containers, each at 1x, 4x and 16x: a flat
// package with a long folder name above many files, a flat package whose entries all name one
// compressed stream, a ZIP of many symbolic links, and a resource seal of many backtracking omit
// rules over as many unsealed files, and disk images that declare zero-filled partitions of
// growing size (and one of 1 TiB). Each reports its time, its peak heap (peak_bytes) and
// whether the input was refused; time and peak should grow no faster than the input, and stay
// under the readers' caps. The package cases also run the platform tool's signature check, as the
// helper runs it for a verified install, and report its exit status (1: refused with an error;
// an abort would be 134).
//
// Also: ZIPs of 16, 64 and 256 chains of 2,000 one-letter folders (refused before anything is
// written) and of as many chains at the deepest accepted depth (expanded by the ditto stand-in and
// walked by the tree check), ZIPs of 64, 256 and 2,048 links whose targets have 1,600 names each
// (staged the same way), an unsigned package of 1, 4 and 16 GiB of declared zeros, checked by the
// platform tool (its signature is judged before any data is decoded), and a disk image of 60,000
// files attached by the hdiutil stand-in. Each platform tool's own peak resident memory is
// reported as child_peak_kib (measured by GNU time: what a child reports to this process would
// include this process's own memory, which every child inherits at its start), and where a tool
// stands on another program the same work by that program alone is the baseline (baseline_ms).
// Staged ZIP cases report their whole cost per KiB of archive (ms_per_archive_kib), among them
// ZIPs whose Unicode Path fields name deep chains and ZIPs with names the expander would change.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <string>

#include "AllocationCounter.h"
#include "base/Subprocess.h"
#include "base/TreeWalk.h"
#include "download/ArtifactStagingService.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/CodeSigningStatus.h"
#include "platform/DiskImageVolume.h"
#include "platform/ProgramLocation.h"
#include "platform/ResourceSeal.h"
#include "platform/XarArchive.h"
#include "support/HostileArchives.h"
#include "support/TempDir.h"
#include "support/UdifImageWriter.h"
#include "support/ZipArchiveWriter.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

std::size_t scaleOf(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void scales(benchmark::internal::Benchmark* bench) {
    bench->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
}

// One run of a program: its exit status (-1 when it did not exit), its wall time and its own
// peak resident set in KiB (-1 when GNU time is not installed).
struct ChildRun {
    int status = -1;
    double milliseconds = 0;
    double peakKiB = -1;
};

ChildRun runMeasured(const std::string& executable, const std::vector<std::string>& arguments) {
    static constexpr const char* kTime = "/usr/bin/time";
    test::TempDir scratch("tandrel-bench-time");
    const fs::path report = scratch / "peak";
    SubprocessRequest request;
    const bool measured = ::access(kTime, X_OK) == 0;
    request.executable = measured ? kTime : executable;
    if (measured) request.arguments = {"-f", "%M", "-o", report.string(), executable};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.timeout = std::chrono::seconds(900);
    const auto start = std::chrono::steady_clock::now();
    const auto result = runSubprocess(request);
    ChildRun run;
    run.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.status = result ? result->exitCode.value_or(-1) : -1;
    if (measured) {
        std::ifstream in(report);
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty()) last = line;  // GNU time puts a note on a signal above the figure
        if (!last.empty() && std::isdigit(static_cast<unsigned char>(last.front()))) run.peakKiB = std::stod(last);
    }
    return run;
}

ChildRun runTool(const char* tool, const std::vector<std::string>& arguments) {
    return runMeasured(ProgramLocation::current().tool(tool).string(), arguments);
}

// The helper's package check: the platform tool's pkgutil.
ChildRun packageCheck(const fs::path& package) { return runTool("pkgutil", {"--check-signature", package.string()}); }
int packageCheckStatus(const fs::path& package) { return packageCheck(package).status; }

template <class Work>
void measured(benchmark::State& state, std::size_t inputBytes, Work work) {
    bool refused = false;
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t baseline = bench::startPeak();
        refused = !work();
        peak = std::max(peak, bench::peakSince(baseline));
    }
    state.counters["input_bytes"] = static_cast<double>(inputBytes);
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["refused"] = refused ? 1 : 0;
}

void packageCase(benchmark::State& state, const std::string& bytes) {
    test::TempDir dir("tandrel-bench");
    const fs::path package = dir.write("hostile.pkg", bytes);
    measured(state, bytes.size(), [&] {
        auto archive = XarArchive::open(package);
        return archive && archive->verifyAllData().has_value();
    });
    state.counters["pkgutil_status"] = packageCheckStatus(package);
}

// 64 KiB of folder name above 1,000 files per scale.
void BM_XarLongParentName(benchmark::State& state) {
    packageCase(state, test::xarWithLongParent(64 * 1024, 1000 * scaleOf(state)));
}
BENCHMARK(BM_XarLongParentName)->Apply(scales);

// 16 entries per scale on one stream that decodes to 256 KiB.
void BM_XarEntriesOnOneStream(benchmark::State& state) {
    packageCase(state, test::xarWithSharedStream(16 * scaleOf(state), 256 * 1024));
}
BENCHMARK(BM_XarEntriesOnOneStream)->Apply(scales);

// 1,000 links per scale: every target read, checked and the nesting rule applied.
void BM_ZipLinks(benchmark::State& state) {
    test::TempDir dir("tandrel-bench");
    const std::string bytes = test::zipWithLinks(1000 * scaleOf(state));
    const fs::path archive = dir.write("links.zip", bytes);
    measured(state, bytes.size(), [&] { return ArtifactStagingService::inspectZIPArchive(archive, {}).has_value(); });
}
BENCHMARK(BM_ZipLinks)->Apply(scales);

// 20 backtracking omit rules and 20 unsealed files per scale, strictly validated.
void BM_SealOmitRules(benchmark::State& state) {
    const std::size_t count = 20 * scaleOf(state);
    test::TempDir dir("tandrel-bench");
    const fs::path contents = dir / "Foo.app" / "Contents";
    fs::create_directories(contents / "Resources");
    for (std::size_t i = 0; i < count; ++i) std::ofstream(contents / test::unsealedName(i)) << "x";
    const std::string text = test::sealWithBacktrackingOmitRules(count);
    const auto seal = ResourceSeal::parse(text);
    std::int32_t status = 0;
    measured(state, text.size(), [&] {
        status = seal->check(contents, dir / "Foo.app", {}, true).status;
        return status == 0;
    });
    state.counters["status"] = status;
}
BENCHMARK(BM_SealOmitRules)->Apply(scales);

// A disk image of a few hundred bytes that declares a zero-filled partition of 64 MiB per scale
// (1x, 4x, 16x), and one of 1 TiB: the attach of the platform tool, its exit status and the bytes
// it left written at the mount point, its marker aside (the limit is 16 GiB; nothing of a partition
// that holds no readable volume is ever written: the attach answers with no mounted volume).
void diskImageCase(benchmark::State& state, std::uint64_t declaredBytes) {
    test::TempDir dir("tandrel-bench");
    const std::string bytes =
        test::writeUdifImage({test::UdifPartition{"disk image (Apple_HFS : 1)", {}, declaredBytes / 512}}, test::UdifChunks::zlib);
    const fs::path image = dir.write("bomb.dmg", bytes);
    const fs::path mountPoint = dir / "Mounted";
    int status = -1;
    std::uint64_t written = 0;
    for (auto _ : state) {
        fs::create_directory(mountPoint);
        SubprocessRequest attach;
        attach.executable = ProgramLocation::current().tool("hdiutil").string();
        attach.arguments = ArtifactStagingService::attachArguments(image, mountPoint);
        attach.timeout = std::chrono::seconds(600);
        const auto result = runSubprocess(attach);
        status = result ? result->exitCode.value_or(-1) : -1;
        written = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(mountPoint, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file(error) && !it->is_symlink(error) && it->path().filename() != kDiskImageVolumeMarker)
                written += it->file_size(error);
        state.PauseTiming();
        SubprocessRequest detach = attach;
        detach.arguments = {"detach", mountPoint.string(), "-force"};
        (void)runSubprocess(detach);
        fs::remove_all(mountPoint);
        state.ResumeTiming();
    }
    state.counters["image_bytes"] = static_cast<double>(bytes.size());
    state.counters["declared_bytes"] = static_cast<double>(declaredBytes);
    state.counters["written_bytes"] = static_cast<double>(written);
    state.counters["hdiutil_status"] = status;
}

std::int64_t chainsOf(const benchmark::State& state) { return state.range(0); }

void chainScales(benchmark::internal::Benchmark* bench) {
    bench->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);
}

// Chains of 2,000 folders: the inspection before any expansion.
void BM_ZipDeepFolders(benchmark::State& state) {
    test::TempDir dir("tandrel-bench");
    const std::string bytes = test::zipWithDeepFolders(static_cast<std::size_t>(chainsOf(state)), 2000);
    const fs::path archive = dir.write("deep.zip", bytes);
    measured(state, bytes.size(), [&] { return ArtifactStagingService::inspectZIPArchive(archive, {}).has_value(); });
}
BENCHMARK(BM_ZipDeepFolders)->Apply(chainScales);

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// What staging a ZIP does: the inspection, the expansion by the ditto stand-in, the check of the
// expanded tree, and the clean-up of what was expanded (as the staging's clean-up removes it),
// all in the time. The baseline is unzip alone, which the stand-in runs.
void stagedZipCase(benchmark::State& state, const std::string& bytes) {
    test::TempDir dir("tandrel-bench");
    const ArtifactStagingService::Limits limits;
    const fs::path archive = dir.write("archive.zip", bytes);
    ChildRun ditto;
    double inspectMs = 0;
    double checkMs = 0;
    double cleanupMs = 0;
    double cleanupCpuMs = 0;  // the removal's own processor time: the rest of its time is the disk's
    const auto since = [](auto start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    measured(state, bytes.size(), [&] {
        const fs::path destination = dir / "expanded";
        fs::create_directory(destination);
        auto start = std::chrono::steady_clock::now();
        const bool inspected = ArtifactStagingService::inspectZIPArchive(archive, limits).has_value();
        inspectMs = since(start);
        if (!inspected) return false;
        ditto = runTool("ditto", {"-x", "-k", archive.string(), destination.string()});
        start = std::chrono::steady_clock::now();
        const bool checked = ditto.status == 0 && ArtifactStagingService::validateExtractedTree(destination, limits).has_value();
        checkMs = since(start);
        start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMs();
        const bool removed = removeTree(destination) == 0;
        cleanupCpuMs = threadCpuMs() - cpuStart;
        cleanupMs = since(start);
        if (!removed) state.SkipWithError("the expanded tree was not removed");
        return checked;
    });
    const fs::path plain = dir / "plain";
    fs::create_directory(plain);
    const ChildRun unzip = runMeasured("/usr/bin/unzip", {"-qq", archive.string(), "-d", plain.string()});
    state.counters["inspect_ms"] = inspectMs;
    state.counters["ditto_ms"] = ditto.milliseconds;
    state.counters["check_ms"] = checkMs;
    state.counters["cleanup_ms"] = cleanupMs;
    state.counters["cleanup_cpu_ms"] = cleanupCpuMs;
    state.counters["ditto_status"] = ditto.status;
    state.counters["child_peak_kib"] = ditto.peakKiB;
    state.counters["baseline_ms"] = unzip.milliseconds;
    state.counters["ms_per_archive_kib"] =
        (inspectMs + ditto.milliseconds + checkMs + cleanupMs) / (static_cast<double>(bytes.size()) / 1024);
}

// Chains at the deepest accepted depth, one member each; 16 of them (127 folders each, 9 KB) are
// the most the implied folder limit accepts, 781 (462 KB) the most the entry limit alone would.
void BM_ZipDeepestAcceptedFolders(benchmark::State& state) {
    const ArtifactStagingService::Limits limits;
    stagedZipCase(state, test::zipWithDeepFolders(static_cast<std::size_t>(chainsOf(state)),
                                                  static_cast<std::size_t>(limits.maximumPathDepth - 2)));
}
BENCHMARK(BM_ZipDeepestAcceptedFolders)->Apply(chainScales)->Arg(781);

// Names that differ only in letter case, each below its own chain of folders: the i-th member
// below a top folder spelled with the case pattern of i, then 126 one-letter folders. This file
// system makes a chain per spelling: 1,000 members (an archive of about 620 KB) would make
// 127,000 folders; 16 is the most the implied folder limit accepts.
void BM_ZipCaseVariantChains(benchmark::State& state) {
    stagedZipCase(state, test::zipWithCaseVariantChains(static_cast<std::size_t>(state.range(0)), 126));
}
BENCHMARK(BM_ZipCaseVariantChains)->Arg(16)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Links whose targets have 1,600 names each (as long as a target may be), 64, 256 or 2,048 of
// them (the last an archive of about 8 MB).
void BM_ZipDeepLinks(benchmark::State& state) {
    stagedZipCase(state, test::zipWithDeepLinks(static_cast<std::size_t>(state.range(0)), 1600));
}
BENCHMARK(BM_ZipDeepLinks)->Arg(64)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond)->Iterations(1);

// Files whose Unicode Path fields each name the file below a chain of 2,002 folders: 10 of them
// (81 KB) and 100 (811 KB). The expander writes the names the headers give, which the checks
// read: ten and a hundred files, staged as the headers name them.
void BM_ZipUnicodePathChains(benchmark::State& state) {
    stagedZipCase(state, test::zipWithUnicodePathChains(static_cast<std::size_t>(state.range(0)), 2002));
}
BENCHMARK(BM_ZipUnicodePathChains)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

// Names holding a byte the expander would drop from what it writes ("app" beside "app\x01"
// after as many other members): refused by the inspection, before anything is written.
void BM_ZipDroppedByteNames(benchmark::State& state) {
    std::vector<test::ZipMember> members;
    for (std::int64_t i = 0; i < state.range(0); ++i) members.push_back(test::ZipMember::file("app" + std::to_string(i)));
    members.push_back(test::ZipMember::file("app0\x01"));
    stagedZipCase(state, test::writeZipArchive(members));
}
BENCHMARK(BM_ZipDroppedByteNames)->Arg(1)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One file below 20,000 folders in a payload of a few hundred bytes: refused at the name limits
// before anything is written (without them it made 20,002 folders).
void BM_PayloadDeepName(benchmark::State& state) {
    test::TempDir dir("tandrel-bench");
    const fs::path payload = dir.write("Payload", test::payloadWithDeepName(20'000));
    const fs::path out = dir / "out";
    std::size_t made = 0;
    measured(state, fs::file_size(payload), [&] {
        fs::create_directory(out);
        const bool expanded = expandPackagePayload(payload, out, "/").has_value();
        made = 0;
        walkTree(out, [&](const TreeItem&) {
            ++made;
            return TreeStep::next;
        });
        if (removeTree(out) != 0) state.SkipWithError("the payload's folder was not removed");
        return expanded;
    });
    state.counters["items_made"] = static_cast<double>(made);
}
BENCHMARK(BM_PayloadDeepName)->Unit(benchmark::kMicrosecond)->Iterations(1);

// A package payload whose hard link carries the shared file's data, declares 6 GiB and ends after
// 4 bytes: the expansion (refused) and the clean-up of its folder, with the bytes the refusal
// left allocated there (left_bytes). The baseline is the same payload with the link whole (4
// bytes), expanded and cleaned up the same way.
void BM_PayloadHardLinkCutShort(benchmark::State& state) {
    test::TempDir dir("tandrel-bench");
    const fs::path cut = dir.write("cut", test::cpioWithHardLinkCarryingData(6ULL << 30));
    const fs::path whole = dir.write("whole", test::cpioWithHardLinkCarryingData(4));
    const fs::path out = dir / "out";
    const auto expandAndRemove = [&](const fs::path& payload, std::uint64_t* leftBytes) {
        fs::create_directory(out);
        const bool expanded = expandPackagePayload(payload, out, "/").has_value();
        if (leftBytes) {
            *leftBytes = 0;
            walkTree(out, [&](const TreeItem& item) {
                *leftBytes += static_cast<std::uint64_t>(item.status.st_blocks) * 512;
                return TreeStep::next;
            });
        }
        if (removeTree(out) != 0) state.SkipWithError("the payload's folder was not removed");
        return expanded;
    };
    std::uint64_t leftBytes = 0;
    measured(state, fs::file_size(cut), [&] { return expandAndRemove(cut, &leftBytes); });
    const auto start = std::chrono::steady_clock::now();
    const bool baselineExpanded = expandAndRemove(whole, nullptr);
    state.counters["baseline_us"] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["baseline_expanded"] = baselineExpanded ? 1 : 0;
    state.counters["left_bytes"] = static_cast<double>(leftBytes);
}
BENCHMARK(BM_PayloadHardLinkCutShort)->Unit(benchmark::kMicrosecond)->Iterations(1);

// An unsigned package declaring 1, 4 or 16 GiB of zeros: the signature check, in process (open
// and signature) and by the platform tool.
void BM_XarUnsignedZeroBomb(benchmark::State& state) {
    test::TempDir dir("tandrel-bench");
    std::string bytes = test::xarWithZeroStream(static_cast<std::uint64_t>(state.range(0)) << 30);
    const fs::path package = dir.write("zeros.pkg", bytes);
    const std::size_t size = bytes.size();
    std::string().swap(bytes);
    ChildRun check;
    measured(state, size, [&] {
        auto archive = XarArchive::open(package);
        const bool trusted = archive && archive->verifySignature(CodeSigningAnchors()).has_value();
        check = packageCheck(package);
        return trusted;
    });
    state.counters["pkgutil_status"] = check.status;
    state.counters["pkgutil_ms"] = check.milliseconds;
    state.counters["child_peak_kib"] = check.peakKiB;
}
BENCHMARK(BM_XarUnsignedZeroBomb)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

// A disk image of 60,000 empty files in 60 folders: the attach of the hdiutil stand-in (listed,
// held to the limits, expanded by 7-Zip, links restored, write bits removed). The baseline is
// 7-Zip's expansion alone.
void BM_DiskImageManyFiles(benchmark::State& state) {
    test::TempDir dir("tandrel-bench");
    const fs::path volume = dir / "volume";
    for (int folder = 0; folder < 60; ++folder) {
        const fs::path files = volume / ("f" + std::to_string(folder));
        fs::create_directories(files);
        for (int file = 0; file < 1000; ++file) std::ofstream(files / std::to_string(file));
    }
    const std::string bytes = test::writeUdifImage(test::makeIsoImage(volume), test::UdifChunks::zlib);
    fs::remove_all(volume);
    const fs::path image = dir.write("many.dmg", bytes);
    const fs::path mountPoint = dir / "Mounted";
    ChildRun attach;
    measured(state, bytes.size(), [&] {
        attach = runTool("hdiutil", ArtifactStagingService::attachArguments(image, mountPoint));
        return attach.status == 0;
    });
    (void)runTool("hdiutil", {"detach", mountPoint.string(), "-force"});
    const fs::path plain = dir / "plain";
    const ChildRun sevenZip = runMeasured("/usr/bin/7zz", {"x", "-snl", "-y", "-bd", "-bso0", "-bsp0", "-o" + plain.string(), "--", image.string()});
    state.counters["attach_ms"] = attach.milliseconds;
    state.counters["hdiutil_status"] = attach.status;
    state.counters["child_peak_kib"] = attach.peakKiB;
    state.counters["baseline_ms"] = sevenZip.milliseconds;
    state.counters["baseline_peak_kib"] = sevenZip.peakKiB;
}
BENCHMARK(BM_DiskImageManyFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DiskImageZeroFillBomb(benchmark::State& state) { diskImageCase(state, (64ULL << 20) * scaleOf(state)); }
BENCHMARK(BM_DiskImageZeroFillBomb)->Apply(scales);

void BM_DiskImageDeclaringOneTiB(benchmark::State& state) { diskImageCase(state, 1ULL << 40); }
BENCHMARK(BM_DiskImageDeclaringOneTiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
