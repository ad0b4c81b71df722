/*
 * Checks how the main window is picked from a list: the identifier must match exactly, case
 * included, a window without one is passed over, and the first match in list order wins even when
 * both its flags are false.
 */
#include "app/main/WindowRouting.h"

#include <gtest/gtest.h>

#include "app/ShellFakes.h"

namespace tandrel {
namespace {

using test::FakeWindow;

TEST(WindowRouting, FindsTheFirstWindowWithTheExactIdentifier) {
    FakeWindow unnamed(std::nullopt);
    FakeWindow preferences(std::string("preferences"));
    FakeWindow wrongCase(std::string("Tandrel.MainWindow"));
    FakeWindow hidden(std::string("tandrel.mainWindow"), false, false);
    FakeWindow second(std::string("tandrel.mainWindow"));

    EXPECT_EQ(WindowRouting::mainWindow({}), nullptr);
    EXPECT_EQ(WindowRouting::mainWindow({&preferences}), nullptr);
    EXPECT_EQ(WindowRouting::mainWindow({&wrongCase, &unnamed}), nullptr);
    EXPECT_EQ(WindowRouting::mainWindow({&unnamed, &preferences, &hidden, &second}), &hidden);
}

}  // namespace
}  // namespace tandrel
