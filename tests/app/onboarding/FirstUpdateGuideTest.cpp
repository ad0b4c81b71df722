// The first-update guide over a fake detail engine and a real main-window state: what it says as
// the guided application's last operation moves on, what it remembers once the operation is gone,
// and its two buttons.
#include "app/onboarding/FirstUpdateGuide.h"

#include <gtest/gtest.h>

#include "../detail/DetailFakes.h"
#include "app/onboarding/OnboardingModel.h"
#include "platform/UserDefaults.h"
#include "settings/AppState.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

TEST(FirstUpdateGuide, FollowsTheGuidedApplicationsLastOperationAndRemembersItsState) {
    test::TempDir dir;
    UserDefaults defaults(dir / "config", "com.tandrel.pro");
    AppState state(defaults);
    test::FakeDetailEngine engine;
    FirstUpdateGuide guide(state, engine);
    int changes = 0;
    auto subscription = guide.changed.subscribe([&] { ++changes; });
    EXPECT_FALSE(guide.text());

    const AppWithUpdate editor = test::withUpdate(test::listRow("Editor"));
    const AppWithUpdate other = test::withUpdate(test::listRow("Other"));
    state.setOnboardingUpdateGuide(OnboardingUpdateGuide{editor.id(), "Editor", std::nullopt});
    ASSERT_TRUE(guide.text());
    EXPECT_EQ(guide.text()->title, "Your first update: Editor");
    EXPECT_GT(changes, 0);

    // Another application's operation is not the guided one.
    engine.setOperations({test::operation(other, UpdateOperationState::failed)});
    EXPECT_EQ(guide.text()->title, "Your first update: Editor");
    EXPECT_FALSE(state.onboardingUpdateGuide()->lastOperationState);

    // The last of the application's operations counts, and its state is remembered.
    engine.setOperations({test::operation(editor, UpdateOperationState::failed),
                          test::operation(editor, UpdateOperationState::downloading),
                          test::operation(other, UpdateOperationState::failed)});
    EXPECT_EQ(guide.text()->message, firstUpdateMessage(UpdateOperationState::downloading).message);
    EXPECT_EQ(state.onboardingUpdateGuide()->lastOperationState, UpdateOperationState::downloading);
    engine.setOperations({test::operation(editor, UpdateOperationState::completed)});
    EXPECT_EQ(guide.text()->title, "Your first update is complete");

    // Once the operation is gone the remembered state still speaks.
    engine.setOperations({});
    EXPECT_EQ(guide.text()->title, "Your first update is complete");
    EXPECT_EQ(state.onboardingUpdateGuide()->lastOperationState, UpdateOperationState::completed);

    state.setSearchText("zoom");
    state.setFilter(AppFilter::upToDate);
    guide.showApp();
    EXPECT_EQ(state.selectedAppId(), editor.id());
    EXPECT_EQ(state.searchText(), "");
    EXPECT_EQ(state.filter(), AppFilter::libraryApps);

    changes = 0;
    guide.dismiss();
    EXPECT_FALSE(state.onboardingUpdateGuide());
    EXPECT_FALSE(guide.text());
    EXPECT_EQ(changes, 1);
    // Without a guide a new operation brings none back.
    engine.setOperations({test::operation(editor, UpdateOperationState::failed)});
    EXPECT_FALSE(state.onboardingUpdateGuide());
    EXPECT_FALSE(guide.text());
}

}  // namespace
}  // namespace tandrel
