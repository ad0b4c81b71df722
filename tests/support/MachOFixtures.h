#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::test {

// Real Mach-O executables made at test time with the Debian LLVM tools (clang-14 targeting
// macOS, ld64.lld-14 and llvm-lipo-14); nothing is committed. arm64 output carries the
// linker's ad-hoc signature; x86_64 output is signed the same way (-adhoc_codesign).
struct MachOFixtureOptions {
    std::string architecture = "arm64";  // "arm64" or "x86_64"
    // The deployment target: LC_BUILD_VERSION minos from 10.14 on, LC_VERSION_MIN_MACOSX below.
    std::string minimumOS = "13.0";
    std::string source = "int main(void) { return 0; }\n";
    bool adHocSign = true;
};

// Compiles and links one thin executable at `output` (its file name becomes the linker's signing
// identifier). Throws std::runtime_error with the tool's output when a tool fails.
void compileMachOFixture(const std::filesystem::path& output, const MachOFixtureOptions& options = {});

// Joins thin files into a fat file with llvm-lipo-14.
void makeFatFixture(const std::filesystem::path& output, const std::vector<std::filesystem::path>& thinFiles);

// An application bundle at `<folder>/<name>.app` with Info.plist (identifier, executable name,
// optional LSMinimumSystemVersion) and a real executable per architecture (fat for two).
std::filesystem::path makeSignedFixtureBundle(const std::filesystem::path& folder, const std::string& name,
                                              const std::vector<std::string>& architectures = {"arm64"},
                                              const std::string& minimumOS = "13.0");

// Whether the LLVM tools are installed (tests skip with a clear message otherwise).
bool machOToolsAvailable();

}  // namespace tandrel::test
