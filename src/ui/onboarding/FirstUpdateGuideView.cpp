#include "ui/onboarding/FirstUpdateGuideView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/onboarding/OnboardingModel.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateEngine.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"

namespace tandrel {

FirstUpdateGuideView::FirstUpdateGuideView(AppState& appState, UpdateEngine& engine, QWidget* parent)
    : QWidget(parent), appState_(appState), engine_(engine), title_(new QLabel), message_(new QLabel),
      showApp_(new QPushButton(QString::fromStdString(localized("Show App")))),
      dismiss_(new QPushButton(QString::fromStdString(localized("Dismiss Guide")))) {
    setObjectName(QStringLiteral("firstUpdateGuide"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(TDComponentTokens::font(13, QFont::DemiBold));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setFont(TDComponentTokens::font(12));
    bindTextColour(message_, TDPalette::Token::secondaryText);
    texts->addWidget(title_);
    texts->addWidget(message_);
    row->addLayout(texts, 1);
    row->addWidget(showApp_, 0, Qt::AlignTop);
    row->addWidget(dismiss_, 0, Qt::AlignTop);
    connect(showApp_, &QPushButton::clicked, this, [this] {
        const auto& guide = appState_.onboardingUpdateGuide();
        if (!guide) return;
        const Uuid id = guide->appID;
        appState_.setFilter(AppFilter::libraryApps);
        appState_.setSearchText("");
        appState_.setSelectedAppId(id);
    });
    connect(dismiss_, &QPushButton::clicked, this, [this] { appState_.setOnboardingUpdateGuide(std::nullopt); });
    stateChanges_ = appState_.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::onboardingUpdateGuide) refresh();
    });
    engineChanges_ = engine_.didChange.subscribe([this](UpdateEngine::Field field) {
        if (field == UpdateEngine::Field::activeOperations) refresh();
    });
    refresh();
}

FirstUpdateGuideView::~FirstUpdateGuideView() = default;

void FirstUpdateGuideView::follow(std::shared_ptr<ActiveUpdateOperation> operation) {
    if (followed_.lock() == operation) return;
    followed_ = operation;
    operationChanges_ = {};
    if (!operation) return;
    operationChanges_ = operation->didChange.subscribe([this, weak = std::weak_ptr<ActiveUpdateOperation>(operation)](auto) {
        if (auto alive = weak.lock()) rememberGuideState(appState_, alive->state());
    });
    rememberGuideState(appState_, operation->state());
}

void FirstUpdateGuideView::refresh() {
    const auto& guide = appState_.onboardingUpdateGuide();
    if (!guide) {
        follow(nullptr);
        hide();
        return;
    }
    const auto operation = guidedOperation(engine_.activeOperations(), guide->appID);
    follow(operation);
    const auto& current = appState_.onboardingUpdateGuide();  // following may have recorded a state
    if (!current) return;
    if (operation || current->lastOperationState) {
        const FirstUpdateMessage text = firstUpdateMessage(operation ? operation->state() : *current->lastOperationState);
        title_->setText(QString::fromStdString(text.title));
        message_->setText(QString::fromStdString(text.message));
    } else {
        title_->setText(QString::fromStdString(localized("Your first update: ") + current->appName));
        message_->setText(QString::fromStdString(
            localized("Review the release notes and any requirements, then use the update button when you\u2019re ready.")));
    }
    show();
}

void FirstUpdateGuideView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), TDPalette::color(TDPalette::Token::panelBackground));
    painter.fillRect(QRect(0, height() - 1, width(), 1), TDPalette::color(TDPalette::Token::panelBorder));
}

}  // namespace tandrel
