#include "ui/list/AllAppsListModel.h"

#include <algorithm>
#include <map>
#include <set>

#include <QStringList>

#include "settings/Localization.h"

namespace tandrel {

AllAppsListModel::AllAppsListModel(QObject* parent) : QAbstractListModel(parent) {}

void AllAppsListModel::setContent(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
                                  RowSettings settings) {
    const bool settingsChanged = !(settings == settings_);
    settings_ = std::move(settings);
    build(rows, sectionStyle, nullptr, settingsChanged);
}

void AllAppsListModel::moveRows(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
                                const std::vector<Uuid>& replaced, const std::map<Uuid, std::string>& recoveryHolds) {
    for (const Uuid& id : replaced) {
        if (settings_.interactableAppIds) settings_.interactableAppIds->insert(id);
        if (const auto held = recoveryHolds.find(id); held != recoveryHolds.end())
            settings_.recoveryHolds.insert_or_assign(id, held->second);
        else
            settings_.recoveryHolds.erase(id);
    }
    const std::unordered_set<Uuid> remake(replaced.begin(), replaced.end());
    build(rows, sectionStyle, &remake, false);
}

void AllAppsListModel::build(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
                             const std::unordered_set<Uuid>* remake, bool settingsChanged) {
    AppListView::DerivedApps newRows = rows;
    std::vector<AllAppsSection> newSections =
        AllAppsMasterListView::sections(newRows.apps, newRows.sortOption, sectionStyle, newRows.statuses);
    const AppWithUpdate* const base = newRows.source ? newRows.source->data() : nullptr;
    const std::size_t sourceSize = newRows.source ? newRows.source->size() : 0;
    // Which rows are unchanged since the rows held (the same list in another order or subset, a
    // check batch's rows, a derivation over a new list): those keep their views, wherever they
    // now stand, and neither the row nor the view is read (at 10,000 rows, reading them is most of
    // a sort's work here).
    const std::shared_ptr<const UnchangedRows> unchanged = AppListView::unchangedSince(rows_, newRows);
    // The model row an unchanged row had before, or -1.
    const auto oldRowOf = [&](const AppWithUpdate* row) -> int {
        if (!base || row < base || row >= base + sourceSize) return -1;
        const std::optional<std::size_t> was = unchanged->positionBefore(std::size_t(row - base));
        return was && *was < rowOfSource_.size() ? rowOfSource_[*was] : -1;
    };

    // What the persistent indexes (the current row, the selection, the header widgets) stand on, so
    // they are put back on the same installations and sections afterwards.
    const QModelIndexList persistent = persistentIndexList();
    std::vector<const Item*> persistentItems;
    persistentItems.reserve(std::size_t(persistent.size()));
    for (const QModelIndex& index : persistent)
        persistentItems.push_back(index.isValid() && index.row() < int(items_.size()) ? &items_[std::size_t(index.row())]
                                                                                       : nullptr);

    // Made in the storage the list before last was in: at 10,000 rows a new one is a fresh mapping
    // of a megabyte, each of whose pages the main thread would fault in on the way.
    std::vector<Item> newItems = std::move(spareItems_);
    newItems.clear();
    newItems.reserve(newRows.apps.size() + newSections.size());
    std::vector<int> newRowOfSource(sourceSize, -1);
    std::vector<bool> remade;  // by new model row: its view is new or shows something else
    remade.reserve(newRows.apps.size() + newSections.size());
    for (std::size_t s = 0; s < newSections.size(); ++s) {
        const AllAppsSection& section = newSections[s];
        newItems.push_back({Kind::header, s, nullptr, nullptr, Uuid{}, section.id, section.title});
        remade.push_back(false);
        for (const AppWithUpdate* row : section.apps) {
            // An unchanged row keeps its view. A row without a view yet was never drawn: it gets
            // one, from its new row, when it is.
            std::unique_ptr<AllAppsMasterRowView> view;
            const int oldRow = oldRowOf(row);
            Item* const old = oldRow >= 0 && std::size_t(oldRow) < items_.size() &&
                                      items_[std::size_t(oldRow)].kind == Kind::app
                                  ? &items_[std::size_t(oldRow)]
                                  : nullptr;
            const bool kept = old != nullptr;
            const Uuid id = kept ? old->id : row->installation.id;
            const bool replaced = remake && remake->contains(id);
            if (kept) view = std::move(old->view);
            bool changed = !kept;
            if (view && (settingsChanged || replaced)) changed = applySettings(*view);
            newItems.push_back({Kind::app, s, std::move(view), row, id, {}, std::nullopt});
            remade.push_back(changed);
            if (base && row >= base && row < base + sourceSize) newRowOfSource[std::size_t(row - base)] = int(newItems.size()) - 1;
        }
    }

    const bool sameShape = std::ranges::equal(items_, newItems, [](const Item& a, const Item& b) { return a.sameKey(b); });
    if (sameShape) {
        std::vector<int> changed;
        for (std::size_t i = 0; i < newItems.size(); ++i)
            if (remade[i] || newItems[i].title != items_[i].title) changed.push_back(int(i));
        rows_ = std::move(newRows);
        sections_ = std::move(newSections);
        keepItems(std::move(newItems));
        rowOfSource_ = std::move(newRowOfSource);
        for (int row : changed) Q_EMIT dataChanged(index(row), index(row));
        return;
    }

    Q_EMIT layoutAboutToBeChanged();
    // A header stays on its section; the header of a section that is gone moves to a new section
    // that has none, in order, so that its widget shows that section instead of a new one being made.
    std::vector<int> headerRows;  // each section's header row, in order
    for (std::size_t i = 0, s = 0; s < newSections.size(); i += newSections[s++].apps.size() + 1)
        headerRows.push_back(int(i));
    std::map<const Item*, int> headerRowOf;
    std::vector<const Item*> goneHeaders;
    std::set<int> claimed;
    for (const Item* item : persistentItems) {
        if (!item || item->kind != Kind::header || headerRowOf.contains(item)) continue;
        int row = -1;
        for (const int at : headerRows)
            if (newItems[std::size_t(at)].sectionId == item->sectionId) row = at;
        headerRowOf[item] = row;
        if (row >= 0)
            claimed.insert(row);
        else
            goneHeaders.push_back(item);
    }
    auto unclaimed = headerRows.begin();
    for (const Item* item : goneHeaders) {
        while (unclaimed != headerRows.end() && claimed.contains(*unclaimed)) ++unclaimed;
        if (unclaimed == headerRows.end()) break;
        headerRowOf[item] = *unclaimed++;
    }
    QModelIndexList moved;
    moved.reserve(persistent.size());
    for (const Item* item : persistentItems) {
        int row = -1;
        if (item && item->kind == Kind::app) {
            if (const AppWithUpdate* found = newRows.find(item->id))
                if (found >= base && found < base + sourceSize) row = newRowOfSource[std::size_t(found - base)];
        } else if (item) {
            row = headerRowOf[item];
        }
        moved.push_back(row >= 0 ? createIndex(row, 0) : QModelIndex());
    }
    rows_ = std::move(newRows);
    sections_ = std::move(newSections);
    keepItems(std::move(newItems));
    rowOfSource_ = std::move(newRowOfSource);
    changePersistentIndexList(persistent, moved);
    Q_EMIT layoutChanged();
}

void AllAppsListModel::keepItems(std::vector<Item> items) {
    std::swap(items_, items);
    items.clear();
    spareItems_ = std::move(items);
}

AllAppsMasterRowView AllAppsListModel::makeView(const AppWithUpdate& row) const {
    AllAppsMasterRowView view;
    view.app = row;
    applySettings(view);
    return view;
}

bool AllAppsListModel::applySettings(AllAppsMasterRowView& view) const {
    const Uuid& id = view.app.installation.id;
    const auto held = settings_.recoveryHolds.find(id);
    const std::optional<std::string> recoveryHold =
        held == settings_.recoveryHolds.end() ? std::nullopt : std::optional<std::string>(held->second);
    const bool greyedOut = settings_.interactableAppIds && !settings_.interactableAppIds->contains(id);
    const bool failed = settings_.failedUpdates.contains(id);
    if (view.isGreyedOut == greyedOut && view.iconSize == settings_.iconSize &&
        view.showArchBadge == settings_.showArchBadge && view.showUpToDateDots == settings_.showUpToDateDots &&
        view.textScale == settings_.textScale && view.recoveryHold == recoveryHold && view.lastUpdateFailed == failed)
        return false;
    view.isGreyedOut = greyedOut;
    view.iconSize = settings_.iconSize;
    view.showArchBadge = settings_.showArchBadge;
    view.showUpToDateDots = settings_.showUpToDateDots;
    view.textScale = settings_.textScale;
    view.recoveryHold = recoveryHold;
    view.lastUpdateFailed = failed;
    return true;
}

void AllAppsListModel::replaceRows(const AppListView::DerivedApps& rows, const std::vector<Uuid>& replaced,
                                   const std::map<Uuid, std::string>& recoveryHolds) {
    const std::shared_ptr<const UnchangedRows> unchanged = AppListView::unchangedSince(rows_, rows);
    // The sections point into the list the rows came from; they point into the new one now.
    if (rows_.source && rows.source && rows_.source != rows.source) {
        const AppWithUpdate* const before = rows_.source->data();
        const AppWithUpdate* const after = rows.source->data();
        for (AllAppsSection& section : sections_)
            for (const AppWithUpdate*& row : section.apps) row = after + (row - before);
        for (Item& item : items_)
            if (item.row) item.row = after + (item.row - before);
    }
    rows_ = rows;
    for (const Uuid& id : replaced) {
        const int at = rowOf(id);
        const AppWithUpdate* row = rows_.find(id);
        if (at < 0 || !row) continue;
        if (const auto held = recoveryHolds.find(id); held != recoveryHolds.end())
            settings_.recoveryHolds.insert_or_assign(id, held->second);
        else
            settings_.recoveryHolds.erase(id);
        Item& item = items_[std::size_t(at)];
        item.row = row;
        if (!item.view) continue;  // never drawn: its view is made from the new row when it is
        // An unchanged row shows what it showed, with its own settings (its recovery hold).
        const bool same = unchanged->positionBefore(std::size_t(row - rows_.source->data())).has_value();
        if (same) {
            if (!applySettings(*item.view)) continue;
        } else {
            *item.view = makeView(*row);
        }
        Q_EMIT dataChanged(index(at), index(at));
    }
}

int AllAppsListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(items_.size());
}

