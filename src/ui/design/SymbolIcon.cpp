/*
 * Turns symbol names into icons of the desktop's icon theme and paints them in a chosen colour. A
 * name is looked up in one table, the theme icon found is wrapped in an engine that recolours it
 * at drawing time, and the result is used either as a QIcon, which follows the palette while it
 * has no tint, or as a pixmap with its colour fixed. The theme is shared by the whole application,
 * so useSymbolTheme belongs before the lookups. A name without an icon gives a null icon, or a
 * blank pixmap of the size asked for.
 */
#include "ui/design/SymbolIcon.h"

#include <QLabel>

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QString>
#include <array>
#include <utility>

#include "ui/design/TDPalette.h"

namespace tandrel {

namespace {

// System symbol names and the freedesktop icon names that show the same idea.
constexpr std::array kSymbols = {
    std::pair{std::string_view("arrow.triangle.2.circlepath"), "view-refresh-symbolic"},
    std::pair{std::string_view("arrow.down.circle"), "folder-download-symbolic"},
    std::pair{std::string_view("terminal"), "utilities-terminal-symbolic"},
    std::pair{std::string_view("checkmark.circle"), "emblem-ok-symbolic"},
    std::pair{std::string_view("clock.arrow.circlepath"), "document-open-recent-symbolic"},
    std::pair{std::string_view("eye.slash"), "view-conceal-symbolic"},
    std::pair{std::string_view("square.grid.2x2"), "view-app-grid-symbolic"},
    std::pair{std::string_view("apple.terminal"), "utilities-terminal-symbolic"},
    std::pair{std::string_view("bag"), "system-software-install-symbolic"},
    std::pair{std::string_view("mug"), "package-x-generic-symbolic"},
    std::pair{std::string_view("shippingbox"), "package-x-generic-symbolic"},
    std::pair{std::string_view("sparkles"), "starred-symbolic"},
    std::pair{std::string_view("chevron.left.forwardslash.chevron.right"), "text-x-generic-symbolic"},
    std::pair{std::string_view("questionmark.circle"), "dialog-question-symbolic"},
    std::pair{std::string_view("gearshape"), "emblem-system-symbolic"},
    std::pair{std::string_view("magnifyingglass"), "edit-find-symbolic"},
    std::pair{std::string_view("sidebar.left"), "view-dual-symbolic"},
    std::pair{std::string_view("info.circle"), "dialog-information-symbolic"},
    std::pair{std::string_view("exclamationmark.triangle"), "dialog-warning-symbolic"},
    std::pair{std::string_view("keyboard"), "input-keyboard-symbolic"},
    // The detail pane.
    std::pair{std::string_view("arrow.down.circle.fill"), "folder-download-symbolic"},
    std::pair{std::string_view("checkmark.circle.fill"), "emblem-ok-symbolic"},
    std::pair{std::string_view("exclamationmark.circle"), "dialog-information-symbolic"},
    std::pair{std::string_view("exclamationmark.arrow.triangle.2.circlepath"), "view-refresh-symbolic"},
    std::pair{std::string_view("exclamationmark.triangle.fill"), "dialog-warning-symbolic"},
    std::pair{std::string_view("square.stack"), "view-paged-symbolic"},
    std::pair{std::string_view("arrow.right"), "go-next-symbolic"},
    std::pair{std::string_view("cpu"), "computer-symbolic"},
    std::pair{std::string_view("clock"), "document-open-recent-symbolic"},
    std::pair{std::string_view("wifi.exclamationmark"), "network-wireless-offline-symbolic"},
    std::pair{std::string_view("globe"), "web-browser-symbolic"},
    std::pair{std::string_view("xmark"), "window-close-symbolic"},
    std::pair{std::string_view("xmark.circle.fill"), "process-stop-symbolic"},
    std::pair{std::string_view("arrow.clockwise"), "view-refresh-symbolic"},
    // The main window's frame.
    std::pair{std::string_view("arrow.down.app"), "folder-download-symbolic"},
    std::pair{std::string_view("apple.logo"), "system-software-install-symbolic"},
    std::pair{std::string_view("cup.and.saucer"), "package-x-generic-symbolic"},
    std::pair{std::string_view("magnifyingglass.circle.fill"), "edit-find-symbolic"},
    std::pair{std::string_view("list.bullet"), "view-list-symbolic"},
    std::pair{std::string_view("square.and.arrow.down"), "document-save-symbolic"},
    std::pair{std::string_view("arrow.up.circle.fill"), "go-up-symbolic"},
    std::pair{std::string_view("ellipsis"), "view-more-horizontal-symbolic"},
    std::pair{std::string_view("shield.lefthalf.filled"), "security-medium-symbolic"},
    std::pair{std::string_view("record.circle"), "media-record-symbolic"},
    std::pair{std::string_view("exclamationmark.circle.fill"), "dialog-error-symbolic"},
    // The views' remaining symbols (context menus, the version branch, What's New, the search field).
    std::pair{std::string_view("app.badge.fill"), "application-x-executable-symbolic"},
    std::pair{std::string_view("arrow.triangle.branch"), "media-playlist-shuffle-symbolic"},
    std::pair{std::string_view("doc.on.doc"), "edit-copy-symbolic"},
    std::pair{std::string_view("eye.fill"), "view-reveal-symbolic"},
    std::pair{std::string_view("folder.fill"), "folder-symbolic"},
    std::pair{std::string_view("forward.fill"), "media-skip-forward-symbolic"},
    std::pair{std::string_view("play.fill"), "media-playback-start-symbolic"},
    std::pair{std::string_view("text.page.slash"), "action-unavailable-symbolic"},
    std::pair{std::string_view("xmark.circle"), "edit-clear-symbolic"},
    std::pair{std::string_view("arrow.down.circle.dotted"), "folder-download-symbolic"},
    // The progress panel and the recently-updated history.
    std::pair{std::string_view("questionmark.circle.fill"), "dialog-question-symbolic"},
    std::pair{std::string_view("testtube.2"), "applications-science-symbolic"},
    std::pair{std::string_view("trash"), "user-trash-symbolic"},
    std::pair{std::string_view("clock.badge.checkmark"), "document-open-recent-symbolic"},
    std::pair{std::string_view("shippingbox.fill"), "package-x-generic-symbolic"},
    std::pair{std::string_view("cup.and.saucer.fill"), "package-x-generic-symbolic"},
    std::pair{std::string_view("gearshape.fill"), "emblem-system-symbolic"},
    std::pair{std::string_view("paintbrush"), "applications-graphics-symbolic"},
    std::pair{std::string_view("folder"), "folder-symbolic"},
    std::pair{std::string_view("app.badge"), "preferences-desktop-apps-symbolic"},
    std::pair{std::string_view("brain"), "applications-science-symbolic"},
    std::pair{std::string_view("slider.horizontal.3"), "preferences-other-symbolic"},
    std::pair{std::string_view("minus.circle"), "list-remove-symbolic"},
    std::pair{std::string_view("plus.circle"), "list-add-symbolic"},
    std::pair{std::string_view("app.dashed"), "application-x-executable-symbolic"},
    std::pair{std::string_view("cart"), "system-software-install-symbolic"},
    std::pair{std::string_view("lock.shield"), "security-high-symbolic"},
    std::pair{std::string_view("person.badge.key"), "dialog-password-symbolic"},
    std::pair{std::string_view("power"), "system-shutdown-symbolic"},
    std::pair{std::string_view("menubar.rectangle"), "go-top-symbolic"},
    std::pair{std::string_view("app.badge.checkmark"), "emblem-ok-symbolic"},
    std::pair{std::string_view("lock.fill"), "changes-prevent-symbolic"},
};

}  // namespace

// Makes sure that theme lookups have a folder to search and a theme to search for. Calling it
// again does no harm: the folder is added only when it is missing, and a theme that is already set
// is kept.
void useSymbolTheme() {
    // Some platforms (the offscreen one) name no icon folder at all.
    if (!QIcon::themeSearchPaths().contains(QStringLiteral("/usr/share/icons")))
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
    // hicolor is the fallback theme that applications install their own icons into, so having it
    // as the current theme is treated like having none. Any other theme chosen by the desktop
    // stays in force.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
}

namespace {

// Finds the theme icon for a symbol by comparing names exactly, from the top of the table:
// "gearshape" gives "emblem-system-symbolic", while "Gearshape" gives a null icon. A listed name
// can also come back null when the theme has no such icon.
QIcon themeIcon(std::string_view symbolName) {
    for (const auto& [symbol, themeName] : kSymbols) {
        if (symbol == symbolName) return QIcon::fromTheme(QString::fromLatin1(themeName));
    }
    return {};
}

// Draws the theme's symbolic icon (which the theme draws dark) in one colour, chosen when drawn.
class TintedIconEngine final : public QIconEngine {
public:
    TintedIconEngine(QIcon source, std::optional<ThemeColour> tint) : source_(std::move(source)), tint_(tint) {}

