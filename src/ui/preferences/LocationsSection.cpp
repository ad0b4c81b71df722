/*
 * Builds two panels of folder rows, one for the folders to scan and one for those to exclude, from
 * the lists held in the settings store. A remove button hands its entry back to the store, while
 * an add row runs the injected folder chooser, turns the answer into a file URL and passes that to
 * the store. The section keeps no copy of the lists; structure() condenses them into one text that
 * differs as soon as an entry is added, removed or moved.
 */
#include "ui/preferences/LocationsSection.h"
#include "ui/design/FocusRing.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/preferences/PreferencesModel.h"
#include "model/RecordCoding.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

namespace {

// The borderless symbol button of a row: "minus.circle" in red at 70 % or "plus.circle" in the
// secondary text colour, 16 points times the text scale.
QToolButton* symbolButton(std::string_view symbol, const std::string& accessibleName, std::function<void()> action,
                          bool destructive) {
    // Created without a parent, so the caller must place the button in a widget tree, which then
    // owns it.
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 0; }"));
    ringFocusOf(button);  // its borderless style sheet shows no focus
    // Size and colour are read once, here; a later change of text scale or palette reaches the
    // icon only when the button is built anew.
    const int size = TDComponentTokens::font(16).pixelSize();
    const QColor colour = destructive ? TDPalette::qcolor(TDPalette::dangerRed.withAlpha(0.7))
                                      : TDPalette::color(TDPalette::Token::secondaryText);
    button->setIcon(symbolIcon(symbol, colour));
    button->setIconSize(QSize(size, size));
    button->setAccessibleName(QString::fromStdString(accessibleName));
    button->setToolTip(QString::fromStdString(accessibleName));
    QObject::connect(button, &QToolButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

// A file URL gives its local path; for a URL that has none, the path component is shown instead,
// so the row still has a text.
std::string pathOf(const Url& folder) {
    if (auto local = pathFromFileURLText(folder.absoluteString())) return local->string();
    return folder.path();
}

}  // namespace

// Blocks in the dialog's own event loop until it is answered. Cancelling, an empty selection and
// an empty first name all come back as nullopt, so callers need a single check.
std::optional<std::filesystem::path> chooseFolderWithDialog(const std::string& message) {
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(message));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setDirectory(QDir::homePath());
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

LocationsSection::LocationsSection(PreferencesStore& store, FolderChooser chooseFolder, QWidget* parent)
    : SettingsSectionWidget(store, parent), chooseFolder_(std::move(chooseFolder)) {
    // Runs in this body because chooseFolder_ is set by then, and because virtual calls made from
    // the base constructor would not reach this class's overrides.
    start();
}

std::string LocationsSection::structure() const {
    std::string key;
    for (const Url& folder : store_.settings().scanPaths) key += folder.absoluteString() + '\n';
    // The null character marks where the scan list ends. With one folder A, scanning it gives
    // "A\n\0" and excluding it gives "\0A\n"; without the mark both would read "A\n".
    key += '\0';
    for (const std::string& path : store_.settings().excludedPaths) key += path + '\n';
    return key;
}

void LocationsSection::build(QVBoxLayout* layout) {
    PreferencesStore& store = store_;
    const std::string remove = localized("Remove");

    auto* scans = new TitledGlassPanel(localized("Scan Paths"));
    for (const Url& folder : store.settings().scanPaths) {
        const std::string path = pathOf(folder);
        // The lambda copies the folder, since the loop variable refers to an element of the
        // store's list, which may be gone by the time of the click.
        scans->addRow(new GlassRow(lastPathComponent(path), path, true,
                                   symbolButton("minus.circle", remove, [&store, folder] { store.removeScanPath(folder); }, true)));
    }
    auto* addScan = new GlassRow(localized("Add Scan Path\u2026"), std::nullopt, false,
                                 symbolButton("plus.circle", localized("Add Scan Path\u2026"), [this] {
                                     // An empty chooser counts as a cancelled one; calling an
                                     // empty std::function would throw.
                                     const auto chosen = chooseFolder_ ? chooseFolder_(localized(scanChooserMessage)) : std::nullopt;
                                     if (!chosen) return;
                                     if (auto url = Url::parse(fileURLText(*chosen))) store_.addScanPath(*url);
                                 }, false));
    addScan->setObjectName(QStringLiteral("locations.addScanPath"));
    addScan->makeWholeRowClickable();
    scans->addRow(addScan);
    layout->addWidget(scans);

    auto* exclusions = new TitledGlassPanel(localized("Excluded Paths"));
    for (const std::string& path : store.settings().excludedPaths) {
        exclusions->addRow(new GlassRow(lastPathComponent(path), path, true,
                                        symbolButton("minus.circle", remove, [&store, path] { store.removeExcludedPath(path); }, true)));
    }
    auto* addExclusion = new GlassRow(localized("Add Exclusion\u2026"), std::nullopt, false,
                                    symbolButton("plus.circle", localized("Add Exclusion\u2026"), [this] {
                                        const auto chosen = chooseFolder_ ? chooseFolder_(localized(exclusionChooserMessage)) : std::nullopt;
                                        if (!chosen) return;
                                        // A path that does not parse as a URL is dropped and the
                                        // list stays as it was.
                                        if (auto url = Url::parse(fileURLText(*chosen))) store_.addExcludedPath(*url);
                                    }, false));
    addExclusion->setObjectName(QStringLiteral("locations.addExclusion"));
    addExclusion->makeWholeRowClickable();
    exclusions->addRow(addExclusion);
    layout->addWidget(exclusions);
}

}  // namespace tandrel