QVariant AllAppsListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(items_.size())) return {};
    const Item& item = items_[std::size_t(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(item.kind == Kind::header ? item.title.value_or("")
                                                                    : shownApp(item).installation.name);
        case Qt::ToolTipRole:
            if (item.kind == Kind::app && view(item).recoveryHold) return QString::fromStdString(*view(item).recoveryHold);
            if (item.kind == Kind::app && view(item).showsLicenseMark())
                return QString::fromStdString(view(item).licenseReview()->explanation());
            if (item.kind == Kind::app && view(item).showsEditionMark())
                return QString::fromStdString(localized("Newer edition already installed; this copy is retained."));
            return {};
        case Qt::AccessibleDescriptionRole: {
            // The marks beside the name are symbols only: assistive tools read their labels.
            if (item.kind != Kind::app) return {};
            QStringList marks;
            if (view(item).showsLicenseMark()) marks << QString::fromStdString(localized("Check license before updating"));
            if (view(item).showsEditionMark()) marks << QString::fromStdString(localized("Newer edition already installed"));
            return marks.join(QStringLiteral(", "));
        }
        case KindRole: return int(item.kind);
        case IdRole: return QString::fromStdString(item.kind == Kind::header ? item.sectionId : item.id.text());
        default: return {};
    }
}

