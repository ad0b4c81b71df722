/*
 * Loads translation tables and answers lookups in the one chosen for the whole process. A loaded
 * table is put into the shared slot, and localized takes a reference from there for each lookup,
 * falling back to the English text when there is no table or no entry.
 */
#include "settings/Localization.h"

#include "base/Files.h"
#include "base/Json.h"

namespace tandrel {

std::optional<LocalizedStrings> LocalizedStrings::load(const std::filesystem::path& languageFolder) {
    GuardedReadOptions options;
    options.requireOwnedByUser = false;  // the application's own resources, installed by anyone
    options.refuseReadableByOthers = false;
    options.refuseWritableByOthers = true;
    // 4 MiB, or 4,194,304 bytes.
    options.maxBytes = 4 * 1024 * 1024;
    auto text = guardedRead(languageFolder / "Localizable.json", options);
    if (!text) return std::nullopt;
    auto json = parseJson(*text);
    // A valid JSON text that is not an object, such as a list, counts as no table at all.
    if (!json || !json->is_object()) return std::nullopt;
    std::map<std::string, std::string, std::less<>> table;
    for (const auto& [key, value] : json->items())
        if (value.is_string()) table.emplace(key, value.get<std::string>());
    return LocalizedStrings(std::move(table));
}

const std::string* LocalizedStrings::find(std::string_view key) const {
    // The map's transparent comparison lets the view be looked up without building a string. The
    // returned pointer is valid only as long as this table exists.
    auto found = table_.find(key);
    return found == table_.end() ? nullptr : &found->second;
}

LanguageBundleSlot& LanguageBundleSlot::shared() {
    // Created on first use, which the language makes safe when several threads arrive together.
    static LanguageBundleSlot slot;
    return slot;
}

void LanguageBundleSlot::set(std::shared_ptr<const LocalizedStrings> strings) {
    std::lock_guard lock(mutex_);
    strings_ = std::move(strings);
}

std::shared_ptr<const LocalizedStrings> LanguageBundleSlot::get() const {
    std::lock_guard lock(mutex_);
    return strings_;
}

std::string localized(std::string_view english) {
    // The local reference keeps the table alive if another thread replaces it during the lookup;
    // the translation is copied out before the reference is dropped.
    const auto strings = LanguageBundleSlot::shared().get();
    if (strings)
        if (const std::string* translation = strings->find(english)) return *translation;
    return std::string(english);
}

}  // namespace tandrel
