/*
 * Builds the licence warning card once, from the review it is given, and paints its tinted
 * background behind the child widgets. The constructor stacks a title row, the reason and a
 * notice, and wires the close button to the caller's callback. The card does not hide itself: what
 * happens on a click is up to that callback. Nothing is updated later, so a changed review needs a
 * new card.
 */
#include "ui/detail/LicenseCardWidget.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "settings/Localization.h"
#include "app/detail/DetailFacts.h"
#include "ui/detail/DetailWidgets.h"

namespace tandrel {

namespace {

QString L(std::string_view english) { return qtext(localized(english)); }

}  // namespace

LicenseCardWidget::LicenseCardWidget(const UpdateLicenseReview& review, std::function<void()> minimise) {
    setObjectName(QStringLiteral("detail.licenseCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(12);
    auto* title = new DetailSymbolLabel(
        {localized("Check license before updating"), "exclamationmark.triangle.fill", DetailColor::amber}, 13, 13,
        QFont::DemiBold);
    title->setObjectName(QStringLiteral("license.title"));
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    auto* close = new DetailIconButton("xmark", DetailColor::secondary, 10, 24);
    close->setObjectName(QStringLiteral("license.minimize"));
    close->setToolTip(L("Minimize license warning"));
    close->setAccessibleName(L("Minimize license warning"));
    close->setAccessibleDescription(L("Keeps a warning icon in the app details row"));
    // The callback is moved into the connection and lives as long as it does. It is called without
    // a check, so it must not be empty.
    connect(close, &QAbstractButton::clicked, this, [minimise = std::move(minimise)] { minimise(); });
    titleRow->addWidget(close);
    layout->addLayout(titleRow);
    // The reason and the notice use unscaled fonts, so they stay at 12 and 10 points while the
    // title follows the text scale.
    auto* reason = new DetailTextLabel(qtext(DetailFacts::licenseReviewMessage(review.reason)), DetailColor::primary,
                                       detailFont(12, QFont::Normal, false));
    reason->setObjectName(QStringLiteral("license.reason"));
    reason->setWordWrap(true);
    reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(reason);
    auto* notice =
        new DetailTextLabel(L("This update is excluded from automatic and bulk installs. Review it individually."),
                            DetailColor::secondary, detailFont(10, QFont::Normal, false));
    notice->setObjectName(QStringLiteral("license.notice"));
    notice->setWordWrap(true);
    layout->addWidget(notice);
}

void LicenseCardWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor amber = detailColor(DetailColor::amber);
    QColor fill = amber;
    fill.setAlphaF(0.06f);
    QColor stroke = amber;
    stroke.setAlphaF(0.16f);
    // A pen 1 wide is centred on the path, so the half-pixel inset keeps the whole border inside
    // the widget.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(fill);
    painter.setPen(QPen(stroke, 1));
    painter.drawRoundedRect(area, 10, 10);
}

}  // namespace tandrel
