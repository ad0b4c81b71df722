#pragma once

#include <filesystem>
#include <string>

namespace tandrel {

// The desktop services the application list uses: opening an application, showing it in the file
// manager and the clipboard. Main thread only; failures have no visible effect.
class AppWorkspace {
public:
    virtual ~AppWorkspace() = default;
    // Starts the application bundle.
    virtual void open(const std::filesystem::path& bundle) = 0;
    // Shows the file manager with the item selected.
    virtual void reveal(const std::filesystem::path& item) = 0;
    // Replaces the clipboard's content with the text.
    virtual void copyText(const std::string& text) = 0;
};

}  // namespace tandrel
