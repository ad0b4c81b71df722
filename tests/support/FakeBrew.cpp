/*
 * Builds a shell script that acts as brew and steers it through small files, so a test can change
 * the answers without touching the script. The constructor writes the script once, with its folder
 * paths filled in. After that the setters only add, overwrite or remove files in the data folder,
 * which the script reads afresh on each run. A run first logs its arguments, then looks for a set
 * answer, and only then falls back to its built-in upgrade, reinstall and services handling. The
 * log is what invocations reads back.
 */
#include "FakeBrew.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tandrel::test {

namespace fs = std::filesystem;

namespace {

// Makes missing parent folders first, so a caller can name a file in a folder that does not exist
// yet, as the first setAnswer does with the answers folder. An existing file is overwritten.
void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is closed before chmod runs. chmod then sets exactly
    // 0755 or 0644, whatever the umask gave a new file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// The script reads its answers from the data folder: casks/<token> holds
// "<appName>\n<from>\n<to>\n<exit>", casks/<token>.extra the extra output, formulae/<name> marks
// a formula ("hang" inside: the grandchild), services the services table.
constexpr const char* kScript = R"SH(#!/bin/sh
# Like Homebrew's own brew, the script sets the PATH it needs: the program may start it with none.
PATH=/usr/bin:/bin
export PATH
data='@DATA@'
printf '%s\n' "$*" >> "$data/invocations"
for f in "$data"/answers/*.args; do
    [ -f "$f" ] || continue
    if [ "$(cat "$f")" = "$*" ]; then
        base="${f%.args}"
        if [ -f "$base.sleep" ]; then sleep "$(cat "$base.sleep")"; fi
        cat "$base.out"
        cat "$base.err" >&2 2>/dev/null
        exit "$(cat "$base.code")"
    fi
done
case "$1" in
services)
    if [ "$2" = list ]; then cat "$data/services" 2>/dev/null; exit 0; fi
    if [ "$2" = restart ]; then echo "==> Successfully restarted \`$3\`"; exit 0; fi
    exit 1 ;;
reinstall)
    for last in "$@"; do :; done
    if grep -q fail "$data/casks/$last.reinstall" 2>/dev/null; then
        echo "Error: $last could not be reinstalled." >&2
        exit 1
    fi
    echo "🍺  $last was successfully reinstalled!"
    exit 0 ;;
upgrade)
    for last in "$@"; do :; done
    if [ -f "$data/casks/$last.inuse" ]; then
        echo "==> Upgrading $last"
        echo "Error: It seems the application is still running." >&2
        exit 1
    fi
    if [ -f "$data/casks/$last" ]; then
        { read app; read from; read to; read code; } < "$data/casks/$last"
        echo "==> Upgrading $last"
        echo "$from -> $to"
        echo "==> Installing Cask $last"
        mkdir -p "@CASKROOM@/$last/$to" "@CASKROOM@/$last/.metadata"
        printf '{"source":{"version":"%s"},"time":%s,"uninstall_artifacts":[{"app":["%s.app"]}]}' \
            "$to" "$(date +%s)" "$app" > "@CASKROOM@/$last/.metadata/INSTALL_RECEIPT.json"
        bundle="@APPS@/$app.app"
        mkdir -p "$bundle/Contents/MacOS"
        printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundlePackageType</key><string>APPL</string><key>CFBundleIdentifier</key><string>org.example.%s</string><key>CFBundleExecutable</key><string>%s</string><key>CFBundleShortVersionString</key><string>%s</string></dict></plist>\n' \
            "$last" "$last" "$to" > "$bundle/Contents/Info.plist"
        printf '#!/bin/sh\n' > "$bundle/Contents/MacOS/$last"; chmod 755 "$bundle/Contents/MacOS/$last"
        echo "🍺  $last was successfully upgraded!"
        cat "$data/casks/$last.extra" 2>/dev/null
        exit "$code"
    fi
    if [ -f "$data/formulae/$last" ]; then
        echo "==> Upgrading 1 outdated package:"
        echo "$last 1.0 -> 1.1"
        if grep -q hang "$data/formulae/$last"; then
            sleep 300 &
            echo $! > "$data/grandchild.pid"
            wait
        fi
        echo "🍺  $last 1.1 was successfully upgraded"
        exit 0
    fi
    echo "Error: No available formula or cask with the name \"$last\"." >&2
    exit 1 ;;
esac
echo "Error: Unknown command: $1" >&2
exit 1
)SH";

// The search resumes behind the inserted value, so a value that itself contains the key is not
// expanded again and the loop ends. With a 10-character value put in at position 6, the next
// search starts at 16.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

}  // namespace

// The data path is built from the member prefix_, since the parameter has been moved from by then.
// The applications path is fixed into the script here, so upgrades install into this folder for
// the object's whole life.
FakeBrew::FakeBrew(fs::path prefix, fs::path applications)
    : prefix_(std::move(prefix)), applications_(std::move(applications)), data_(prefix_ / "fake-data") {
    fs::create_directories(data_ / "casks");
    fs::create_directories(data_ / "formulae");
    fs::create_directories(caskroom());
    fs::create_directories(applications_);
    std::string script = replaced(kScript, "@DATA@", data_.string());
    script = replaced(script, "@CASKROOM@", caskroom().string());
    script = replaced(script, "@APPS@", applications_.string());
    writeFile(path(), script, true);
}

void FakeBrew::addCaskUpgrade(const std::string& token, const std::string& appName, const std::string& from,
                              const std::string& to, const std::string& extraOutput, int exitCode) {
    // The four lines match the script's four reads in order, so none may contain a line break. For
    // Foo from 1.0 to 2.0 the file holds Foo, 1.0, 2.0 and 0, and the run prints "1.0 -> 2.0". A
    // non-zero exit code changes only the exit: the receipt, the bundle and the success line are
    // still produced.
    writeFile(data_ / "casks" / token, appName + "\n" + from + "\n" + to + "\n" + std::to_string(exitCode) + "\n");
    if (!extraOutput.empty()) writeFile(data_ / "casks" / (token + ".extra"), extraOutput);
}

void FakeBrew::addInUseCask(const std::string& token, bool reinstallFails) {
    // The script tests for this marker before it looks for a plain cask entry, so a token set up
    // both ways counts as in use.
    writeFile(data_ / "casks" / (token + ".inuse"), "in use\n");
    // The script only searches this file for the word fail; any other content, or no file, lets
    // the reinstall succeed.
    writeFile(data_ / "casks" / (token + ".reinstall"), reinstallFails ? "fail\n" : "ok\n");
}

// The script looks at casks before formulae and ignores the --cask and --formula flags, so a
// formula sharing its name with a cask upgrade would be answered as the cask.
void FakeBrew::addFormula(const std::string& name, bool hang) {
    writeFile(data_ / "formulae" / name, hang ? "hang\n" : "plain\n");
}

void FakeBrew::setAnswer(const std::string& arguments, const std::string& output, int exitCode, int sleepSeconds,
                         const std::string& standardError) {
    // Zero-padded, so that the shell's sorted glob tries the answers in the order they were set.
    char number[16];
    // The counter never goes back, so each answer gets files of its own: 000000, then 000001. When
    // two answers have the same arguments, the earlier one wins.
    std::snprintf(number, sizeof number, "%06d", answerCount_++);
    const fs::path base = data_ / "answers" / number;
    if (!standardError.empty()) writeFile(base.string() + ".err", standardError);
    // The added line break does no harm to the comparison, because the shell's command
    // substitution strips it before comparing with the joined arguments.
    writeFile(base.string() + ".args", arguments + "\n");
    writeFile(base.string() + ".out", output);
    writeFile(base.string() + ".code", std::to_string(exitCode) + "\n");
    if (sleepSeconds > 0) writeFile(base.string() + ".sleep", std::to_string(sleepSeconds) + "\n");
}

void FakeBrew::replaceAnswer(const std::string& arguments, const std::string& output, int exitCode,
                             const std::string& standardError) {
    // With the error code, a missing answers folder gives an empty loop instead of an exception,
    // so this also works before any answer is set.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data_ / "answers", error)) {
        if (entry.path().extension() != ".args") continue;
        std::ifstream stream(entry.path());
        std::string line;
        std::getline(stream, line);
        // Removing the .args file is enough to retire an answer, since the script finds answers by
        // that file alone. The replacement gets a new number and so is tried after all the answers
        // that remain.
        if (line == arguments) fs::remove(entry.path(), error);
    }
    setAnswer(arguments, output, exitCode, 0, standardError);
}

void FakeBrew::setServicesList(const std::string& table) { writeFile(data_ / "services", table); }

// The file appears only once a hanging formula upgrade has started its sleep, so a test has to
// wait for it before reading the pid.
fs::path FakeBrew::grandchildPidFile() const { return data_ / "grandchild.pid"; }

// A run is logged before it is answered, so failed and still hanging runs are listed too. Without
// a log the list is empty. Argument boundaries are lost: one argument "a b" reads the same as the
// two arguments a and b.
std::vector<std::string> FakeBrew::invocations() const {
    std::vector<std::string> lines;
    std::ifstream stream(data_ / "invocations");
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

void writeAppBundle(const fs::path& bundle, const std::string& identifier, const std::string& version,
                    bool executable) {
    // For Foo.app the name is Foo, used both as CFBundleExecutable and as the file name under
    // MacOS; the two must agree for the bundle to have a main executable.
    const std::string name = bundle.stem().string();
    writeFile(bundle / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundlePackageType</key><string>APPL</string>"
              "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
              "<key>CFBundleExecutable</key><string>" + name + "</string>"
              "<key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>\n");
    writeFile(bundle / "Contents" / "MacOS" / name, "#!/bin/sh\n", executable);
}

}  // namespace tandrel::test
