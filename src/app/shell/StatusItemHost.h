#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tandrel {

// How the menu-bar (tray) item looks at one moment.
struct StatusItemAppearance {
    enum class Length { square, variable };
    enum class ImagePosition { imageOnly, imageLeft };

    Length length = Length::square;
    ImagePosition imagePosition = ImagePosition::imageOnly;
    std::string title;                  // the badge: the count in decimal digits, or empty
    bool monospacedDigitFont = false;   // the monospaced-digit font of size 12, semibold
    std::string accessibilityLabel;     // "Tandrel" or "Tandrel, 3 updates available"

    bool operator==(const StatusItemAppearance&) const = default;
};

// One entry of the item's menu; an empty title is a separator.
struct StatusMenuItem {
    std::string title;
    std::string keyEquivalent;  // "", "," or "q"
    std::function<void()> action;
};

// The item in the system's status area. Removing the item (destroying it) takes it off the bar.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual void setAppearance(const StatusItemAppearance& appearance) = 0;
    virtual StatusItemAppearance appearance() const = 0;
};

// Makes status items: the tray icon where the desktop has a tray, a stand-in that only records
// the item where it has none (tests, a bare X server), so the program runs either way.
class StatusItemHost {
public:
    virtual ~StatusItemHost() = default;
    // A new item with the program's symbol ("arrow.triangle.2.circlepath", accessibility
    // description "Tandrel"), image only, no title, and the given menu.
    virtual std::unique_ptr<StatusItem> createItem(std::vector<StatusMenuItem> menu) = 0;
};

}  // namespace tandrel
