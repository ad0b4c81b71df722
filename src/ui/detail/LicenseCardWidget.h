#pragma once

#include <QWidget>
#include <functional>

#include "model/UpdateLicenseReview.h"

namespace tandrel {

// The tinted licence-coverage card of the detail pane with its minimise button.
class LicenseCardWidget final : public QWidget {
public:
    LicenseCardWidget(const UpdateLicenseReview& review, std::function<void()> minimise);

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace tandrel
