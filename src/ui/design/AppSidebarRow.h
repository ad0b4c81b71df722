#pragma once

#include <QAbstractButton>
#include <functional>
#include <optional>
#include <string>

#include "ui/design/TDPalette.h"

class QVariantAnimation;

namespace tandrel {

// The sidebar row of the main window and of the Preferences window: a symbol, a label and an
// optional count; the whole row takes clicks. The active row is filled with the accent; an inactive
// row under the pointer with the selected-row fill. Sizes follow the text scale.
class AppSidebarRow final : public QAbstractButton {
    Q_OBJECT
public:
    // What a row looks like in one state, worked out without drawing.
    struct Look {
        std::optional<TDPalette::Token> background;  // none: clear
        bool onAccentForeground = false;             // symbol and label on the accent colour
        std::optional<std::string> countText;
    };
    static Look look(bool isActive, bool isHovered, std::optional<long long> count);

    static constexpr int horizontalPadding = 10;
    static constexpr int verticalPadding = 5;
    static constexpr int spacing = 8;
    static constexpr int symbolFrame = 16;
    static constexpr double cornerRadius = 6;
    static constexpr double labelBaseSize = 13;
    static constexpr double countBaseSize = 11;
    static constexpr double minimumLabelScale = 0.84;

    AppSidebarRow(std::string icon, std::string label, std::optional<long long> count, bool isActive,
                  std::function<void()> action, QWidget* parent = nullptr);

    void setActive(bool active);
    void setCount(std::optional<long long> count);
    void setLabel(std::string label);
    bool isActive() const { return isActive_; }
    bool isHovered() const { return isHovered_; }
    const std::string& label() const { return label_; }
    std::optional<std::string> countText() const { return look(false, false, count_).countText; }  // as drawn

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void animate();

    std::string icon_;
    std::string label_;
    std::optional<long long> count_;
    bool isActive_;
    std::function<void()> action_;
    bool isHovered_ = false;
    QVariantAnimation* animation_;
    double fillProgress_ = 1.0;
};

}  // namespace tandrel
