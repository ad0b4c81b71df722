#pragma once

#include <QIcon>
#include <string_view>

namespace tandrel {

// The icon standing in for a system symbol name ("arrow.triangle.2.circlepath", "gearshape", ...):
// the matching icon of the desktop's icon theme, or an empty icon when the theme has none.
QIcon symbolIcon(std::string_view symbolName);

}  // namespace tandrel
