#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <optional>

#include "support/TempDir.h"
#include "ui/design/SymbolIcon.h"

// Widgets need an application object; the tests draw on Qt's offscreen platform, with the fonts
// the build names (DejaVu, which the test command installs), never the machine's or its user's:
// layouts and pictures come out the same on every machine. A run may name other fonts itself.
// Where no login session gives a runtime folder (the build's listing of the tests, a container),
// the process has one of its own rather than Qt's shared fallback.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("FONTCONFIG_FILE", TANDREL_TEST_FONTCONFIG, 0);
    std::optional<tandrel::test::TempDir> runtime;
    if (const char* given = std::getenv("XDG_RUNTIME_DIR"); given == nullptr || *given == '\0') {
        runtime.emplace("tandrel-ui-runtime");
        setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    }
    QApplication application(argc, argv);
    // The symbols as the program draws them, from the icon theme the test command installs.
    tandrel::useSymbolTheme();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
