#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// The translations of one interface language: the application's English texts as keys, each with
// its translation. Read from "<resources>/<code>.lproj/Localizable.json", a JSON object of texts.
class LocalizedStrings {
public:
    explicit LocalizedStrings(std::map<std::string, std::string, std::less<>> table) : table_(std::move(table)) {}

    // The table of the language folder; absent when the folder or its table is missing or
    // unreadable. Entries whose value is not a text are skipped.
    static std::optional<LocalizedStrings> load(const std::filesystem::path& languageFolder);

    const std::string* find(std::string_view key) const;

private:
    std::map<std::string, std::string, std::less<>> table_;
};

// The language the user chose inside the application, shared by every lookup. Empty when the
// interface follows the system. Safe from any thread: the lock is held only while the reference
// is read or replaced.
class LanguageBundleSlot {
public:
    static LanguageBundleSlot& shared();

    void set(std::shared_ptr<const LocalizedStrings> strings);
    std::shared_ptr<const LocalizedStrings> get() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const LocalizedStrings> strings_;
};

// The text shown for an English text: its translation in the chosen language when there is one,
// otherwise the English text itself.
std::string localized(std::string_view english);

}  // namespace tandrel