    // Draws at the resolution of the target: a 16 by 16 rect on a device with ratio 2 asks for 32
    // by 32 pixels, which then cover the same 16 by 16 units. drawPixmap fits whatever size comes
    // back to the rect, and without a device the ratio is taken as 1.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap drawn = pixmap(rect.size() * ratio, mode, state);
        drawn.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, drawn);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        // The source is asked for its Normal form whatever the mode, so that the style does not
        // fade a disabled icon first; the mode acts only through colour().
        QPixmap result = source_.pixmap(size, QIcon::Normal, state);
        // A painter cannot be opened on a null pixmap.
        if (result.isNull()) return result;
        QPainter painter(&result);
        // SourceIn keeps the alpha of what is already there and replaces its colour, so a
        // half-transparent edge pixel stays half transparent in the new colour and the empty
        // background stays empty.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(result.rect(), colour(mode));
        return result;
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return source_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return source_.availableSizes(mode, state);
    }
    // QIcon clones its engine when a shared icon has to be detached; the copy needs both the
    // source and the tint to draw the same picture.
    QIconEngine* clone() const override { return new TintedIconEngine(source_, tint_); }
    QString key() const override { return QStringLiteral("tandrel.tinted"); }

private:
    // A given tint wins over the mode, so a tinted icon has the same colour when disabled. Without
    // one, Disabled takes the tertiary text colour and the other three modes take the primary one.
    // The colour is looked up for each pixmap and not stored, which lets an icon made earlier
    // follow a palette change when it is drawn again.
    QColor colour(QIcon::Mode mode) const {
        if (tint_) return tint_->resolve();
        return TDPalette::color(mode == QIcon::Disabled ? TDPalette::Token::tertiaryText
                                                        : TDPalette::Token::primaryText);
    }

