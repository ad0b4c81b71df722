#include "ui/detail/AppUpgradeDetailPane.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "model/VersionBranchSelection.h"
#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDResponsiveDetailHeader.h"
#include "ui/detail/ArchitectureMigrationSheetDialog.h"
#include "ui/detail/DetailWidgets.h"
#include "ui/list/HomebrewAdoptionChoiceDialog.h"

namespace tandrel {

// ---- QtDetailWorkspace ----

void QtDetailWorkspace::open(const std::filesystem::path& bundle) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(bundle.string())));
}

void QtDetailWorkspace::reveal(const std::filesystem::path& item) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(item.parent_path().string())));
}

void QtDetailWorkspace::copyText(const std::string& text) { QGuiApplication::clipboard()->setText(qtext(text)); }

namespace {

QString L(std::string_view english) { return qtext(localized(english)); }

// A panel filled with the pane's background token.
class PanelBackground final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), TDPalette::color(TDPalette::Token::panelBackground));
    }
};

// A one-point line in the panel border colour.
class Divider final : public QWidget {
public:
    Divider() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), TDPalette::color(TDPalette::Token::panelBorder));
    }
};

// Lays its items out on one line when they fit, else on two: the first group on the first line,
// the second group (with its trailing part pushed right) on the second.
class FirstFitRow final : public QWidget {
public:
    FirstFitRow(int spacing, int lineSpacing) : spacing_(spacing), lineSpacing_(lineSpacing) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    void addLeading(QWidget* widget) { add(widget, leading_); }
    void addSecond(QWidget* widget) { add(widget, second_); }
    void addTrailing(QWidget* widget) { add(widget, trailing_); }
    bool isOneLine() const { return oneLine_; }

    bool fits(int width) const { return oneLineWidth() <= width; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        if (fits(width)) return std::max({lineHeight(leading_), lineHeight(second_), lineHeight(trailing_), minimumLine_});
        const int secondLine = std::max(lineHeight(second_), lineHeight(trailing_));
        return flow(leading_, width, nullptr) + (secondLine > 0 ? lineSpacing_ + secondLine : 0);
    }
    QSize sizeHint() const override { return {oneLineWidth(), heightForWidth(oneLineWidth())}; }
    QSize minimumSizeHint() const override { return {0, heightForWidth(0)}; }
    void setMinimumLineHeight(int height) { minimumLine_ = height; }

protected:
    void resizeEvent(QResizeEvent*) override { arrange(); }

private:
    void add(QWidget* widget, std::vector<QWidget*>& group) {
        widget->setParent(this);
        group.push_back(widget);
    }
    static int groupWidth(const std::vector<QWidget*>& group, int spacing) {
        int width = 0;
        for (QWidget* item : group) width += item->sizeHint().width();
        if (!group.empty()) width += spacing * int(group.size() - 1);
        return width;
    }
    static int lineHeight(const std::vector<QWidget*>& group) {
        int height = 0;
        for (QWidget* item : group) height = std::max(height, item->sizeHint().height());
        return height;
    }
    int oneLineWidth() const {
        int width = groupWidth(leading_, spacing_);
        const int second = groupWidth(second_, spacing_);
        const int trailing = groupWidth(trailing_, spacing_);
        if (second > 0) width += spacing_ + second;
        if (trailing > 0) width += spacing_ + 8 + trailing;
        return width;
    }
    void place(const std::vector<QWidget*>& group, int x, int y, int height) {
        for (QWidget* item : group) {
            const QSize hint = item->sizeHint();
            item->setGeometry(x, y + (height - hint.height()) / 2, hint.width(), hint.height());
            x += hint.width() + spacing_;
        }
    }
    // The first group on as many lines as the width needs (a fact never wraps inside itself);
    // places the items when `owner` is given. Returns the height used.
    int flow(const std::vector<QWidget*>& group, int width, const FirstFitRow* owner) const {
        int x = 0;
        int y = 0;
        int line = 0;
        for (QWidget* item : group) {
            const QSize hint = item->sizeHint();
            if (x > 0 && x + hint.width() > width) {
                y += line + lineSpacing_;
                x = 0;
                line = 0;
            }
            if (owner) item->setGeometry(x, y, hint.width(), hint.height());
            x += hint.width() + spacing_;
            line = std::max(line, hint.height());
        }
        return y + line;
    }
    void arrange() {
        oneLine_ = fits(width());
        const int trailingWidth = groupWidth(trailing_, spacing_);
        if (oneLine_) {
            const int height = this->height();
            place(leading_, 0, 0, height);
            place(second_, groupWidth(leading_, spacing_) + spacing_, 0, height);
            place(trailing_, width() - trailingWidth, 0, height);
            return;
        }
        const int first = flow(leading_, width(), this);
        const int secondHeight = std::max(lineHeight(second_), lineHeight(trailing_));
        place(second_, 0, first + lineSpacing_, secondHeight);
        place(trailing_, std::max(0, width() - trailingWidth), first + lineSpacing_, secondHeight);
    }

