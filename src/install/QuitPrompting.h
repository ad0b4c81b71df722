#pragma once

#include <string>
#include <string_view>

namespace tandrel {

// The alert's texts and buttons, in English (the implementation localises them).
struct QuitPromptTexts {
    std::string messageText;      // "<name> Needs to Quit"
    std::string informativeText;  // "<name> is currently running and must be quit before ..."
    static constexpr std::string_view continueTitle = "Continue";
    static constexpr std::string_view cancelTitle = "Cancel";

    static QuitPromptTexts forApplication(std::string_view appDisplayName) {
        const std::string name(appDisplayName);
        return {name + " Needs to Quit",
                name + " is currently running and must be quit before it can be updated. Would you like Tandrel to quit "
                       "it now?"};
    }
    // The App Store update's question.
    static QuitPromptTexts forAppStoreUpdate(std::string_view appDisplayName) {
        const std::string name(appDisplayName);
        return {name + " Needs to Quit",
                name + " must be quit before it can be updated. Would you like Tandrel to quit it now?"};
    }
};

// Asks the user to let Tandrel quit a running application before it is replaced. Called from a
// background thread; blocks until the user has answered and returns true only for the first
// button ("Continue"). The implementation shows the alert on the main thread and answers once.
class QuitPrompting {
public:
    virtual ~QuitPrompting() = default;
    virtual bool askToQuit(const std::string& appDisplayName) = 0;
    // The same question in other words (the App Store update's); by default askToQuit's.
    virtual bool askToQuitWithTexts(const QuitPromptTexts& texts, const std::string& appDisplayName) {
        (void)texts;
        return askToQuit(appDisplayName);
    }
};

// The answer where no alert can be shown: "Cancel", so nothing running is quit without the user.
class DecliningQuitPrompt final : public QuitPrompting {
public:
    bool askToQuit(const std::string&) override { return false; }
};

}  // namespace tandrel