    QIcon source_;
    std::optional<ThemeColour> tint_;
};

}  // namespace

// A missing icon is returned as null and not wrapped, because an engine around an empty source
// would make isNull() false and hide the absence from callers. The QIcon takes ownership of the
// engine.
QIcon symbolIcon(std::string_view symbolName, std::optional<ThemeColour> tint) {
    QIcon source = themeIcon(symbolName);
    if (source.isNull()) return {};
    return QIcon(new TintedIconEngine(std::move(source), tint));
}

// Renders a symbol into a square of `size` units at the application's pixel ratio: size 16 at
// ratio 2 makes a 32 by 32 pixmap that still counts as 16 by 16 in a layout. The colour is fixed
// in the pixels, so a theme change needs a new pixmap, which is why setSymbolPixmap draws through
// a binding.
QPixmap tintedSymbol(std::string_view symbolName, int size, const QColor& colour) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap holds undefined pixels, and the icon does not cover them all. This also makes
    // the early return below a clear square that keeps its place.
    pixmap.fill(Qt::transparent);
    const QIcon icon = symbolIcon(symbolName, colour);
    if (icon.isNull()) return pixmap;
    QPainter painter(&pixmap);
    icon.paint(&painter, QRect(0, 0, size, size));
    return pixmap;
}

void setSymbolPixmap(QLabel* label, std::string_view symbolName, int size, ThemeColour colour) {
    // The name is copied into a string because a string_view may not outlive this call, while the
    // drawing function can run later. It resolves the colour at each run, and its cast relies on
    // the target being the label bound here.
    bindThemeDrawing(label, [name = std::string(symbolName), size, colour = std::move(colour)](QWidget* target) {
        static_cast<QLabel*>(target)->setPixmap(tintedSymbol(name, size, colour.resolve()));
    });
}

// Tells whether a symbol can really be drawn under the current theme. An icon object alone does
// not prove that, so a 16 by 16 pixmap is tried as well; the tint is left out, since it changes
// only the colour.
bool hasSymbol(std::string_view symbolName) {
    const QIcon icon = themeIcon(symbolName);
    return !icon.isNull() && !icon.pixmap(16, 16).isNull();
}

}  // namespace tandrel
