#include "ui/design/SymbolIcon.h"

#include <QString>
#include <array>
#include <utility>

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
};

}  // namespace

QIcon symbolIcon(std::string_view symbolName) {
    for (const auto& [symbol, themeName] : kSymbols) {
        if (symbol == symbolName) return QIcon::fromTheme(QString::fromLatin1(themeName));
    }
    return {};
}

}  // namespace tandrel
