#pragma once

#include <QAbstractButton>
#include <functional>

#include "settings/DisplaySettings.h"
#include "ui/design/TDPalette.h"
#include "ui/preferences/SettingsSectionWidget.h"

class QSlider;
class QVariantAnimation;

namespace tandrel {

// The four colours of a theme card's preview; fixed per card, whatever theme is in force.
struct ThemePreviewColors {
    PaletteColor background;
    PaletteColor panel;
    PaletteColor text;
    PaletteColor accent;
};
ThemePreviewColors themePreviewColors(AppearanceMode mode);

// A small clickable preview of a theme with its title under it: outlined in the accent colour
// (2 points) when it is the theme in force, else in the panel border (1 point); enlarged to 103 %
// while the pointer is over it.
class ThemeCard final : public QAbstractButton {
    Q_OBJECT
public:
    ThemeCard(AppearanceMode mode, bool isSelected, std::function<void()> action, QWidget* parent = nullptr);

    AppearanceMode mode() const { return mode_; }
    bool isSelected() const { return isSelected_; }
    bool isHovered() const { return isHovered_; }
    double scale() const { return scale_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    static constexpr double hoverScale = 1.03;
    static constexpr int previewHeight = 52;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void animateTo(double target);

    AppearanceMode mode_;
    bool isSelected_;
    bool isHovered_ = false;
    double scale_ = 1.0;
    QVariantAnimation* animation_;
};

// The Appearance section: the theme cards, the text size and the list's icon size (two sliders)
// and the list's two markers. The theme applies to every window at once; the text size is in force
// at once and saved 0.3 s after the last change. Unlike the other sections it is not rebuilt when
// the text size changes, so a slider keeps the pointer while it is dragged.
class AppearanceSection final : public SettingsSectionWidget {
    Q_OBJECT
public:
    explicit AppearanceSection(PreferencesStore& store, QWidget* parent = nullptr);

    std::vector<ThemeCard*> cards() const { return cards_; }
    QSlider* textSizeSlider() const { return textSize_; }
    QSlider* iconSizeSlider() const { return iconSize_; }

protected:
    void build(QVBoxLayout* layout) override;

private:
    std::vector<ThemeCard*> cards_;
    QSlider* textSize_ = nullptr;
    QSlider* iconSize_ = nullptr;
};

}  // namespace tandrel
