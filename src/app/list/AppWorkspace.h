#pragma once

#include <filesystem>
#include <string>

#include "base/Url.h"

namespace tandrel {

// The desktop services the views use: opening an application, showing it in the file manager,
// the clipboard and opening a web address. Main thread only; failures have no visible effect.
class AppWorkspace {
public:
    virtual ~AppWorkspace() = default;
    // Starts the application bundle.
    virtual void open(const std::filesystem::path& bundle) = 0;
    // Shows the file manager with the item selected.
    virtual void reveal(const std::filesystem::path& item) = 0;
    // Replaces the clipboard's content with the text.
    virtual void copyText(const std::string& text) = 0;
    // Hands a web address (http or https) to the desktop's default handler; false when it is not
    // a web address or could not be handed over.
    virtual bool openURL(const Url& url) = 0;
};

}  // namespace tandrel
