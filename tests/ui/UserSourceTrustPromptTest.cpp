// The download approval sheet: window-modal on the main window, Return declines, the check box and
// the answer reach the store; no window, no sheet. With TANDREL_TRUST_PROMPT_SHOT naming a PNG file
// the sheet over its window is saved there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include <future>

#include "base/MainExecutor.h"
#include "trust/UserSourceTrust.h"
#include "ui/shell/QtUserSourceTrustPrompt.h"

namespace tandrel {
namespace {

// A complete request in which the two random ids and, if given, the name differ from call to call.
// appName changes the question's wording, while the source, path and address stay those of
// Example. The three filler strings have the 64 characters of a SHA-256 in hex and use different
// letters, so mixed-up fields would show.
UserDownloadTrustRequest exampleRequest(std::string appName = "Example") {
    return UserDownloadTrustRequest{Uuid::random(),
                                     Uuid::random(),
                                     UpdateCandidateFingerprint{std::string(64, 'c')},
                                     {SourceIdentifier::github(), "com.example.app", "/Applications/Example.app",
                                      "https://github.com/example/app", "github.com"},
                                     std::move(appName),
                                     "2.0",
                                     *Url::parse("https://github.com/example/app/releases/download/v2.0/Example.zip"),
                                     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                                     std::string(64, 'b'),
                                     std::string(64, 'd')};
}

// The store itself turns the request into the prompt, so the sheet is tested with the wording the
// store produces.
UserSourceTrustPrompt examplePrompt() { return UserSourceTrustStore::presentTrustPrompt(exampleRequest()); }

// Handling one event can post another, which a single turn might leave in the queue; hence several
// turns.
void settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

TEST(QtUserSourceTrustPrompt, AWindowModalSheetWhoseDefaultDeclines) {
    QtUserSourceTrustPrompt prompts;
    // Windows left over from other tests in this process would count as something to present on.
    for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
    EXPECT_FALSE(prompts.canPresent());

    QMainWindow window;
    window.resize(720, 480);
    window.show();
    QApplication::setActiveWindow(&window);
    settle();
    ASSERT_TRUE(prompts.canPresent());

    // Holds approved and add for each answer. The callbacks capture it by reference, so it must
    // outlive them.
    std::vector<std::pair<bool, bool>> answers;
    prompts.present(examplePrompt(), [&](bool approved, bool add) { answers.emplace_back(approved, add); });
    settle();
    QMessageBox* box = prompts.currentSheet();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->text(), "Trust this download for Example?");
    // The 64 digits are broken into two lines of 32.
    EXPECT_TRUE(box->informativeText().contains("SHA-256:\n9f86d081884c7d659a2feaa0c55ad015\na3bf4f1b2b0b822cd15d6c15b0f00a08"));
    EXPECT_EQ(box->defaultButton()->text(), "Cancel");
    EXPECT_EQ(box->escapeButton()->text(), "Cancel");
    ASSERT_TRUE(box->checkBox());
    EXPECT_FALSE(box->checkBox()->isChecked());
    if (const char* shot = std::getenv("TANDREL_TRUST_PROMPT_SHOT"); shot && *shot) {
        box->move(window.geometry().center() - box->rect().center());
        settle();
        // The box is a window of its own and is missing from the main window's picture. It is
        // grabbed separately and painted at its offset from the main window's corner.
        QPixmap picture = window.grab();
        QPainter painter(&picture);
        painter.drawPixmap(box->geometry().topLeft() - window.geometry().topLeft(), box->grab());
        painter.end();
        EXPECT_TRUE(picture.save(QString::fromUtf8(shot)));
    }

    box->checkBox()->setChecked(true);
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "Trust and Install") button->click();
    settle();
    // Ticking the box is no answer by itself: one click gives exactly one answer, with both values
    // true.
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{true, true}}));

    // A sheet ended by the store declines.
    prompts.present(examplePrompt(), [&](bool approved, bool add) { answers.emplace_back(approved, add); });
    settle();
    ASSERT_TRUE(prompts.currentSheet());
    prompts.dismiss();
    settle();
    EXPECT_FALSE(prompts.currentSheet());
    // dismiss() must answer once, neither leaving the callback waiting nor calling it twice.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1].first);
}

TEST(QtUserSourceTrustPrompt, TheStoreShowsOneSheetAtATimeAndACancelledUpdateClosesIt) {
    QMainWindow window;
    window.resize(720, 480);
    window.show();
    QApplication::setActiveWindow(&window);
    settle();
    ManualMainExecutor main;
    QtUserSourceTrustPrompt prompts;
    // The clock stands still at a fixed time. The first function reports that nothing is stored,
    // and the second reports success without keeping the text, so the test needs no real storage.
    auto store = UserSourceTrustStore::make(
        {main, [] { return 1'800'000'000.0; }, &prompts},
        []() -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; },
        [](std::string_view) -> std::expected<void, std::string> { return {}; }, std::nullopt);
    // authorize waits for the answer, so it runs on a thread of its own while this one turns the
    // executor and Qt. The weak pointer keeps the waiting thread from holding the store alive
    // through its capture.
    auto ask = [&](UserDownloadTrustRequest request, std::stop_token stop) {
        return std::async(std::launch::async, [weak = std::weak_ptr(store), request, stop] {
            return UserSourceTrustStore::authorize(weak, request, true, stop);
        });
    };
    // Settles first, so it can serve directly as a runUntil condition; false while no sheet is
    // shown.
    const auto sheetFor = [&](const char* question) {
        settle();
        return prompts.currentSheet() && prompts.currentSheet()->text() == question;
    };
    std::stop_source firstStop;
    auto first = ask(exampleRequest("First"), firstStop.get_token());
    ASSERT_TRUE(main.runUntil([&] { return sheetFor("Trust this download for First?"); }));
    auto second = ask(exampleRequest("Second"), {});
    // The count includes the request now on screen, so 2 means that the second has joined the
    // queue.
    ASSERT_TRUE(main.runUntil([&] { return store->queuedRequestCount() == 2; }));
    EXPECT_TRUE(sheetFor("Trust this download for First?"));

    firstStop.request_stop();
    // A wait of zero seconds only polls. Calling get() too early would block the very thread that
    // has to run the executor's work.
    ASSERT_TRUE(main.runUntil([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(first.get().error().cancelled());
    ASSERT_TRUE(main.runUntil([&] { return sheetFor("Trust this download for Second?"); }));

    prompts.currentSheet()->defaultButton()->click();  // Return: "Cancel"
    ASSERT_TRUE(main.runUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // Declining by the button ends in the same cancelled error as stopping the update did above.
    EXPECT_TRUE(second.get().error().cancelled());
    EXPECT_FALSE(store->pendingRequest());
}

}  // namespace
}  // namespace tandrel
