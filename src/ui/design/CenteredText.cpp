#include "ui/design/CenteredText.h"

#include <QHBoxLayout>
#include <QLabel>

namespace tandrel {

QWidget* centredWrappedText(QLabel* label, int maximumWidth) {
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setMaximumWidth(maximumWidth);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("centredText"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The label's stretch wins every pixel up to its maximum; the two sides share the rest.
    layout->addStretch(1);
    layout->addWidget(label, 1000);
    layout->addStretch(1);
    return row;
}

}  // namespace tandrel