    int spacing_;
    int lineSpacing_;
    int minimumLine_ = 0;
    bool oneLine_ = true;
    std::vector<QWidget*> leading_;
    std::vector<QWidget*> second_;
    std::vector<QWidget*> trailing_;
};

// A small frame shown as a popup under a widget.
QFrame* popover(QWidget* anchor, int width) {
    auto* frame = new QFrame(anchor, Qt::Popup);
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFixedWidth(width);
    return frame;
}

void showPopover(QFrame* frame, QWidget* anchor) {
    frame->adjustSize();
    frame->move(anchor->mapToGlobal(QPoint(0, anchor->height() + 4)));
    frame->show();
}

// The status strip of the current update operation.
class ProgressStripWidget final : public QWidget {
public:
    ProgressStripWidget(const DetailOperation& operation, const AppWithUpdate& app, MetadataUpdateProgress& model)
        : operation_(operation), app_(app), model_(model) {
        setObjectName(QStringLiteral("detail.progress"));
        const ProgressStripContent content = MetadataUpdateProgress::content(operation);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 0, 0, 0);
        layout->setSpacing(8);
        using Group = ProgressStripContent::Group;
        if (content.group == Group::progress) {
            auto* bar = new QProgressBar;
            bar->setObjectName(QStringLiteral("progress.bar"));
            bar->setRange(0, 1000);
            bar->setValue(int(std::clamp(content.progress, 0.0, 1.0) * 1000));
            bar->setTextVisible(false);
            bar->setFixedSize(80, 6);
            layout->addWidget(bar);
            auto* percent = new DetailTextLabel(qtext(content.percentText), DetailColor::secondary, detailFont(10));
            percent->setObjectName(QStringLiteral("progress.percent"));
            percent->setMinimumWidth(28);
            percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            layout->addWidget(percent);
            if (content.sizeText) {
                auto* size = new DetailTextLabel(qtext(*content.sizeText), DetailColor::secondary, detailFont(9));
                size->setOpacity(0.7);
                size->setObjectName(QStringLiteral("progress.size"));
                layout->addWidget(size);
            }
        } else if (content.group == Group::queued) {
            auto* queued = new DetailTextLabel(qtext(content.label.text), DetailColor::secondary, detailFont(10));
            queued->setObjectName(QStringLiteral("progress.label"));
            layout->addWidget(queued);
        } else {
            auto* label = new DetailSymbolLabel(content.label, 10, 10);
            label->setObjectName(QStringLiteral("progress.label"));
            if (content.labelOpensPopover) {
                label->setCursor(Qt::PointingHandCursor);
                connect(label, &DetailSymbolLabel::clicked, this, [this, label, content] {
                    if (content.group == Group::failure) {
                        showErrorDetails(label, content);
                    } else {
                        showLog(label);
                    }
                });
            }
            layout->addWidget(label);
        }
        if (content.showsRetry) {
            auto* retry = new DetailIconButton("arrow.clockwise", DetailColor::secondary, 12, 18);
            retry->setObjectName(QStringLiteral("progress.retry"));
            retry->setToolTip(L("Retry Update"));
            connect(retry, &QAbstractButton::clicked, this, [this] { model_.retry(app_); });
            layout->addWidget(retry);
        }
        if (content.showsDismiss) {
            auto* dismiss = new DetailIconButton("xmark", DetailColor::secondary, 12, 18);
            dismiss->setObjectName(QStringLiteral("progress.dismiss"));
            dismiss->setToolTip(L("Dismiss"));
            connect(dismiss, &QAbstractButton::clicked, this, [this] { model_.dismiss(operation_); });
            layout->addWidget(dismiss);
        }
        if (content.showsCancel) {
            auto* cancel = new DetailIconButton("xmark.circle.fill", DetailColor::secondary, 14, 20);
            cancel->setObjectName(QStringLiteral("progress.cancel"));
            cancel->setToolTip(L("Cancel Update"));
            connect(cancel, &QAbstractButton::clicked, this, [this] { model_.cancel(operation_); });
            layout->addWidget(cancel);
        }
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

private:
    void showErrorDetails(QWidget* anchor, const ProgressStripContent& content) {
        QFrame* frame = popover(anchor, 300);
        frame->setObjectName(QStringLiteral("progress.errorDetails"));
        auto* layout = new QVBoxLayout(frame);
        layout->setSpacing(12);
        layout->addWidget(new DetailSymbolLabel({content.errorTitle, "exclamationmark.triangle.fill", DetailColor::red},
                                                13, 13, QFont::DemiBold));
        if (content.errorMessage) {
            auto* message = new DetailTextLabel(qtext(*content.errorMessage), DetailColor::secondary, detailFont(13));
            message->setTextFormat(Qt::PlainText);
            message->setWordWrap(true);
            layout->addWidget(message);
            if (content.recoverySuggestion) {
                auto* suggestion =
                    new DetailTextLabel(qtext(*content.recoverySuggestion), DetailColor::secondary, detailFont(11));
                suggestion->setTextFormat(Qt::PlainText);
                suggestion->setWordWrap(true);
                layout->addWidget(suggestion);
            }
        }
        auto* buttons = new QHBoxLayout;
        auto* copy = new QPushButton(L("Copy Error"));
        copy->setObjectName(QStringLiteral("progress.copyError"));
        connect(copy, &QPushButton::clicked, frame, [this] { model_.copyError(operation_); });
        auto* close = new QPushButton(L("Close"));
        close->setDefault(true);
        connect(close, &QPushButton::clicked, frame, &QWidget::close);
        buttons->addWidget(copy);
        buttons->addStretch(1);
        buttons->addWidget(close);
        layout->addLayout(buttons);
        showPopover(frame, anchor);
    }

