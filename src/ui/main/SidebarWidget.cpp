#include "ui/main/SidebarWidget.h"

#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

namespace {

// A section title in the tertiary text colour, resolved at every paint.
class SectionHeader final : public QLabel {
public:
    explicit SectionHeader(const QString& title) : QLabel(title) {
        applyTextScale();
        setContentsMargins(10, 0, 0, 4);
    }

    void applyTextScale() {
        const QFont wanted = TDComponentTokens::font(11, QFont::DemiBold, currentTextScale(), font());
        if (font() != wanted) setFont(wanted);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPalette palette = this->palette();
        const QColor wanted = TDPalette::color(TDPalette::Token::tertiaryText);
        if (palette.color(QPalette::WindowText) != wanted) {
            palette.setColor(QPalette::WindowText, wanted);
            setPalette(palette);
        }
        QLabel::paintEvent(event);
    }
};

}  // namespace

SidebarWidget::SidebarWidget(SidebarModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("sidebar"));
    setMinimumWidth(kMinimumWidth);
    setMaximumWidth(kMaximumWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addSpacing(12);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sidebar.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* list = new QWidget;
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(10, 0, 10, 20);
    listLayout->setSpacing(16);
    for (std::string_view title : SidebarModel::sections) {
        auto* section = new QWidget;
        section->setObjectName(QStringLiteral("sidebar.section.") + QString::fromUtf8(title.data(), int(title.size())));
        auto* sectionLayout = new QVBoxLayout(section);
        sectionLayout->setContentsMargins(0, 0, 0, 0);
        sectionLayout->setSpacing(2);
        auto* header = new SectionHeader(QString::fromStdString(localized(title)));
        header->setObjectName(QStringLiteral("sidebar.header"));
        headers_[title] = header;
        sectionLayout->addWidget(header);
        for (const SidebarModel::Row& entry : SidebarModel::rows()) {
            if (entry.section != title) continue;
            const AppFilter filter = entry.filter;
            auto* row = new AppSidebarRow(std::string(entry.symbol), localized(entry.label), std::nullopt, false,
                                          [this, filter] { model_.selectFilter(filter); });
            row->setObjectName(QStringLiteral("sidebar.row.") + QString::fromUtf8(rawValue(filter).data()));
            row->setToolTip(QString::fromStdString(localized(entry.label)));
            rows_[filter] = row;
            sectionLayout->addWidget(row);
        }
        sections_[title] = section;
        listLayout->addWidget(section);
    }
    listLayout->addStretch(1);
    scroll->setWidget(list);
    outer->addWidget(scroll, 1);
    changes_ = model_.changed.subscribe([this] { sync(); });
    sync();
}

AppSidebarRow* SidebarWidget::row(AppFilter filter) const {
    const auto found = rows_.find(filter);
    return found == rows_.end() ? nullptr : found->second;
}

QWidget* SidebarWidget::section(std::string_view title) const {
    const auto found = sections_.find(title);
    return found == sections_.end() ? nullptr : found->second;
}

void SidebarWidget::sync() {
    for (const SidebarModel::Row& entry : SidebarModel::rows()) {
        AppSidebarRow* row = rows_.at(entry.filter);
        row->setVisible(model_.isVisible(entry.filter));
        row->setCount(entry.showsCount ? model_.count(entry.filter) : std::nullopt);
        row->setActive(model_.selectedFilter() == entry.filter);
        // The texts in the current language (it may have changed since the last sync).
        row->setLabel(localized(entry.label));
        row->setToolTip(QString::fromStdString(localized(entry.label)));
    }
    for (const auto& [title, header] : headers_) header->setText(QString::fromStdString(localized(title)));
    for (std::string_view title : SidebarModel::sections) sections_.at(title)->setVisible(model_.isSectionVisible(title));
    // The headers follow the text scale (the rows read it when they paint).
    for (QLabel* header : findChildren<QLabel*>(QStringLiteral("sidebar.header"))) {
        static_cast<SectionHeader*>(header)->applyTextScale();
    }
    for (const auto& [filter, row] : rows_) row->updateGeometry();
}

void SidebarWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), TDPalette::color(TDPalette::Token::sidebarBackground));
}

void SidebarWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.appear();
}

}  // namespace tandrel
