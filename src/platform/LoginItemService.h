#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel {

// The states of the application's own login item.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// "notRegistered", "enabled", "requiresApproval", "notFound".
std::string_view description(LoginItemStatus status);

struct LoginItemError {
    std::string message;  // one sentence for the user

    std::string description() const { return message; }
};

// Registration of the application to start when the user logs in.
class LoginItemServicing {
public:
    virtual ~LoginItemServicing() = default;
    virtual LoginItemStatus status() const = 0;
    virtual std::expected<void, LoginItemError> registerItem() = 0;
    virtual std::expected<void, LoginItemError> unregisterItem() = 0;
};

// The desktop's autostart entry: a ".desktop" file in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart) that starts the executable. Enabled means the file exists and is
// not marked hidden; not found means the executable it would start is missing.
class XdgAutostartLoginItem final : public LoginItemServicing {
public:
    XdgAutostartLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable,
                          std::string entryName = "com.tandrel.pro.desktop");

    LoginItemStatus status() const override;
    // Writes the entry atomically (0644), creating the folder when needed.
    std::expected<void, LoginItemError> registerItem() override;
    // Removes the entry; an absent entry is not an error.
    std::expected<void, LoginItemError> unregisterItem() override;

    std::filesystem::path entryPath() const { return folder_ / entryName_; }
    // The file's text. Fails for an executable path that a desktop entry cannot carry (not
    // absolute, or holding a line break or another control character).
    static std::expected<std::string, LoginItemError> desktopEntry(const std::filesystem::path& executable);

private:
    std::filesystem::path folder_;
    std::filesystem::path executable_;
    std::string entryName_;
};

// Whether the running application bundle is the installed copy: with symbolic links resolved and
// the path standardised, it is "/Applications/Tandrel.app" or "Applications/Tandrel.app" inside
// the user's home folder. Changes nothing.
bool isInstalledApplicationCopy(const std::filesystem::path& runningBundle, const std::filesystem::path& homeFolder);

}  // namespace tandrel
