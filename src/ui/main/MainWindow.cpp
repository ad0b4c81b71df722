#include "ui/main/MainWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/WindowRouting.h"
#include "app/detail/UpdateEngineDetailAdapter.h"
#include "engine/UpdateEngine.h"
#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDResponsiveDetailHeader.h"
#include "ui/detail/AppUpgradeDetailPane.h"

namespace tandrel {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// A panel filled with a palette token, resolved at every paint.
class TokenPanel final : public QWidget {
public:
    TokenPanel(TDPalette::Token fill, std::optional<TDPalette::Token> border = std::nullopt, QWidget* parent = nullptr)
        : QWidget(parent), fill_(fill), border_(border) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), TDPalette::color(fill_));
        if (border_) {
            painter.setPen(TDPalette::color(*border_));
            painter.drawLine(rect().topRight(), rect().bottomRight());
        }
    }

private:
    TDPalette::Token fill_;
    std::optional<TDPalette::Token> border_;
};

// A label whose text colour is a palette token, resolved again at every paint.
class TokenLabel final : public QLabel {
public:
    TokenLabel(const QString& content, TDPalette::Token colour) : QLabel(content), colour_(colour) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QPalette palette = this->palette();
        const QColor wanted = TDPalette::color(colour_);
        if (palette.color(QPalette::WindowText) != wanted) {
            palette.setColor(QPalette::WindowText, wanted);
            setPalette(palette);
        }
        QLabel::paintEvent(event);
    }

private:
    TDPalette::Token colour_;
};

QLabel* styledLabel(const QString& content, double pointSize, QFont::Weight weight, TDPalette::Token colour) {
    auto* label = new TokenLabel(content, colour);
    QFont font = label->font();
    font.setPointSizeF(pointSize * currentTextScale());
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

}  // namespace

MainWindow::MainWindow(UpdateEngine& engine, PreferencesStore& preferences, Actions actions, QWidget* parent)
    : QMainWindow(parent), engine_(engine), preferences_(preferences), actions_(std::move(actions)) {
    setObjectName(QString::fromUtf8(WindowRouting::mainWindowIdentifier.data(),
                                     int(WindowRouting::mainWindowIdentifier.size())));
    setWindowTitle(QStringLiteral("Tandrel"));
    resize(1320, 820);
    setMinimumSize(1100, 680);

    // Toolbar: refresh, search, status.
    auto* toolbar = addToolBar(QStringLiteral("Main"));
    toolbar->setObjectName(QStringLiteral("mainToolbar"));
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(18, 18));
    auto* refreshButton = new QToolButton;
    refreshButton->setObjectName(QStringLiteral("toolbar.refresh"));
    refreshButton->setIcon(symbolIcon("arrow.triangle.2.circlepath"));
    refreshButton->setText(text(localized("Refresh")));
    refreshButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(refreshButton, &QToolButton::clicked, this, [this] {
        if (actions_.refresh) actions_.refresh();
    });
    toolbar->addWidget(refreshButton);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("toolbar.status"));
    toolbar->addWidget(status_);
    auto* gap = new QWidget;
    gap->setFixedWidth(12);
    toolbar->addWidget(gap);
    auto* search = new QLineEdit;
    search->setObjectName(QStringLiteral("toolbar.search"));
    search->setPlaceholderText(text(localized("Search")));
    search->setFixedWidth(240);
    search->setClearButtonEnabled(true);
    toolbar->addWidget(search);

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QStringLiteral("mainSplitter"));
    splitter->setHandleWidth(1);
    splitter->setChildrenCollapsible(false);

    // Sidebar.
    auto* sidebar = new TokenPanel(TDPalette::Token::sidebarBackground, TDPalette::Token::panelBorder);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(200);
    sidebar->setMaximumWidth(300);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(10, 14, 10, 10);
    sidebarLayout->setSpacing(2);
    sidebarLayout->addWidget(styledLabel(text(localized("Library")), 11, QFont::DemiBold, TDPalette::Token::secondaryText));
    sidebarLayout->addSpacing(4);
    for (const auto& entry : MainWindowShellModel::sidebar({}, {})) {
        const auto filter = entry.filter;
        auto* row = new AppSidebarRow(entry.icon, entry.title, entry.count, filter == filter_,
                                      [this, filter] { selectFilter(filter); });
        row->setObjectName(QStringLiteral("sidebar.row.%1").arg(int(filter)));
        sidebarRows_.push_back(row);
        sidebarLayout->addWidget(row);
    }
    sidebarLayout->addStretch(1);
    auto* settingsRow = new AppSidebarRow("gearshape", localized("Settings\u2026"), std::nullopt, false, [this] {
        if (actions_.openSettings) actions_.openSettings();
    });
    settingsRow->setObjectName(QStringLiteral("sidebar.settings"));
    sidebarLayout->addWidget(settingsRow);
    splitter->addWidget(sidebar);

    // List column.
    auto* listColumn = new TokenPanel(TDPalette::Token::windowBackground, TDPalette::Token::panelBorder);
    listColumn->setObjectName(QStringLiteral("listColumn"));
    listColumn->setMinimumWidth(380);
    auto* listLayout = new QVBoxLayout(listColumn);
    listLayout->setContentsMargins(16, 14, 16, 12);
    listLayout->setSpacing(10);
    listTitle_ = styledLabel({}, 17, QFont::Bold, TDPalette::Token::primaryText);
    listTitle_->setObjectName(QStringLiteral("list.title"));
    listLayout->addWidget(listTitle_);
    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("list"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"
                                        "QListWidget::item { padding: 4px 8px; border-radius: 6px; }"));
    list_->setSpacing(2);
    list_->setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { showDetail(row); });
    listLayout->addWidget(list_, 1);
    splitter->addWidget(listColumn);

    // Detail area: the pane of the selected application.
    detailEngine_ = std::make_unique<UpdateEngineDetailAdapter>(engine_);
    detailPane_ = new AppUpgradeDetailPane(*detailEngine_, preferences_);
    auto* detail = detailPane_;
    splitter->addWidget(detail);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setStretchFactor(2, 1);
    splitter->setSizes({230, 560, 530});
    setCentralWidget(splitter);

    engineChanges_ = engine_.didChange.subscribe([this](std::string_view field) {
        if (field == "apps" || field == "isScanning" || field == "isCheckingUpdates" || field == "refreshPhase") refresh();
    });
    settingsChanges_ = preferences_.didChange.subscribe([this](std::string_view field) {
        if (field == "ignoredAppIds" || field == "appearanceMode") refresh();
    });
    refresh();
}

