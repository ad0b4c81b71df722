#include "ui/homebrew/HomebrewPackagesWidget.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/homebrew/BrewInfoWidget.h"

namespace tandrel {

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }
QLabel* centred(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}
}  // namespace

HomebrewPackagesWidget::HomebrewPackagesWidget(HomebrewPackagesViewModel& packages, AppWorkspace* workspace,
                                               QWidget* parent)
    : QWidget(parent), packages_(packages), workspace_(workspace) {
    setObjectName(QStringLiteral("homebrewPackages"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* column = new QWidget;
    column->setFixedWidth(340);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(12, 12, 12, 0);
    tabs_ = new QTabBar;
    tabs_->addTab({});
    tabs_->addTab({});
    connect(tabs_, &QTabBar::currentChanged, this, [this](int) {
        selected_.clear();
        packages_.clearPackageInfo();
        syncList();
    });
    search_ = new QLineEdit;
    search_->setPlaceholderText(qs(localized("Search packages…")));
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this] { syncList(); });
    state_ = new QLabel;
    state_->setForegroundRole(QPalette::PlaceholderText);
    list_ = new QListWidget;
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        const auto items = list_->selectedItems();
        if (items.isEmpty()) return;
        const std::string name = items.front()->text().toStdString();
        if (name == selected_) return;
        selected_ = name;
        packages_.loadPackageInfo(name, kind());
    });
    layout->addWidget(tabs_);
    layout->addWidget(search_);
    layout->addWidget(state_);
    layout->addWidget(list_, 1);
    row->addWidget(column);
    detail_ = new QScrollArea;
    detail_->setWidgetResizable(true);
    row->addWidget(detail_, 1);
    changed_ = packages_.didChange.subscribe([this](HomebrewPackagesViewModel::Field field) {
        using F = HomebrewPackagesViewModel::Field;
        if (field == F::formulae || field == F::casks || field == F::isLoading || field == F::errorMessage) syncList();
        else syncDetail();
    });
    syncList();
    syncDetail();
}

HomebrewPackagesWidget::~HomebrewPackagesWidget() { changed_.reset(); }

void HomebrewPackagesWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    packages_.loadPackages(false);
}

void HomebrewPackagesWidget::syncList() {
    tabs_->setTabText(0, qs(localized("Formulae (")) + QString::number(packages_.formulae().size()) + ")");
    tabs_->setTabText(1, qs(localized("Casks (")) + QString::number(packages_.casks().size()) + ")");
    const std::string text = search_->text().toStdString();
    const auto names = kind() == "formula" ? packages_.filteredFormulae(text) : packages_.filteredCasks(text);
    if (packages_.isLoading())
        state_->setText(qs(localized("Loading Homebrew packages…")));
    else if (packages_.errorMessage())
        state_->setText(qs(*packages_.errorMessage()));
    else
        state_->setText(names.empty() ? qs(localized("No packages")) : QString());
    state_->setVisible(!state_->text().isEmpty());
    const QSignalBlocker blocker(list_);
    list_->clear();
    for (const auto& name : names) {
        auto* item = new QListWidgetItem(symbolIcon(kind() == "formula" ? "testtube.2" : "shippingbox.fill"), qs(name));
        list_->addItem(item);
        if (name == selected_) item->setSelected(true);
    }
}

void HomebrewPackagesWidget::syncDetail() {
    QWidget* content = nullptr;
    if (selected_.empty())
        content = centred(qs(localized("Select a package to see its details")));
    else if (packages_.isLoadingInfo())
        content = centred(qs(localized("Fetching package info…")));
    else if (packages_.packageInfo())
        content = new BrewInfoWidget(selected_, kind(), *packages_.packageInfo(), workspace_);
    else if (packages_.infoError())
        content = centred(qs(localized("Package details unavailable")) + "\n" + qs(*packages_.infoError()));
    else
        content = centred({});
    delete detail_->takeWidget();
    detail_->setWidget(content);
}

}  // namespace tandrel