    void showLog(QWidget* anchor) {
        QFrame* frame = popover(anchor, 400);
        frame->setObjectName(QStringLiteral("progress.log"));
        frame->setFixedHeight(300);
        auto* outer = new QVBoxLayout(frame);
        auto* scroll = new QScrollArea;
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setSpacing(12);
        layout->addWidget(new DetailTextLabel(L("Update Log"), DetailColor::primary, detailFont(13, QFont::DemiBold)));
        for (const auto& entry : operation_.logMessages) {
            auto* line = new QLabel(qtext(entry.message));
            line->setTextFormat(Qt::PlainText);
            line->setWordWrap(true);
            line->setFont(detailFont(10));
            if (entry.level == LogLevel::error) line->setStyleSheet(QStringLiteral("color: red;"));
            layout->addWidget(line);
        }
        auto* buttons = new QHBoxLayout;
        auto* copy = new QPushButton(L("Copy Log"));
        copy->setObjectName(QStringLiteral("progress.copyLog"));
        connect(copy, &QPushButton::clicked, frame, [this] { model_.copyLog(operation_); });
        auto* close = new QPushButton(L("Close"));
        connect(close, &QPushButton::clicked, frame, &QWidget::close);
        buttons->addWidget(copy);
        buttons->addStretch(1);
        buttons->addWidget(close);
        layout->addLayout(buttons);
        layout->addStretch(1);
        scroll->setWidget(content);
        outer->addWidget(scroll);
        showPopover(frame, anchor);
    }

    DetailOperation operation_;
    AppWithUpdate app_;
    MetadataUpdateProgress& model_;
};

