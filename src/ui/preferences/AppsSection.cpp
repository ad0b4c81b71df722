#include "ui/preferences/AppsSection.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/preferences/AppsSectionModel.h"
#include "app/list/AppListEngine.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "trust/UserSourceTrust.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/design/ThemeBinding.h"
#include "ui/list/AppIconProvider.h"
#include "ui/preferences/GlassControls.h"
#include "ui/preferences/SchedulePickerRow.h"

namespace tandrel {

namespace {

QPushButton* smallButton(const std::string& title) {
    auto* button = new QPushButton(QString::fromStdString(title));
    button->setFont(TDComponentTokens::font(11));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// A label of a text shown as it is, wrapping where asked, in a token's colour.
QLabel* plainLabel(const std::string& text, double size, QFont::Weight weight, TDPalette::Token token, bool wrap = false,
                   bool selectable = false) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setTextFormat(Qt::PlainText);
    label->setFont(TDComponentTokens::font(size, weight));
    label->setWordWrap(wrap);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bindTextColour(label, token);
    return label;
}

// The 28-point icon of an ignored application: its own image (the engine's icon data, else the
// icon of the bundle at its install location), else the placeholder symbol on a rounded tile.
QLabel* appIcon(const std::optional<std::string>& iconData, const std::optional<std::filesystem::path>& location) {
    const int side = 28;
    const qreal ratio = 2.0;
    QPixmap pixmap(int(side * ratio), int(side * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, side, side), 6, 6);
    QImage image;
    if (iconData) image.loadFromData(reinterpret_cast<const uchar*>(iconData->data()), int(iconData->size()));
    if (image.isNull() && location) image = AppIconProvider::bundleIcon(*location);
    if (!image.isNull()) {
        painter.setClipPath(tile);
        painter.drawImage(QRectF(0, 0, side, side), image.scaled(int(side * ratio), int(side * ratio), Qt::KeepAspectRatio,
                                                                  Qt::SmoothTransformation));
    } else {
        painter.fillPath(tile, TDPalette::color(TDPalette::Token::controlBorder));
        const int symbol = TDComponentTokens::font(14).pixelSize();
        painter.drawPixmap(QRectF((side - symbol) / 2.0, (side - symbol) / 2.0, symbol, symbol),
                           tintedSymbol("app.badge", int(symbol * ratio), TDPalette::color(TDPalette::Token::secondaryText)),
                           QRectF());
    }
    painter.end();
    auto* label = new QLabel;
    label->setPixmap(pixmap);
    label->setFixedSize(side, side);
    label->setObjectName(image.isNull() ? QStringLiteral("placeholderIcon") : QStringLiteral("appIcon"));
    return label;
}

QWidget* divider() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 0, 0, 0);
    auto* line = new QWidget;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    bindWindowColour(line, TDPalette::Token::panelBorder);
    layout->addWidget(line);
    return row;
}

}  // namespace

bool confirmUnattendedTrustWithAlert(QWidget* parent) {
    QMessageBox alert(parent);
    alert.setWindowModality(Qt::WindowModal);
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QString::fromStdString(localized("Allow unattended installs from trusted sources?")));
    alert.setInformativeText(QString::fromStdString(localized(
        "Apps from these sources have no verified publisher. Only entries set to Allow unattended can install without "
        "asking. Trust each app and source carefully; you can turn this off at any time.")));
    alert.addButton(QString::fromStdString(localized("Cancel")), QMessageBox::RejectRole);
    QPushButton* allow = alert.addButton(QString::fromStdString(localized("Allow Unattended Installs")), QMessageBox::AcceptRole);
    alert.exec();
    return alert.clickedButton() == allow;
}

AppsSection::AppsSection(PreferencesStore& store, AppListEngine& engine, std::shared_ptr<UserSourceTrustStore> sourceTrust,
                         UnattendedTrustConfirmation confirm, QWidget* parent)
    : SettingsSectionWidget(store, parent), engine_(engine), sourceTrust_(std::move(sourceTrust)), confirm_(std::move(confirm)) {
    if (sourceTrust_) trustChanges_ = sourceTrust_->didChange.subscribe([this](UserSourceTrustStore::Field) { scheduleRefresh(); });
    engineChanges_ = engine_.didChange.subscribe([this](AppListEngine::Field field) {
        if (field == AppListEngine::Field::apps) scheduleRefresh();
    });
    start();
}

std::string AppsSection::structure() const {
    const Settings& s = store_.settings();
    std::string key;
    for (const auto& row : installationPanelRows(s)) key += std::to_string(int(row.row)) + (row.subtitle ? "c" : "");
    key += showsInstallDayPicker(s) ? "d|" : "-|";
    key += std::to_string(s.skippedUpdateIds.size()) + "|";
    for (const IgnoredAppEntry& entry : ignoredAppEntries(s.ignoredAppIds, s.ignoredAppMetadata, engine_.apps()))
        key += entry.id.text() + entry.name + "\n" + entry.bundleId + (entry.iconData ? "i" : "") + "\n";
    if (sourceTrust_) {
        key += sourceTrust_->allowsUnattended() ? "|on|" : "|off|";
        for (const UserTrustedSource& source : sourceTrust_->sources())
            key += source.id.text() + (source.allowsUnattended ? "+" : "-") + source.appName + "\n";
        key += sourceTrust_->errorMessage().value_or("");
    }
    return key;
}

