#pragma once

#include <QWidget>
#include <map>
#include <string_view>

#include "app/main/SidebarModel.h"

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace tandrel {

class AppSidebarRow;

// The first column of the main window: the filter rows of the sidebar model in their four
// sections, each section with its header, on the sidebar background. Rows and sections hidden by
// the model take no space. Main thread only.
class SidebarWidget final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 190;
    static constexpr int kMaximumWidth = 260;

    explicit SidebarWidget(SidebarModel& model, QWidget* parent = nullptr);

    // Counts and selection redrawn from the model.
    void sync();

    AppSidebarRow* row(AppFilter filter) const;
    // The card at the foot while a newer version of the program is available (hidden otherwise).
    QAbstractButton* selfUpdateCard() const { return selfUpdateCard_; }
    QWidget* section(std::string_view title) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    SidebarModel& model_;
    std::map<AppFilter, AppSidebarRow*> rows_;
    std::map<std::string_view, QWidget*> sections_;
    std::map<std::string_view, QLabel*> headers_;
    QAbstractButton* selfUpdateCard_ = nullptr;
    Signal<>::Subscription changes_;
};

}  // namespace tandrel