// The tinted licence-coverage card with its minimise button.
class LicenseCardWidget final : public QWidget {
public:
    LicenseCardWidget(const UpdateLicenseReview& review, std::function<void()> minimise) {
        setObjectName(QStringLiteral("detail.licenseCard"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(14, 14, 14, 14);
        layout->setSpacing(8);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(12);
        auto* title = new DetailSymbolLabel({localized("Check license before updating"), "exclamationmark.triangle.fill",
                                             DetailColor::amber},
                                            13, 13, QFont::DemiBold);
        title->setObjectName(QStringLiteral("license.title"));
        titleRow->addWidget(title);
        titleRow->addStretch(1);
        auto* close = new DetailIconButton("xmark", DetailColor::secondary, 10, 24);
        close->setObjectName(QStringLiteral("license.minimize"));
        close->setToolTip(L("Minimize license warning"));
        close->setAccessibleName(L("Minimize license warning"));
        close->setAccessibleDescription(L("Keeps a warning icon in the app details row"));
        connect(close, &QAbstractButton::clicked, this, [minimise = std::move(minimise)] { minimise(); });
        titleRow->addWidget(close);
        layout->addLayout(titleRow);
        auto* reason = new DetailTextLabel(qtext(DetailFacts::licenseReviewMessage(review.reason)), DetailColor::primary,
                                           detailFont(12, QFont::Normal, false));
        reason->setObjectName(QStringLiteral("license.reason"));
        reason->setWordWrap(true);
        reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(reason);
        auto* notice = new DetailTextLabel(
            L("This update is excluded from automatic and bulk installs. Review it individually."),
            DetailColor::secondary, detailFont(10, QFont::Normal, false));
        notice->setObjectName(QStringLiteral("license.notice"));
        notice->setWordWrap(true);
        layout->addWidget(notice);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor amber = detailColor(DetailColor::amber);
        QColor fill = amber;
        fill.setAlphaF(0.06f);
        QColor stroke = amber;
        stroke.setAlphaF(0.16f);
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setBrush(fill);
        painter.setPen(QPen(stroke, 1));
        painter.drawRoundedRect(area, 10, 10);
    }
};

// The version line: in one row when it fits, else stacked.
QWidget* versionLineWidget(const DetailVersionLine& line) {
    auto* container = new QWidget;
    container->setObjectName(QStringLiteral("detail.versionLine"));
    auto* layout = new QHBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* installed = new DetailTextLabel(qtext(line.installedVersion), DetailColor::secondary, detailFont(13));
    installed->setObjectName(QStringLiteral("detail.installedVersion"));
    layout->addWidget(installed);
    if (line.latestVersion) {
        auto* arrow = new QLabel;
        arrow->setPixmap(tintedSymbol("arrow.right", int(11 * currentTextScale() * 1.3), detailColor(DetailColor::amber)));
        layout->addWidget(arrow);
        auto* latest = new DetailTextLabel(qtext(*line.latestVersion), DetailColor::amber, detailFont(13, QFont::DemiBold));
        latest->setObjectName(QStringLiteral("detail.latestVersion"));
        layout->addWidget(latest);
        if (line.stabilityPill) {
            auto* pill = new DetailPill(qtext(*line.stabilityPill));
            pill->setObjectName(QStringLiteral("detail.stabilityPill"));
            layout->addWidget(pill);
        }
    }
    layout->addStretch(1);
    return container;
}

// Fades a widget in over 0.18 s (ease in and out).
void fadeIn(QWidget* widget) {
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0);
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(180);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

// ---- the status row ----

class DetailStatusRowWidget final : public QWidget {
public:
    DetailStatusRowWidget(const DetailStatusRow& row, AppUpgradeDetailView& model) {
        setObjectName(QStringLiteral("detail.statusRow"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        row_ = new FirstFitRow(16, 8);
        row_->setMinimumLineHeight(28);
        const auto fact = [](const DetailFact& value, const char* name) {
            auto* label = new DetailSymbolLabel(value.label, 11, 10);
            label->setObjectName(QString::fromLatin1(name));
            label->setToolTip(qtext(value.help));
            return label;
        };
        row_->addLeading(fact(row.source, "fact.source"));
        row_->addLeading(fact(row.architecture, "fact.architecture"));
        row_->addLeading(fact(row.freshness, "fact.freshness"));
        if (row.website) {
            auto* link = new DetailSymbolLabel({localized("Website"), "globe", DetailColor::accent}, 11, 10);
            link->setObjectName(QStringLiteral("fact.website"));
            link->setToolTip(qtext(row.website->help));
            link->setCursor(Qt::PointingHandCursor);
            connect(link, &DetailSymbolLabel::clicked, link, [&model] { model.openWebsite(); });
            row_->addSecond(link);
        }
        if (row.showsProgress) {
            if (const auto operation = model.activeOperation())
                row_->addTrailing(new ProgressStripWidget(*operation, model.displayedApp(), model.progress()));
        }
        if (row.showsLicenseWarningButton) {
            auto* button = new DetailIconButton("exclamationmark.triangle.fill", DetailColor::amber, 12, 28);
            button->setBackgroundOpacity(0.10);
            button->setObjectName(QStringLiteral("detail.showLicenseWarning"));
            button->setToolTip(L("Show license warning"));
            button->setAccessibleName(L("Show license warning"));
            button->setAccessibleDescription(L("Expands the licensing details for this update"));
            connect(button, &QAbstractButton::clicked, button, [&model] { model.setLicenseWarningCollapsed(false); });
            row_->addTrailing(button);
        }
        layout->addWidget(row_);
    }

private:
    FirstFitRow* row_;
};

// ---- the pane ----

AppUpgradeDetailPane::AppUpgradeDetailPane(AppDetailEngine& engine, PreferencesStore& preferences, QWidget* parent,
                                           AppWorkspace* workspace, std::function<void(const Url&)> openURL,
                                           DetailDateFormatting dateFormatting)
    : QWidget(parent) {
    setObjectName(QStringLiteral("detail.pane"));
    if (!workspace) {
        ownWorkspace_ = std::make_unique<QtDetailWorkspace>();
        workspace = ownWorkspace_.get();
    }
    if (!openURL) {
        openURL = [](const Url& url) { QDesktopServices::openUrl(QUrl(qtext(url.absoluteString()))); };
    }
    model_ = std::make_unique<AppUpgradeDetailView>(
        AppUpgradeDetailView::Services{engine, preferences, *workspace, std::move(openURL), std::move(dateFormatting)});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* background = new PanelBackground;
    auto* backgroundLayout = new QVBoxLayout(background);
    backgroundLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(background);

    placeholder_ = new DetailTextLabel(L("Select an application to see its update."), DetailColor::secondary,
                                       detailFont(13));
    placeholder_->setObjectName(QStringLiteral("detail.placeholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    backgroundLayout->addWidget(placeholder_);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("detail.scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { width: 8px; background: transparent; }"
        "QScrollBar::handle:vertical { background: rgba(128,128,128,110); border-radius: 4px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
    column_ = new QWidget;
    column_->setAutoFillBackground(false);
    auto* columnLayout = new QVBoxLayout(column_);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    top_ = new QWidget;
    new QVBoxLayout(top_);
    top_->layout()->setContentsMargins(0, 0, 0, 0);
    top_->layout()->setSpacing(0);
    pickerSlot_ = new QWidget;
    pickerSlot_->setObjectName(QStringLiteral("detail.versionBranchSlot"));
    new QVBoxLayout(pickerSlot_);
    pickerSlot_->layout()->setContentsMargins(20, 0, 20, 16);
    editionsSlot_ = new QWidget;
    editionsSlot_->setObjectName(QStringLiteral("detail.editionsSlot"));
    new QVBoxLayout(editionsSlot_);
    editionsSlot_->layout()->setContentsMargins(20, 0, 20, 16);
    notes_ = new QWidget;
    new QVBoxLayout(notes_);
    notes_->layout()->setContentsMargins(0, 0, 0, 0);
    notes_->layout()->setSpacing(0);
    whatsNewSlot_ = new QWidget;
    whatsNewSlot_->setObjectName(QStringLiteral("detail.whatsNewSlot"));
    new QVBoxLayout(whatsNewSlot_);
    whatsNewSlot_->layout()->setContentsMargins(20, 20, 20, 20);
    auto* dividerRow = new QWidget;
    auto* dividerLayout = new QVBoxLayout(dividerRow);
    dividerLayout->setContentsMargins(20, 0, 20, 0);
    dividerLayout->addWidget(new Divider);
    columnLayout->addWidget(top_);
    columnLayout->addWidget(pickerSlot_);
    columnLayout->addWidget(editionsSlot_);
    columnLayout->addWidget(notes_);
    columnLayout->addWidget(dividerRow);
    columnLayout->addWidget(whatsNewSlot_);
    columnLayout->addStretch(1);
    scroll_->setWidget(column_);
    backgroundLayout->addWidget(scroll_);
    scroll_->hide();

    modelChanges_ = model_->changed.subscribe([this] { scheduleRefresh(); });
}

AppUpgradeDetailPane::~AppUpgradeDetailPane() { modelChanges_.reset(); }

void AppUpgradeDetailPane::setApp(const AppWithUpdate& app) { model_->setApp(app); }

void AppUpgradeDetailPane::clearApp() { model_->clearApp(); }

void AppUpgradeDetailPane::setWhatsNewFactory(WhatsNewFactory factory) {
    whatsNewFactory_ = std::move(factory);
    slotsFor_.reset();
    scheduleRefresh();
}

void AppUpgradeDetailPane::setVersionBranchPickerFactory(VersionBranchPickerFactory factory) {
    pickerFactory_ = std::move(factory);
    slotsFor_.reset();
    scheduleRefresh();
}

void AppUpgradeDetailPane::setEditionsNoteFactory(EditionsNoteFactory factory) {
    editionsFactory_ = std::move(factory);
    slotsFor_.reset();
    scheduleRefresh();
}

void AppUpgradeDetailPane::refreshNow() {
    refreshPending_ = false;
    rebuild();
}

void AppUpgradeDetailPane::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        if (!refreshPending_) return;
        refreshPending_ = false;
        rebuild();
    });
}

namespace {

void clearLayout(QWidget* container) {
    QLayout* layout = container->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QWidget* padded(QWidget* content, int left, int top, int right, int bottom) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(content);
    return box;
}

DetailTextLabel* noteLabel(const QString& text, double points) {
    auto* label = new DetailTextLabel(text, DetailColor::secondary, detailFont(points, QFont::Normal, false));
    label->setWordWrap(true);
    return label;
}

}  // namespace

void AppUpgradeDetailPane::rebuild() {
    if (!model_->hasApp()) {
        scroll_->hide();
        placeholder_->show();
        slotsFor_.reset();
        shownCollapsed_.reset();
        clearLayout(top_);
        clearLayout(notes_);
        clearLayout(pickerSlot_);
        clearLayout(editionsSlot_);
        clearLayout(whatsNewSlot_);
        return;
    }
    placeholder_->hide();
    scroll_->show();
    const AppWithUpdate row = model_->displayedApp();

    clearLayout(top_);
    top_->layout()->addWidget(padded(buildHeader(row), 20, 20, 20, 0));
    auto* statusRow = new DetailStatusRowWidget(model_->statusRow(), *model_);
    top_->layout()->addWidget(padded(statusRow, 20, 16, 20, 16));

    clearLayout(notes_);
    notes_->layout()->addWidget(buildNotes(row));

    const bool applicationChanged = slotsFor_ != row.id();
    // A change of the licence card's state animates what appears (the card or the row's button).
    const bool collapsed = model_->isLicenseWarningCollapsed();
    if (!applicationChanged && shownCollapsed_ && *shownCollapsed_ != collapsed && !reduceMotion_) {
        const char* appearing = collapsed ? "detail.showLicenseWarning" : "detail.licenseCard";
        if (auto* widget = findChild<QWidget*>(QString::fromLatin1(appearing))) fadeIn(widget);
    }
    shownCollapsed_ = collapsed;
    rebuildSlots(row, applicationChanged);
    presentDialogs();
}

void AppUpgradeDetailPane::rebuildSlots(const AppWithUpdate& row, bool applicationChanged) {
    const DetailContentSections sections = model_->contentSections();
    if (applicationChanged) {
        slotsFor_ = row.id();
        clearLayout(pickerSlot_);
        clearLayout(editionsSlot_);
        clearLayout(whatsNewSlot_);
        if (pickerFactory_) {
            if (QWidget* picker = pickerFactory_(row)) pickerSlot_->layout()->addWidget(picker);
        }
        if (editionsFactory_ && row.newerInstalledEdition) {
            if (QWidget* note = editionsFactory_(row, *row.newerInstalledEdition)) editionsSlot_->layout()->addWidget(note);
        }
        QWidget* whatsNew = whatsNewFactory_ ? whatsNewFactory_(model_->presentation()) : nullptr;
        if (!whatsNew) {
            // Until the What's New section is provided: its title and the notes as plain text.
            whatsNew = new QWidget;
            whatsNew->setObjectName(QStringLiteral("detail.whatsNewPlaceholder"));
            auto* layout = new QVBoxLayout(whatsNew);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            layout->addWidget(new DetailTextLabel(L("What's New"), DetailColor::primary, detailFont(15, QFont::DemiBold)));
            const auto notes = model_->presentation().releaseNotesText;
            auto* text = new DetailTextLabel(notes ? qtext(*notes) : L("No release notes available."),
                                             DetailColor::secondary, detailFont(12));
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(text);
        }
        whatsNewSlot_->layout()->addWidget(whatsNew);
    }
    pickerSlot_->setVisible(sections.showsVersionBranchPicker && pickerSlot_->layout()->count() > 0);
    editionsSlot_->setVisible(sections.showsEditionsCard && editionsSlot_->layout()->count() > 0);
}

QWidget* AppUpgradeDetailPane::buildHeader(const AppWithUpdate& row) {
    auto* identity = new QWidget;
    auto* identityLayout = new QHBoxLayout(identity);
    identityLayout->setContentsMargins(0, 0, 0, 0);
    identityLayout->setSpacing(16);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("detail.icon"));
    icon->setFixedSize(80, 80);
    QPixmap image;
    if (row.installation.iconData) {
        image.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(*row.installation.iconData)));
    }
    if (image.isNull()) image = QIcon::fromTheme(QStringLiteral("application-x-executable")).pixmap(80, 80);
    icon->setPixmap(image.scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    identityLayout->addWidget(icon, 0, Qt::AlignVCenter);

    auto* text = new QWidget;
    auto* textLayout = new QVBoxLayout(text);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(4);
    const AppUpgradeDetailPresentation presentation = model_->presentation();
    auto* name = new DetailTextLabel(qtext(presentation.appName), DetailColor::primary, detailFont(18, QFont::DemiBold));
    name->setObjectName(QStringLiteral("detail.name"));
    name->setWordWrap(true);
    name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
    textLayout->addWidget(name);
    textLayout->addWidget(versionLineWidget(model_->versionLine()));
    const DetailStatusBadge badge = model_->statusBadge();
    auto* badgeLabel = new DetailSymbolLabel(badge.label, 11, 11, QFont::Medium);
    badgeLabel->setObjectName(QStringLiteral("detail.statusBadge"));
    textLayout->addSpacing(badge.hasTopMargin ? 2 : 0);
    textLayout->addWidget(badgeLabel);
    identityLayout->addWidget(text, 1);

    return new TDResponsiveDetailHeader(identity, buildHeaderActions(row));
}

QWidget* AppUpgradeDetailPane::buildHeaderActions(const AppWithUpdate& row) {
    auto* actions = new QWidget;
    actions->setObjectName(QStringLiteral("detail.actions"));
    auto* layout = new QHBoxLayout(actions);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const HeaderActionsContent content = model_->headerActionsContent();
    using Form = HeaderActionsContent::Form;
    HeaderActions& model = model_->actions();
    switch (content.form) {
        case Form::nothing: break;
        case Form::updatingCapsule: {
            auto* capsule = new DetailCapsuleButton(L("Updating"));
            capsule->setObjectName(QStringLiteral("detail.updating"));
            capsule->setFillOpacity(0.6);
            capsule->setCursor(Qt::ArrowCursor);
            layout->addWidget(capsule);
            break;
        }
        case Form::updateRow: {
            auto* primary = new DetailCapsuleButton(qtext(content.primaryTitle));
            primary->setObjectName(QStringLiteral("detail.primary"));
            primary->setToolTip(qtext(content.primaryHelp));
            connect(primary, &QAbstractButton::clicked, this, [this, row] { model_->actions().primaryAction(row); });
            layout->addWidget(primary);
            auto* skip = new DetailSymbolLabel({localized("Skip"), "", DetailColor::secondary}, 0, 13, QFont::Medium);
            skip->setObjectName(QStringLiteral("detail.skip"));
            skip->setToolTip(qtext(content.skipHelp));
            skip->setContentsMargins(12, 6, 12, 6);
            skip->setCursor(Qt::PointingHandCursor);
            connect(skip, &DetailSymbolLabel::clicked, this, [&model, row] { model.skip(row); });
            layout->addWidget(skip);
            if (content.downloadSizeText) {
                auto* size = new DetailTextLabel(qtext(*content.downloadSizeText), DetailColor::secondary,
                                                 detailFont(11, QFont::Medium));
                size->setObjectName(QStringLiteral("detail.downloadSize"));
                layout->addWidget(size);
            }
            break;
        }
        case Form::adoptButton: {
            auto* adopt = new DetailCapsuleButton(qtext(content.adoptTitle));
            adopt->setObjectName(QStringLiteral("detail.adopt"));
            if (!content.adoptBusy) adopt->setLeadingSymbol("arrow.triangle.2.circlepath");
            adopt->setEnabled(content.adoptEnabled);
            adopt->setToolTip(qtext(content.adoptHelp));
            connect(adopt, &QAbstractButton::clicked, this, [&model, row] { model.adopt(row); });
            layout->addWidget(adopt);
            break;
        }
    }
    return actions;
}

QWidget* AppUpgradeDetailPane::buildNotes(const AppWithUpdate&) {
    auto* notes = new QWidget;
    auto* layout = new QVBoxLayout(notes);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const DetailContentSections sections = model_->contentSections();
    if (sections.showsMaintenanceNote) {
        auto* note = noteLabel(L("Maintenance update for this edition. Open Tableau and choose Help > Check for Product "
                                 "Updates, then scan again in Tandrel."),
                               12);
        note->setObjectName(QStringLiteral("detail.maintenanceNote"));
        layout->addWidget(padded(note, 20, 0, 20, 16));
    }
    if (sections.licenseCard) {
        auto* card = new LicenseCardWidget(*sections.licenseCard, [this] { model_->setLicenseWarningCollapsed(true); });
        layout->addWidget(padded(card, 20, 0, 20, 16));
    }
    if (sections.showsLicenseCaption) {
        auto* caption = noteLabel(
            L("License coverage unverified. Check the publisher\u2019s terms if this app requires a paid license."), 10);
        caption->setObjectName(QStringLiteral("detail.licenseCaption"));
        layout->addWidget(padded(caption, 20, 0, 20, 16));
    }
    if (sections.vendorUpdaterNote) {
        auto* note = new DetailSymbolLabel({*sections.vendorUpdaterNote, "info.circle", DetailColor::secondary}, 12, 12,
                                           QFont::Normal);
        note->setObjectName(QStringLiteral("detail.vendorUpdaterNote"));
        layout->addWidget(padded(note, 20, 0, 20, 16));
    }
    return notes;
}

void AppUpgradeDetailPane::presentDialogs() {
    HeaderActions& actions = model_->actions();
    MetadataUpdateProgress& progress = model_->progress();
    AppDetailEngine* engine = &model_->actions().engine();
    if (!migrationDialog_) {
        if (actions.pendingMigrationApp()) {
            migrationDialog_ = ArchitectureMigrationSheetDialog::present(
                *actions.pendingMigrationApp(), [engine](const AppWithUpdate& approved) { engine->performUpdate(approved); },
                [this] { model_->actions().clearPendingMigrationApp(); }, this);
        } else if (progress.pendingMigrationApp()) {
            migrationDialog_ = ArchitectureMigrationSheetDialog::present(
                *progress.pendingMigrationApp(), [engine](const AppWithUpdate& approved) { engine->performUpdate(approved); },
                [this] { model_->progress().clearPendingMigrationApp(); }, this);
        }
    }
    const AppWithUpdate row = model_->displayedApp();
    if (actions.showAdoptionConfirmation() && !adoptionDialog_) {
        auto* box = new QMessageBox(QMessageBox::NoIcon, L("Adopt with Homebrew?"),
                                    qtext(HeaderActions::adoptionConfirmationMessage(row, row.installation.name)),
                                    QMessageBox::NoButton, this);
        box->setObjectName(QStringLiteral("detail.adoptionConfirmation"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* adopt = box->addButton(L("Adopt with Homebrew"), QMessageBox::AcceptRole);
        box->addButton(L("Cancel"), QMessageBox::RejectRole);
        connect(box, &QMessageBox::finished, this, [this, box, adopt, row](int) {
            if (box->clickedButton() == adopt) {
                model_->actions().confirmAdoption(row);
            } else {
                model_->actions().cancelAdoptionConfirmation();
            }
        });
        adoptionDialog_ = box;
        box->open();
    }
    if (actions.showAdoptionChoiceSheet() && !choiceDialog_) {
        // The list's choice dialog; its answer goes to the header actions' own sheet.
        auto sheet = std::make_shared<HomebrewAdoptionChoiceSheet>(actions.makeChoiceSheet(row));
        auto* dialog = new HomebrewAdoptionChoiceDialog(
            {row.installation}, [sheet] { sheet->cancel(); },
            [sheet](std::map<Uuid, std::string> tokens) {
                for (auto& [id, token] : tokens) sheet->choose(id, std::move(token));
                sheet->confirm();
            },
            this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        choiceDialog_ = dialog;
        dialog->open();
    }
    if (actions.adoptionError() && !errorDialog_) {
        auto* box = new QMessageBox(QMessageBox::Warning, L("Homebrew Adoption Failed"), qtext(*actions.adoptionError()),
                                    QMessageBox::NoButton, this);
        box->setObjectName(QStringLiteral("detail.adoptionError"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->addButton(L("OK"), QMessageBox::RejectRole);
        connect(box, &QMessageBox::finished, this, [this](int) { model_->actions().dismissAdoptionError(); });
        errorDialog_ = box;
        box->open();
    }
}

}  // namespace tandrel
