#pragma once

#include <QWidget>

#include <string>

#include "app/homebrew/BrewInfoPresentation.h"

namespace tandrel {

class AppWorkspace;

// The detail of one formula or cask from brew's info text: the header with Copy Install and the
// home page, the summary pills, the sections and the raw output. Links open through the
// workspace, and only web addresses are linked at all.
class BrewInfoWidget final : public QWidget {
    Q_OBJECT
public:
    BrewInfoWidget(const std::string& packageName, const std::string& kind, const std::string& rawInfo,
                   AppWorkspace* workspace, QWidget* parent = nullptr);
    const BrewInfoPresentation& presentation() const { return presentation_; }

private:
    BrewInfoPresentation presentation_;
};

// Lays its children out left to right in lines (the dependency chips).
class FlowLayoutWidget final : public QWidget {
public:
    explicit FlowLayoutWidget(double spacing, QWidget* parent = nullptr);
    void addChip(QWidget* chip);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::vector<FlowLayout::Size> sizes() const;
    FlowLayout flow_;
    std::vector<QWidget*> chips_;
};

}  // namespace tandrel
