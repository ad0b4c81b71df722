#include "app/list/AppRowOrder.h"

#include "model/OtherSourceGroup.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tandrel::AppRowOrder {

namespace {

// The user's locale; the C/POSIX locale of a bare environment sorts by code point, so it falls back
// to the root collation (the common Unicode order).
icu::Locale collationLocale() {
    const icu::Locale locale = icu::Locale::getDefault();
    const std::string_view variant = locale.getVariant();
    if (variant == "POSIX" || std::string_view(locale.getLanguage()).empty()) return icu::Locale::getRoot();
    return locale;
}

// One collator per thread: derivations run on worker threads while the list draws on the main one.
icu::Collator& collator() {
    thread_local std::unique_ptr<icu::Collator> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(collationLocale(), status));
        if (U_FAILURE(status) || !made) {
            status = U_ZERO_ERROR;
            made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return *instance;
}

}  // namespace

int statusRank(AppStatus status) {
    switch (status) {
        case AppStatus::updateAvailable: return 0;
        case AppStatus::incompatible: return 1;
        case AppStatus::error: return 2;
        case AppStatus::unknown: return 3;
        case AppStatus::upToDate: return 4;
    }
    return 4;
}

std::string_view architectureKey(const AppInstallation& installation) {
    static constexpr std::string_view keys[] = {"intel", "apple silicon", "universal", "unknown"};
    return keys[architectureRank(installation)];
}

int architectureRank(const AppInstallation& installation) {
    if (!installation.identity) return 3;
    const BinarySlices& slices = installation.identity->detectedBinaryArchitectures;
    if (slices.arm64 && slices.x86_64) return 2;
    if (slices.arm64) return 1;
    if (slices.x86_64) return 0;
    return 3;
}

namespace {

std::string makeCollationKey(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    icu::Collator& c = collator();
    std::string key(std::max<std::size_t>(32, text.size() * 3 + 8), '\0');
    int32_t length = c.getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    if (length > int32_t(key.size())) {
        key.assign(std::size_t(length), '\0');
        length = c.getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    }
    key.resize(std::size_t(std::max(length, 0)));
    return key;
}

// Names and labels repeat on every derivation (each keystroke, filter or sort change), and each
// derivation may run on another worker thread (a pool's threads come and go), so the keys the
// collators made are kept for the whole process, looked up by the text itself. A key is shared:
// whoever holds it keeps it when the memo is trimmed.
using Key = std::shared_ptr<const std::string>;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class KeyMemo {
public:
    // The keys of the texts, in their order; those not yet known are made outside the lock.
    std::vector<Key> keys(std::span<const std::string_view> texts) {
        std::vector<Key> out(texts.size());
        std::vector<std::size_t> missing;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (const auto found = keys_.find(texts[i]); found != keys_.end())
                    out[i] = found->second;
                else
                    missing.push_back(i);
            }
        }
        if (missing.empty()) return out;
        for (const std::size_t i : missing) out[i] = std::make_shared<const std::string>(makeCollationKey(texts[i]));
        std::lock_guard lock(mutex_);
        // Past twice the largest list asked for (and never below a library's worth) the memo
        // starts afresh, so renamed and removed applications do not pile up.
        largest_ = std::max(largest_, texts.size());
        if (keys_.size() + missing.size() > std::max<std::size_t>(kMemoLimit, 2 * largest_)) keys_.clear();
        for (const std::size_t i : missing) keys_.try_emplace(std::string(texts[i]), out[i]);
        return out;
    }

private:
    static constexpr std::size_t kMemoLimit = 20000;
    std::mutex mutex_;
    std::unordered_map<std::string, Key, TextHash, std::equal_to<>> keys_;
    std::size_t largest_ = 0;
};

KeyMemo& keyMemo() {
    static KeyMemo memo;
    return memo;
}

Key memoKey(std::string_view text) { return std::move(keyMemo().keys(std::span(&text, 1)).front()); }

// The first eight bytes of a key, big-endian, zero-padded: their order is the key's order wherever
// they differ.
std::uint64_t keyPrefix(const std::string& key) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < key.size() ? std::uint8_t(key[i]) : 0u);
    return prefix;
}

// What the comparison needs of one row, worked out once per sort.
struct SortKey {
    std::uint64_t primary = 0;       // 1 << 32 for a row after the updates, plus the option's rank
    double newestFirst = 0;          // lastUpdated: minus the date of the last update
    std::uint64_t namePrefix = 0;    // the name key's first bytes
    const std::string* name = nullptr;  // the name key, held with the sort's keys
    const AppWithUpdate* row = nullptr;
    std::uint32_t place = 0;
    AppStatus status = AppStatus::upToDate;         // the row's place before the sort: equal rows keep their order
};

