/*
 * Starts the program at login through a desktop entry in the autostart folder, and tells whether a
 * running bundle is the installed copy. The entry file is the only record of the registration:
 * registerItem writes it, unregisterItem deletes it, and status reads it afresh on each call.
 * Failures come back as sentences ready to show.
 */
#include "platform/LoginItemService.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/Files.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

// Quotes an argument of the Exec key: inside double quotes, ", `, $ and \ take a backslash; then
// the whole value escapes its backslashes once more, as every string value of a desktop entry does.
std::string quotedExecArgument(const std::string& argument) {
    // Both passes are needed because a reader undoes them in turn. For /opt/a$b the first gives
    // "/opt/a\$b" and the second "/opt/a\\$b"; a backslash in the path ends up as four.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Resolves links as far as the path exists and falls back to the path as given on an error.
// Trailing slashes go because "Tandrel.app/" and "Tandrel.app" compare as different paths; the
// root keeps its own.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    if (error) canonical = path;
    std::string text = canonical.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

}  // namespace

std::string_view description(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered: return "notRegistered";
        case LoginItemStatus::enabled: return "enabled";
        case LoginItemStatus::requiresApproval: return "requiresApproval";
        case LoginItemStatus::notFound: return "notFound";
    }
    return "notFound";
}

XdgAutostartLoginItem::XdgAutostartLoginItem(fs::path autostartFolder, fs::path executable, std::string entryName)
    : folder_(std::move(autostartFolder)), executable_(std::move(executable)), entryName_(std::move(entryName)) {}

std::expected<std::string, LoginItemError> XdgAutostartLoginItem::desktopEntry(const fs::path& executable) {
    const std::string path = executable.string();
    if (!executable.is_absolute())
        return std::unexpected(LoginItemError{"The program's location " + path + " is not an absolute path."});
    // A line break would end the Exec line and start another key. The bytes are read as unsigned
    // so that UTF-8 bytes from 0x80 up do not turn negative and count as control characters.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return std::unexpected(LoginItemError{"The program's location cannot be started at login."});
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tandrel\n"
           "Exec=" + quotedExecArgument(path) + "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

LoginItemStatus XdgAutostartLoginItem::status() const {
    struct stat info {};
    // Checked before the entry, so a missing program gives notFound even while its entry file is
    // still there.
    if (::stat(executable_.c_str(), &info) != 0) return LoginItemStatus::notFound;
    GuardedReadOptions options;
    options.refuseReadableByOthers = false;
    options.refuseWritableByOthers = true;
    options.maxBytes = 64 * 1024;
    auto text = guardedRead(entryPath(), options);
    // Any failed read, be it a missing file, a refused one or one over the limit, counts as not
    // registered.
    if (!text) return LoginItemStatus::notRegistered;
    std::size_t start = 0;
    // A last line without a line break is looked at too: end becomes the text's size, and start
    // then passes it and ends the loop.
    while (start <= text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Hidden=true") return LoginItemStatus::notRegistered;
        start = end + 1;
    }
    return LoginItemStatus::enabled;
}

std::expected<void, LoginItemError> XdgAutostartLoginItem::registerItem() {
    // Built before the disk is touched, so an unusable path leaves neither a folder nor a file
    // behind. The new text has no Hidden line, so registering again also enables an entry that was
    // hidden.
    auto entry = desktopEntry(executable_);
    if (!entry) return std::unexpected(entry.error());
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error)
        return std::unexpected(LoginItemError{"Could not create the autostart folder " + folder_.string() + ": " +
                                              error.message() + "."});
    if (auto written = atomicWrite(entryPath(), *entry, 0644); !written)
        return std::unexpected(LoginItemError{written.error().description()});
    return {};
}

std::expected<void, LoginItemError> XdgAutostartLoginItem::unregisterItem() {
    std::error_code error;
    fs::remove(entryPath(), error);
    if (error)
        return std::unexpected(LoginItemError{"Could not remove the autostart entry " + entryPath().string() + ": " +
                                              error.message() + "."});
    return {};
}

bool isInstalledApplicationCopy(const fs::path& runningBundle, const fs::path& homeFolder) {
    const fs::path running = resolved(runningBundle);
    return running == fs::path("/Applications/Tandrel.app") ||
           running == resolved(homeFolder / "Applications" / "Tandrel.app");
}

}  // namespace tandrel
