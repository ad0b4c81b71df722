/*
 * Answers the history's icon questions with Qt images, using the icon cache, the running
 * applications and the desktop theme. Bundles are told apart from other files first, and each kind
 * has its own chain of fallbacks that ends in a generic icon. Images leave through wrap(), which
 * turns a null image into a null reference, and imageOf() reverses that for the widgets. Nothing
 * is cached here, so repeated questions repeat the file reads.
 */
#include "ui/history/SystemWorkspace.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <system_error>

#include "app/history/HistoryIcon.h"
#include "library/AppIconCache.h"
#include "platform/BundleInfoPlist.h"
#include "platform/Paths.h"
#include "platform/RunningApplications.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/list/AppIconProvider.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

// In pixels: enough for a 48 point square drawn at two pixels per point.
constexpr int kIconEdge = 96;

// Callers need to test only the pointer: a reference made here never holds a null image.
WorkspaceImageRef wrap(QImage image) {
    if (image.isNull()) return nullptr;
    return std::make_shared<QtWorkspaceImage>(std::move(image));
}

// The application placeholder of the lists, for a desktop without an icon theme.
QImage placeholderImage() {
    QImage image(kIconEdge, kIconEdge, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    AppIconProvider::paintPlaceholder(painter, QRectF(0, 0, kIconEdge, kIconEdge), 1.0);
    return image;
}

// Tries the name, then the fallback, then the painted placeholder, so the result is an image even
// when the theme knows neither name.
QImage themeIcon(const QString& name, const QString& fallback) {
    QIcon icon = QIcon::fromTheme(name);
    if (icon.isNull()) icon = QIcon::fromTheme(fallback);
    QImage image = icon.pixmap(kIconEdge, kIconEdge).toImage();
    return image.isNull() ? placeholderImage() : image;
}

QImage genericApplicationImage() {
    return themeIcon(QStringLiteral("application-x-executable"), QStringLiteral("application-x-executable-symbolic"));
}

// The error_code form makes a missing or unreadable path count as "not a bundle" instead of
// throwing.
bool isBundle(const fs::path& path) {
    std::error_code error;
    return path.extension() == ".app" && fs::is_directory(path, error);
}

}  // namespace

// The cache and the process source are kept by reference and must outlive the workspace.
SystemWorkspace::SystemWorkspace(AppIconCache& icons, RunningApplicationControlling& running,
                                 std::vector<fs::path> applicationFolders)
    : icons_(icons), running_(running), applicationFolders_(std::move(applicationFolders)) {}

std::vector<fs::path> SystemWorkspace::defaultApplicationFolders() {
    std::vector<fs::path> folders{"/Applications"};
    // Without a home folder of its own the user has only the system's folder.
    if (const fs::path home = Paths::homeFolder(); home != "/") folders.push_back(home / "Applications");
    return folders;
}

// Accepts a null reference and images of another kind: the cast then gives null and the result is
// a null image.
QImage SystemWorkspace::imageOf(const WorkspaceImageRef& image) {
    const auto* qt = dynamic_cast<const QtWorkspaceImage*>(image.get());
    return qt ? qt->image : QImage();
}

std::vector<RunningApplicationInfo> SystemWorkspace::runningApplications() {
    std::vector<RunningApplicationInfo> out;
    for (const RunningApplication& application : running_.runningApplications()) {
        RunningApplicationInfo info;
        info.bundleIdentifier = application.bundleIdentifier;
        // The bundle folder without its extension: "/Applications/Notes.app" gives "Notes".
        info.localizedName = application.bundleURL.stem().string();
        // Each running application has its icon fetched right here, so the cost of one call grows
        // with their number.
        info.icon = iconForFile(application.bundleURL);
        out.push_back(std::move(info));
    }
    return out;
}

// Looks through the folders in order and reads bundle property lists until one matches, so an
// earlier folder wins when two hold the same identifier. Subfolders are not entered.
std::optional<fs::path> SystemWorkspace::urlForApplication(const std::string& bundleIdentifier) {
    for (const fs::path& folder : applicationFolders_) {
        std::error_code error;
        // A folder that is missing or fails midway sets the error and ends only its own loop; the
        // search goes on with the next folder.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (!isBundle(it->path())) continue;
            if (bundleIdentifierFromInfoPlist(it->path()) == bundleIdentifier) return it->path();
        }
    }
    return std::nullopt;
}

WorkspaceImageRef SystemWorkspace::iconForFile(const fs::path& path) {
    if (path.extension() == ".app") {
        // The name alone is not enough: a path ending in ".app" that is gone or is a plain file
        // gets the generic icon.
        if (!isBundle(path)) return wrap(genericApplicationImage());
        if (const AppIconImage icon = icons_.icon(path)) {
            QImage decoded;
            // Image data that cannot be decoded falls through to the generic icon, just like a
            // bundle without one.
            if (decoded.loadFromData(reinterpret_cast<const uchar*>(icon->png.data()), qsizetype(icon->png.size())))
                return wrap(std::move(decoded));
        }
        return wrap(genericApplicationImage());
    }
    QFileIconProvider provider;
    QImage image = provider.icon(QFileInfo(QString::fromStdString(path.string()))).pixmap(kIconEdge, kIconEdge).toImage();
    if (image.isNull()) image = themeIcon(QStringLiteral("text-x-generic"), QStringLiteral("text-x-generic-symbolic"));
    return wrap(std::move(image));
}

WorkspaceImageRef SystemWorkspace::iconForContentType(std::string_view contentType) {
    // Only this type has an icon of its own, with a terminal as fallback; any other type is shown
    // as a generic application.
    if (contentType == kUnixExecutableContentType)
        return wrap(themeIcon(QStringLiteral("application-x-executable"), QStringLiteral("utilities-terminal")));
    return wrap(genericApplicationImage());
}

std::optional<fs::path> SystemWorkspace::applicationURL(const std::string& name) {
    return applicationURLIn(name, applicationFolders_);
}

WorkspaceImageRef SystemWorkspace::imageFromData(const std::string& bytes) {
    QImage image;
    // Empty or undecodable bytes give null, not a placeholder, so the caller can tell that the
    // data held no image.
    if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), qsizetype(bytes.size()))) return nullptr;
    return wrap(std::move(image));
}

// An unknown symbol gives null. The size is doubled, so 16 asks for 32, and the colour is the
// palette's at the time of the call. The description is not used.
WorkspaceImageRef SystemWorkspace::symbolImage(std::string_view symbolName, std::string_view, int pointSize) {
    if (!hasSymbol(symbolName)) return nullptr;
    return wrap(tintedSymbol(symbolName, pointSize * 2, TDPalette::color(TDPalette::Token::secondaryText)).toImage());
}

}  // namespace tandrel
