#pragma once

#include <QWidget>
#include <vector>
#include <memory>
#include <optional>

#include "app/whatsnew/WhatsNewSection.h"
#include "base/Observable.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace tandrel {

// The "What's New" section of the detail pane over its plain state machine (WhatsNewSection): the
// header with the "Tandrel AI" / "Original" tabs and the version, and the card the section's
// state calls for. It appears with its first showing and disappears with its destruction; the
// detail pane makes one per selected application and replaces it when the selection changes.
class WhatsNewSectionWidget final : public QWidget {
public:
    explicit WhatsNewSectionWidget(std::shared_ptr<WhatsNewSection> section, QWidget* parent = nullptr);
    ~WhatsNewSectionWidget() override;

    WhatsNewSection& section() { return *section_; }
    // Draws the section's state now (it also follows every change by itself).
    void render();
    // Keeps a subscription or other token alive as long as the widget.
    void keepAlive(std::shared_ptr<void> token) { tokens_.push_back(std::move(token)); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeContent(const WhatsNewCard& card);
    QWidget* makeEmptyState(const QString& symbol, const QString& title, QLabel* message);

    std::shared_ptr<WhatsNewSection> section_;
    Signal<>::Subscription subscription_;
    bool appeared_ = false;
    QWidget* tabControl_ = nullptr;
    QToolButton* aiTab_ = nullptr;
    QToolButton* originalTab_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QVBoxLayout* contentHolder_ = nullptr;
    QWidget* content_ = nullptr;
    std::optional<WhatsNewCard> shownCard_;
    bool shownAttribution_ = false;
    std::vector<std::shared_ptr<void>> tokens_;
};

}  // namespace tandrel
