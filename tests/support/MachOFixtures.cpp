/*
 * Builds Mach-O test files by running the LLVM tools as child processes. makeSignedFixtureBundle()
 * ties the steps together: it writes a bundle, compiles one slice per architecture through
 * compileMachOFixture(), then moves a single slice into place or joins several with
 * makeFatFixture().
 */
#include "support/MachOFixtures.h"

#include <stdexcept>

#include "base/Subprocess.h"
#include "support/BundleBuilder.h"

namespace tandrel::test {

namespace {

// Waits for the tool and throws when it cannot start or exits with anything but 0, so callers can
// rely on the output once this returns.
void run(const std::string& tool, const std::vector<std::string>& arguments) {
    SubprocessRequest request;
    request.executable = tool;
    request.arguments = arguments;
    request.timeout = std::chrono::seconds(120);
    auto result = runSubprocess(request);
    if (!result) throw std::runtime_error(tool + " could not start");
    if (result->exitCode != 0)
        throw std::runtime_error(tool + " failed: " + result->standardOutput + result->standardError);
}

}  // namespace

bool machOToolsAvailable() {
    for (const char* tool : {"/usr/bin/clang-14", "/usr/bin/ld64.lld-14", "/usr/bin/llvm-lipo-14"})
        if (!std::filesystem::exists(tool)) return false;
    return true;
}

void compileMachOFixture(const std::filesystem::path& output, const MachOFixtureOptions& options) {
    const std::filesystem::path source = output.string() + ".c";
    {
        FILE* stream = std::fopen(source.c_str(), "w");
        if (stream == nullptr) throw std::runtime_error("cannot write " + source.string());
        std::fwrite(options.source.data(), 1, options.source.size(), stream);
        // Closed before the compiler runs, so that buffered text has reached the file.
        std::fclose(stream);
    }
    // With the defaults the target reads "arm64-apple-macos13.0". Leaving out the standard
    // libraries and start-up code means no macOS SDK is needed, so main itself has to be named as
    // the entry point.
    std::vector<std::string> arguments = {
        "-target", options.architecture + "-apple-macos" + options.minimumOS,
        "-fuse-ld=lld", "-nostdlib", "-O0", "-Wl,-e,_main", "-o", output.string(), source.string()};
    // Stated either way, because the linker's default depends on the architecture: it signs arm64
    // unasked but not x86_64.
    if (options.adHocSign) arguments.push_back("-Wl,-adhoc_codesign");
    else arguments.push_back("-Wl,-no_adhoc_codesign");
    run("/usr/bin/clang-14", arguments);
    std::filesystem::remove(source);
}

void makeFatFixture(const std::filesystem::path& output, const std::vector<std::filesystem::path>& thinFiles) {
    std::vector<std::string> arguments = {"-create"};
    for (const auto& file : thinFiles) arguments.push_back(file.string());
    arguments.push_back("-output");
    arguments.push_back(output.string());
    run("/usr/bin/llvm-lipo-14", arguments);
}

std::filesystem::path makeSignedFixtureBundle(const std::filesystem::path& folder, const std::string& name,
                                              const std::vector<std::string>& architectures,
                                              const std::string& minimumOS) {
    BundleBuilder builder(folder);
    builder.name(name).noExecutable().extra("CFBundleExecutable", name);
    const std::filesystem::path bundle = builder.write();
    const std::filesystem::path macOS = bundle / "Contents" / "MacOS";
    std::filesystem::create_directories(macOS);
    std::vector<std::filesystem::path> thin;
    for (const auto& architecture : architectures) {
        // The linker names the signature after the output file, so each slice is linked under
        // the executable's own name in a folder of its own.
        const std::filesystem::path sliceFolder = folder / (".slice-" + name + "-" + architecture);
        std::filesystem::create_directories(sliceFolder);
        const std::filesystem::path slice = sliceFolder / name;
        MachOFixtureOptions options;
        options.architecture = architecture;
        options.minimumOS = minimumOS;
        compileMachOFixture(slice, options);
        thin.push_back(slice);
    }
    // A lone slice is moved as it is, so the result is a thin file and not a fat one with a single
    // entry.
    if (thin.size() == 1) {
        std::filesystem::rename(thin.front(), macOS / name);
    } else {
        makeFatFixture(macOS / name, thin);
    }
    // Removes the whole slice folders, and only now, because the join above reads from them.
    for (const auto& file : thin) std::filesystem::remove_all(file.parent_path());
    return bundle;
}

}  // namespace tandrel::test
