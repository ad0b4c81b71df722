/*
 * Translates between update error categories and their fixed texts through one shared table, by
 * position from category to text and by search from raw value back to category.
 */
#include "model/UpdateErrorCategory.h"

namespace tandrel {

namespace {

// The enum value is the row index, so the table's rows must stay in declaration order.
const UpdateErrorCategoryTexts& textsOf(UpdateErrorCategory category) {
    return updateErrorCategoryTable()[static_cast<std::size_t>(category)];
}

}  // namespace

std::string_view rawValue(UpdateErrorCategory category) { return textsOf(category).rawValue; }

std::optional<UpdateErrorCategory> updateErrorCategoryFromRaw(std::string_view raw) {
    for (const UpdateErrorCategoryTexts& row : updateErrorCategoryTable())
        if (row.rawValue == raw) return row.category;
    // Unknown text gives no category, leaving the fallback to the caller.
    return std::nullopt;
}

std::string code(UpdateErrorCategory category) { return "update." + std::string(rawValue(category)); }
std::string_view title(UpdateErrorCategory category) { return textsOf(category).title; }
std::string_view defaultMessage(UpdateErrorCategory category) { return textsOf(category).defaultMessage; }
std::optional<std::string_view> recoverySuggestion(UpdateErrorCategory category) {
    return textsOf(category).recoverySuggestion;
}

}  // namespace tandrel