// The rank of a source label is its place among the labels met in the sort, in the locale's order;
// labels that collate alike share a rank. Few labels exist, so they are looked up one by one.
struct LabelRanks {
    struct Label {
        std::string_view text;
        Key key;
        std::uint64_t rank = 0;
    };
    std::vector<Label> labels;

    std::uint32_t index(std::string_view text) {
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (labels[i].text == text) return std::uint32_t(i);
        labels.push_back({text, memoKey(text)});
        return std::uint32_t(labels.size() - 1);
    }

    void rank() {
        std::vector<Label*> order;
        for (Label& label : labels) order.push_back(&label);
        std::ranges::sort(order, [](const Label* a, const Label* b) { return *a->key < *b->key; });
        for (std::size_t i = 1; i < order.size(); ++i)
            order[i]->rank = order[i - 1]->rank + (*order[i - 1]->key == *order[i]->key ? 0 : 1);
    }
};

// The keys of the rows, and the name keys they point into.
struct SortKeys {
    std::vector<SortKey> keys;
    std::vector<Key> names;
};

SortKeys sortKeys(std::span<const AppWithUpdate* const> rows, SortOption option, const UpdateDates& dates,
                  bool updateFirst) {
    SortKeys out;
    {
        std::vector<std::string_view> names;
        names.reserve(rows.size());
        for (const AppWithUpdate* row : rows) names.push_back(row->installation.name);
        out.names = keyMemo().keys(names);
    }
    std::vector<SortKey>& keys = out.keys;
    keys.resize(rows.size());
    LabelRanks labels;
    std::vector<std::uint32_t> labelOf;
    if (option == SortOption::source) labelOf.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const AppWithUpdate& row = *rows[i];
        SortKey& key = keys[i];
        const AppStatus status = key.status = row.status();
        if (updateFirst && status != AppStatus::updateAvailable) key.primary = std::uint64_t(1) << 32;
        switch (option) {
            case SortOption::status: key.primary |= std::uint64_t(statusRank(status)); break;
            case SortOption::architecture: key.primary |= std::uint64_t(architectureRank(row.installation)); break;
            case SortOption::lastUpdated:
                if (const auto found = dates.find(row.installation.id); found != dates.end())
                    key.newestFirst = -found->second;
                else
                    key.primary |= 1;
                break;
            case SortOption::source: labelOf.push_back(labels.index(sourceSortLabel(row.installation))); break;
            case SortOption::name: break;
        }
        key.name = out.names[i].get();
        key.namePrefix = keyPrefix(*key.name);
        key.row = &row;
        key.place = std::uint32_t(i);
    }
    if (option == SortOption::source) {
        labels.rank();
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i].primary |= labels.labels[labelOf[i]].rank;
    }
    return out;
}

// The option's key, then the name, then the bundle identifier, then the place.
bool keyPrecedes(const SortKey& a, const SortKey& b) {
    if (a.primary != b.primary) return a.primary < b.primary;
    if (a.newestFirst != b.newestFirst) return a.newestFirst < b.newestFirst;
    if (a.namePrefix != b.namePrefix) return a.namePrefix < b.namePrefix;
    if (a.name != b.name)
        if (const int order = a.name->compare(*b.name); order != 0) return order < 0;
    if (const int order = compareLocalized(a.row->installation.bundleIdentifier, b.row->installation.bundleIdentifier);
        order != 0)
        return order < 0;
    return a.place < b.place;
}

}  // namespace

std::string collationKey(std::string_view text) {
    return *memoKey(text);
}

int compareLocalized(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator().compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                                           icu::StringPiece(b.data(), int32_t(b.size())), status);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

bool precedes(const AppWithUpdate& a, const AppWithUpdate& b, SortOption option, const UpdateDates& dates,
              bool updateFirst) {
    const AppWithUpdate* const pair[] = {&a, &b};
    SortKeys sorted = sortKeys(pair, option, dates, updateFirst);
    std::vector<SortKey>& keys = sorted.keys;
    keys[1].place = keys[0].place;  // a pair of equal rows: neither comes first
    return keyPrecedes(keys[0], keys[1]);
}

void sortRows(std::vector<const AppWithUpdate*>& rows, SortOption option, const UpdateDates& dates,
              bool updateFirst, std::vector<AppStatus>* statuses) {
    if (rows.size() < 2) {
        if (statuses) {
            statuses->clear();
            for (const AppWithUpdate* row : rows) statuses->push_back(row->status());
        }
        return;
    }
    SortKeys sorted = sortKeys(rows, option, dates, updateFirst);
    std::vector<SortKey>& keys = sorted.keys;
    // Unequal keys throughout (the place comes last), so an unstable sort gives the stable order.
    std::ranges::sort(keys, keyPrecedes);
    for (std::size_t i = 0; i < keys.size(); ++i) rows[i] = keys[i].row;
    if (statuses) {
        statuses->resize(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) (*statuses)[i] = keys[i].status;
    }
}

}  // namespace tandrel::AppRowOrder
