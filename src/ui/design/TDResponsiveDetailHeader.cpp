/*
 * Places two child widgets by hand, without a QLayout, either side by side or stacked.
 * heightForWidth and arrange share the fit test and the measuring helpers, so the height promised
 * to the parent layout matches the geometry set on a resize. Both children must be non-null; their
 * hints are read again at each call.
 */
#include "ui/design/TDResponsiveDetailHeader.h"

#include <QResizeEvent>
#include <algorithm>

namespace tandrel {

bool TDResponsiveDetailHeader::fitsOnOneLine(int identityIdealWidth, int actionsIdealWidth, int offeredWidth) {
    // A title block of 300 and actions of 200 need 300 + 48 + 200 = 548: at 548 they share a line,
    // at 547 they stack.
    return identityIdealWidth + wideSpacing + minimumSpacer + wideSpacing + actionsIdealWidth <= offeredWidth;
}

TDResponsiveDetailHeader::TDResponsiveDetailHeader(QWidget* identity, QWidget* actions, QWidget* parent)
    : QWidget(parent), identity_(identity), actions_(actions) {
    identity_->setParent(this);
    actions_->setParent(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QSize TDResponsiveDetailHeader::sizeHint() const {
    const QSize identity = identity_->sizeHint();
    const QSize actions = actions_->sizeHint();
    return {identity.width() + wideSpacing + minimumSpacer + wideSpacing + actions.width(),
            std::max(identity.height(), actions.height())};
}

QSize TDResponsiveDetailHeader::minimumSizeHint() const {
    // The wider of the two sets the width, since they can stack. Width 0 is too narrow for one
    // line, so the height is that of the stacked form.
    return {std::max(identity_->minimumSizeHint().width(), actions_->sizeHint().width()), heightForWidth(0)};
}

int TDResponsiveDetailHeader::identityWidthOnOneLine(int width, int actionsWidth) {
    return width - wideSpacing - minimumSpacer - wideSpacing - actionsWidth;
}

int TDResponsiveDetailHeader::identityHeight(int width) const {
    return identity_->hasHeightForWidth() ? identity_->heightForWidth(width) : identity_->sizeHint().height();
}

int TDResponsiveDetailHeader::heightForWidth(int width) const {
    const QSize identity = identity_->sizeHint();
    const QSize actions = actions_->sizeHint();
    if (fitsOnOneLine(identity.width(), actions.width(), width))
        return std::max(identityHeight(identityWidthOnOneLine(width, actions.width())), actions.height());
    // A title block 80 high over actions 28 high gives 80 + 12 + 28 + 16 = 136.
    return identityHeight(width) + narrowSpacing + actions.height() + narrowBottomPadding;
}

void TDResponsiveDetailHeader::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(event->size().width());
}

void TDResponsiveDetailHeader::arrange(int width) {
    const QSize identity = identity_->sizeHint();
    const QSize actions = actions_->sizeHint();
    const bool oneLine = fitsOnOneLine(identity.width(), actions.width(), width);
    // updateGeometry makes the parent layout ask for the hints again. Limiting it to a change of
    // arrangement keeps an ordinary resize from requesting another layout.
    if (oneLine != oneLine_) {
        oneLine_ = oneLine;
        updateGeometry();
    }
    if (oneLine) {
        // The title block takes all the room the actions leave: a name that wraps at its ideal
        // width stays on one line where there is space for it.
        const int identityWidth = identityWidthOnOneLine(width, actions.width());
        const int identityHigh = identityHeight(identityWidth);
        const int height = std::max(identityHigh, actions.height());
        identity_->setGeometry(0, (height - identityHigh) / 2, identityWidth, identityHigh);
        actions_->setGeometry(width - actions.width(), (height - actions.height()) / 2, actions.width(), actions.height());
    } else {
        const int identityHigh = identityHeight(width);
        identity_->setGeometry(0, 0, width, identityHigh);
        // Clamped to 0, so actions wider than the header run over its right edge and keep their
        // first button in view.
        actions_->setGeometry(std::max(0, width - actions.width()), identityHigh + narrowSpacing, actions.width(),
                              actions.height());
    }
}

}  // namespace tandrel