MainWindow::~MainWindow() = default;

void MainWindow::selectFilter(MainWindowShellModel::Filter filter) {
    filter_ = filter;
    refresh();
}

void MainWindow::setListContent(QWidget* content, std::function<void(const Uuid&)> select) {
    auto* splitter = findChild<QSplitter*>(QStringLiteral("mainSplitter"));
    if (!splitter || !content || !list_) return;
    QWidget* oldList = splitter->widget(1);
    splitter->replaceWidget(1, content);
    delete oldList;
    list_ = nullptr;
    listTitle_ = nullptr;
    selectInList_ = std::move(select);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({230, 1090});
}

void MainWindow::refresh() {
    const auto& ignored = preferences_.settings().ignoredAppIds;
    const auto entries = MainWindowShellModel::sidebar(engine_.apps(), ignored);
    for (std::size_t i = 0; i < entries.size() && i < sidebarRows_.size(); ++i) {
        sidebarRows_[i]->setCount(entries[i].count);
        sidebarRows_[i]->setActive(entries[i].filter == filter_);
        if (entries[i].filter == filter_ && listTitle_) listTitle_->setText(text(entries[i].title));
    }
    if (const auto& phase = engine_.refreshPhase()) {
        status_->setText(text(UpdateEngine::statusText(*phase)));
    } else if (engine_.isCheckingUpdates()) {
        status_->setText(text(UpdateEngine::statusText(UpdateEngine::RefreshPhase::checking)));
    } else {
        status_->setText(text(localized("%lld applications")).replace(QStringLiteral("%lld"),
                                                                     QString::number(engine_.apps().size())));
    }
    if (!list_) return;  // the application list draws the rows
    rows_ = MainWindowShellModel::rows(engine_.apps(), filter_, ignored);
    const int current = list_->currentRow();
    list_->clear();
    for (const auto& row : rows_) {
        auto* item = new QListWidgetItem(text(row.name + "\n" + row.detail + "  \u00B7  " + row.status));
        item->setSizeHint(QSize(0, 46));
        list_->addItem(item);
    }
    if (rows_.empty()) {
        auto* item = new QListWidgetItem(text(engine_.isScanning() ? localized("Scanning\u2026")
                                                                  : localized("Nothing to show here.")));
        item->setFlags(Qt::NoItemFlags);
        list_->addItem(item);
    } else if (current >= 0 && current < int(rows_.size())) {
        list_->setCurrentRow(current);
    }
}

void MainWindow::showDetail(int row) {
    if (!list_ || row < 0 || row >= int(rows_.size())) return;
    const Uuid& id = rows_[std::size_t(row)].id;
    for (const AppWithUpdate& app : engine_.apps()) {
        if (app.id() == id) return detailPane_->setApp(app);
    }
}

void MainWindow::selectApp(const Uuid& id) {
    if (!list_) {
        if (selectInList_) selectInList_(id);
        return;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id == id) return list_->setCurrentRow(int(i));
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    Q_EMIT shown();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the window leaves the program running in the tray.
    hide();
    event->ignore();
}

}  // namespace tandrel