void AppsSection::build(QVBoxLayout* layout) {
    PreferencesStore& store = store_;
    const Settings& settings = store.settings();

    // Installation.
    auto* installation = new TitledGlassPanel(localized("Installation"));
    for (const auto& row : installationPanelRows(settings)) {
        const std::string label = localized(row.label);
        const std::optional<std::string> subtitle =
            row.subtitle ? std::optional<std::string>(localized(*row.subtitle)) : std::nullopt;
        if (row.row == InstallationRow::schedule) {
            SchedulePickerRow::Binding binding;
            binding.frequency = settings.autoInstallInterval;
            binding.day = settings.autoInstallDay;
            binding.hour = settings.autoInstallHour;
            binding.minute = settings.autoInstallMinute;
            binding.setFrequency = [&store](double value) { store.setAutoInstallInterval(value); };
            binding.setDay = [&store](std::int64_t value) { store.setAutoInstallDay(value); };
            binding.setHour = [&store](std::int64_t value) { store.setAutoInstallHour(value); };
            binding.setMinute = [&store](std::int64_t value) { store.setAutoInstallMinute(value); };
            auto* picker = new SchedulePickerRow(std::move(binding), showsInstallDayPicker(settings), true, false);
            picker->setObjectName(QStringLiteral("installSchedule"));
            addRefresher([&store, picker] {
                const Settings& s = store.settings();
                picker->showValues(s.autoInstallInterval, s.autoInstallDay, s.autoInstallHour, s.autoInstallMinute);
            });
            installation->addRow(new GlassRow(label, subtitle, row.showDivider, picker));
            continue;
        }
        const auto value = [which = row.row](const Settings& s) {
            switch (which) {
                case InstallationRow::autoInstall: return s.autoInstallUpdates;
                case InstallationRow::customSchedule: return s.useCustomInstallSchedule;
                case InstallationRow::forceClose: return s.forceCloseRunningApps;
                default: return s.autoUpgradeHomebrewFormulae;
            }
        };
        auto* toggle = new GlassToggleRow(label, subtitle, row.showDivider, value(settings), [&store, which = row.row](bool on) {
            switch (which) {
                case InstallationRow::autoInstall: store.setAutoInstallUpdates(on); break;
                case InstallationRow::customSchedule: store.setUseCustomInstallSchedule(on); break;
                case InstallationRow::forceClose: store.setForceCloseRunningApps(on); break;
                default: store.setAutoUpgradeHomebrewFormulae(on); break;
            }
        });
        addRefresher([&store, toggle, value] { toggle->showValue(value(store.settings())); });
        installation->addRow(toggle);
    }
    layout->addWidget(installation);

    buildTrustedSources(layout);

    // Skipped Updates.
    auto* skipped = new TitledGlassPanel(localized("Skipped Updates"));
    auto* clear = smallButton(localized("Clear All"));
    clear->setEnabled(!settings.skippedUpdateIds.empty());
    connect(clear, &QPushButton::clicked, this, [&store] {
        store.setSkippedUpdateIds({});
        store.save();
    });
    skipped->addRow(new GlassRow(skippedUpdatesLabel(settings.skippedUpdateIds.size()),
                                 localized("Versions you chose to skip"), false, clear));
    layout->addWidget(skipped);

    // Ignored Apps.
    auto* ignored = new TitledGlassPanel(localized("Ignored Apps"));
    const auto entries = ignoredAppEntries(settings.ignoredAppIds, settings.ignoredAppMetadata, engine_.apps());
    if (entries.empty()) {
        auto* empty = new QWidget;
        auto* row = new QHBoxLayout(empty);
        row->setContentsMargins(16, 12, 16, 12);
        row->addWidget(new TokenText(localized("No applications ignored"), 13, QFont::Normal, TDPalette::Token::secondaryText));
        row->addStretch(1);
        ignored->addRow(empty);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IgnoredAppEntry& entry = entries[i];
        auto* rowHost = new QWidget;
        rowHost->setObjectName(QStringLiteral("ignoredApp"));
        rowHost->setAccessibleName(QString::fromStdString(entry.name));
        auto* outer = new QVBoxLayout(rowHost);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->setSpacing(0);
        auto* line = new QHBoxLayout;
        line->setContentsMargins(16, 10, 16, 10);
        line->setSpacing(12);
        line->addWidget(appIcon(entry.iconData, entry.installLocation));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(new TokenText(entry.name, 13, QFont::Normal, TDPalette::Token::primaryText, 0.9));
        if (!entry.bundleId.empty())
            texts->addWidget(new TokenText(entry.bundleId, 11, QFont::Normal, TDPalette::Token::secondaryText));
        line->addLayout(texts, 1);
        auto* restore = smallButton(localized("Restore"));
        restore->setAccessibleName(QString::fromStdString(localized("Restore")));
        connect(restore, &QPushButton::clicked, this, [this, id = entry.id] { restoreIgnoredApp(id); });
        line->addWidget(restore);
        outer->addLayout(line);
        if (i + 1 < entries.size()) outer->addWidget(divider());
        ignored->addRow(rowHost);
    }
    layout->addWidget(ignored);
}