Qt::ItemFlags AllAppsListModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= int(items_.size())) return Qt::NoItemFlags;
    // Headers are ordinary rows without a selection value.
    if (items_[std::size_t(index.row())].kind == Kind::header) return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

const AllAppsSection* AllAppsListModel::section(int row) const {
    if (row < 0 || row >= int(items_.size())) return nullptr;
    return &sections_[items_[std::size_t(row)].section];
}

const AllAppsMasterRowView* AllAppsListModel::rowView(int row) const {
    if (row < 0 || row >= int(items_.size())) return nullptr;
    const Item& item = items_[std::size_t(row)];
    return item.kind == Kind::app ? &view(item) : nullptr;
}

const AllAppsMasterRowView& AllAppsListModel::view(const Item& item) const {
    if (!item.view) item.view = std::make_unique<AllAppsMasterRowView>(makeView(*item.row));
    return *item.view;
}

int AllAppsListModel::rowOf(const Uuid& installationId) const {
    const AppWithUpdate* row = rows_.find(installationId);
    if (!row || !rows_.source) return -1;
    const std::size_t at = std::size_t(row - rows_.source->data());
    return at < rowOfSource_.size() ? rowOfSource_[at] : -1;
}

std::vector<Uuid> AllAppsListModel::displayOrder() const {
    std::vector<Uuid> order;
    order.reserve(items_.size());
    for (const Item& item : items_)
        if (item.kind == Kind::app) order.push_back(item.id);
    return order;
}

}  // namespace tandrel