void AppsSection::buildTrustedSources(QVBoxLayout* layout) {
    if (!sourceTrust_) return;
    UserSourceTrustStore& trust = *sourceTrust_;
    auto* panel = new TitledGlassPanel(localized("Trusted Sources"));

    auto* global = new GlassToggleRow(localized("Allow Unattended Installs from Trusted Sources"),
                                      localized("For apps without a verified publisher. Only sources you allow below are eligible."),
                                      true, trust.allowsUnattended(), nullptr);
    connect(global->toggle(), &QAbstractButton::toggled, this, [this, global](bool on) {
        UserSourceTrustStore& store = *sourceTrust_;
        if (!on) {
            store.save(false, store.sources());
        } else if (confirm_ && confirm_(window())) {
            store.save(true, store.sources());
        }
        // The switch shows what the store holds: off after "Cancel" or a failed save.
        global->showValue(store.allowsUnattended());
    });
    addRefresher([this, global] { global->showValue(sourceTrust_->allowsUnattended()); });
    panel->addRow(global);

    const auto sources = sortedTrustedSources(trust.sources());
    if (sources.empty()) {
        auto* empty = new QWidget;
        auto* column = new QVBoxLayout(empty);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(6);
        column->addWidget(plainLabel(localized("No trusted sources yet"), 13, QFont::Normal, TDPalette::Token::primaryText));
        column->addWidget(plainLabel(
            localized("When you review an unsigned GitHub or custom-source download, choose Add to Trusted Sources. New "
                      "sources ask for approval until you allow unattended installs."),
            12, QFont::Normal, TDPalette::Token::secondaryText, true));
        panel->addRow(empty);
    }
    for (const UserTrustedSource& source : sources) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("trustedSource"));
        row->setAccessibleName(QString::fromStdString(source.appName));
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(8);
        auto* top = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        texts->addWidget(plainLabel(source.appName, 13, QFont::DemiBold, TDPalette::Token::primaryText));
        texts->addWidget(plainLabel(source.scope.origin, 12, QFont::Normal, TDPalette::Token::primaryText, false, true));
        texts->addWidget(plainLabel(localized("Publisher unverified \u00b7 ") + source.scope.bundleIdentifier, 11,
                                    QFont::Normal, TDPalette::Token::secondaryText));
        top->addLayout(texts, 1);
        top->addSpacing(12);
        auto* remove = smallButton(localized("Remove"));
        remove->setAccessibleName(QString::fromStdString(localized("Remove trust for ") + source.appName));
        connect(remove, &QPushButton::clicked, this, [this, id = source.id] { sourceTrust_->removeSource(id); });
        top->addWidget(remove, 0, Qt::AlignTop);
        column->addLayout(top);

        auto* future = new QHBoxLayout;
        future->addWidget(plainLabel(localized("Future updates"), 12, QFont::Normal, TDPalette::Token::primaryText));
        auto* picker = makeGlassPicker({localized("Ask each time"), localized("Allow unattended")},
                                       source.allowsUnattended ? 1 : 0, [this, id = source.id](std::size_t index) {
                                           sourceTrust_->setAllowsUnattended(id, index == 1);
                                       });
        picker->setAccessibleName(QString::fromStdString(localized("Future updates for ") + source.appName));
        addRefresher([this, picker, id = source.id] {
            for (const UserTrustedSource& stored : sourceTrust_->sources())
                if (stored.id == id) showPickerSelection(picker, stored.allowsUnattended ? 1 : 0);
        });
        future->addWidget(picker);
        future->addStretch(1);
        column->addLayout(future);
        column->addWidget(plainLabel(source.scope.targetPath, 11, QFont::Normal, TDPalette::Token::secondaryText, false, true));
        panel->addRow(row);
    }

    auto* footnote = new QWidget;
    auto* footnoteLayout = new QVBoxLayout(footnote);
    footnoteLayout->setContentsMargins(16, 16, 16, 16);
    footnoteLayout->addWidget(plainLabel(
        localized("Unattended updates follow your auto-install settings and still check app identity, compatibility, and "
                  "download integrity. Removing a source stops future unattended installs; it does not uninstall the app."),
        11, QFont::Normal, TDPalette::Token::secondaryText, true));
    panel->addRow(footnote);

    if (const auto& error = trust.errorMessage()) {
        auto* errorHost = new QWidget;
        errorHost->setObjectName(QStringLiteral("trustError"));
        auto* errorLayout = new QVBoxLayout(errorHost);
        errorLayout->setContentsMargins(16, 16, 16, 16);
        errorLayout->addWidget(plainLabel(*error, 12, QFont::Normal, TDPalette::Token::danger, true));
        panel->addRow(errorHost);
    }
    layout->addWidget(panel);
}

void AppsSection::restoreIgnoredApp(const Uuid& id) {
    restoreIgnoredAppAndCheck(store_, engine_, id);
}

}  // namespace tandrel
