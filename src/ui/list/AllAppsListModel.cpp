#include "ui/list/AllAppsListModel.h"

#include <algorithm>

#include <QStringList>

#include "settings/Localization.h"

namespace tandrel {

AllAppsListModel::AllAppsListModel(QObject* parent) : QAbstractListModel(parent) {}

void AllAppsListModel::setContent(AppListView::DerivedApps rows, AllAppsMasterSectionStyle sectionStyle,
                                  RowSettings settings) {
    settings_ = std::move(settings);
    build(std::move(rows), sectionStyle, nullptr);
}

void AllAppsListModel::moveRows(AppListView::DerivedApps rows, AllAppsMasterSectionStyle sectionStyle,
                                const std::vector<Uuid>& replaced, const std::map<Uuid, std::string>& recoveryHolds) {
    for (const Uuid& id : replaced) {
        settings_.interactableAppIds.insert(id);
        if (const auto held = recoveryHolds.find(id); held != recoveryHolds.end())
            settings_.recoveryHolds.insert_or_assign(id, held->second);
        else
            settings_.recoveryHolds.erase(id);
    }
    const std::unordered_set<Uuid> remake(replaced.begin(), replaced.end());
    build(std::move(rows), sectionStyle, &remake);
}

void AllAppsListModel::build(AppListView::DerivedApps rows, AllAppsMasterSectionStyle sectionStyle,
                             const std::unordered_set<Uuid>* remake) {
    AppListView::DerivedApps newRows = std::move(rows);
    std::vector<AllAppsSection> newSections =
        AllAppsMasterListView::sections(newRows.apps, newRows.sortOption, sectionStyle);
    const AppWithUpdate* const base = newRows.source ? newRows.source->data() : nullptr;
    const std::size_t sourceSize = newRows.source ? newRows.source->size() : 0;
    // Every position of the list holds the same application as in the list before (the rows were
    // patched, not derived), so a row's old view is found by its position.
    const bool takeOver = remake && rows_.source && rows_.source->size() == sourceSize && rowOfSource_.size() == sourceSize;

    // What the persistent indexes (the current row, the selection, the header widgets) stand on, so
    // they are put back on the same installations and sections afterwards.
    QModelIndexList persistent;
    std::vector<std::pair<Kind, std::string>> persistentKeys;
    if (remake) {
        Q_EMIT layoutAboutToBeChanged();
        persistent = persistentIndexList();
        persistentKeys.reserve(std::size_t(persistent.size()));
        for (const QModelIndex& index : persistent) {
            const bool valid = index.isValid() && index.row() < int(items_.size());
            persistentKeys.emplace_back(valid ? items_[std::size_t(index.row())].kind : Kind::header,
                                        valid ? items_[std::size_t(index.row())].key : std::string());
        }
    }

    std::vector<Item> newItems;
    newItems.reserve(newRows.apps.size() + newSections.size());
    std::vector<int> newRowOfSource(sourceSize, -1);
    for (std::size_t s = 0; s < newSections.size(); ++s) {
        const AllAppsSection& section = newSections[s];
        newItems.push_back({Kind::header, s, nullptr, section.id, section.title});
        for (const AppWithUpdate* row : section.apps) {
            const Uuid& id = row->installation.id;
            // Only the rows named are made again; the others keep the view they have.
            Item* old = nullptr;
            if (takeOver && !remake->contains(id)) {
                const int oldRow = rowOfSource_[std::size_t(row - base)];
                if (oldRow >= 0 && items_[std::size_t(oldRow)].view &&
                    items_[std::size_t(oldRow)].view->app.installation.id == id)
                    old = &items_[std::size_t(oldRow)];
            }
            if (old) {
                newItems.push_back({Kind::app, s, std::move(old->view), std::move(old->key), std::nullopt});
            } else {
                newItems.push_back({Kind::app, s, std::make_unique<AllAppsMasterRowView>(makeView(*row)), id.text(),
                                    std::nullopt});
            }
            if (base && row >= base && row < base + sourceSize) newRowOfSource[std::size_t(row - base)] = int(newItems.size()) - 1;
        }
    }
    if (remake) {
        QModelIndexList moved;
        moved.reserve(persistent.size());
        for (const auto& [kind, key] : persistentKeys) {
            int row = -1;
            if (kind == Kind::app) {
                if (const auto id = Uuid::parse(key))
                    if (const AppWithUpdate* found = newRows.find(*id))
                        if (found >= base && found < base + sourceSize) row = newRowOfSource[std::size_t(found - base)];
            } else {
                // Each section is its header and then its rows.
                for (std::size_t i = 0, s = 0; s < newSections.size() && row < 0; i += newSections[s++].apps.size() + 1)
                    if (newItems[i].key == key) row = int(i);
            }
            moved.push_back(row >= 0 ? createIndex(row, 0) : QModelIndex());
        }
        rows_ = std::move(newRows);
        sections_ = std::move(newSections);
        items_ = std::move(newItems);
        rowOfSource_ = std::move(newRowOfSource);
        changePersistentIndexList(persistent, moved);
        Q_EMIT layoutChanged();
        return;
    }

    const bool sameShape = std::ranges::equal(items_, newItems, [](const Item& a, const Item& b) {
        return a.kind == b.kind && a.key == b.key;
    });
    if (!sameShape) {
        beginResetModel();
        rows_ = std::move(newRows);
        sections_ = std::move(newSections);
        items_ = std::move(newItems);
        rowOfSource_ = std::move(newRowOfSource);
        endResetModel();
        return;
    }
    std::vector<int> changed;
    for (std::size_t i = 0; i < newItems.size(); ++i) {
        const bool viewChanged = bool(newItems[i].view) != bool(items_[i].view) ||
                                 (newItems[i].view && *newItems[i].view != *items_[i].view);
        if (newItems[i].title != items_[i].title || viewChanged) changed.push_back(int(i));
    }
    rows_ = std::move(newRows);
    sections_ = std::move(newSections);
    items_ = std::move(newItems);
    rowOfSource_ = std::move(newRowOfSource);
    for (int row : changed) Q_EMIT dataChanged(index(row), index(row));
}

AllAppsMasterRowView AllAppsListModel::makeView(const AppWithUpdate& row) const {
    AllAppsMasterRowView view{row,
                              !settings_.interactableAppIds.contains(row.installation.id),
                              settings_.iconSize,
                              settings_.showArchBadge,
                              settings_.showUpToDateDots,
                              settings_.textScale,
                              std::nullopt,
                              settings_.failedUpdates.contains(row.installation.id)};
    if (const auto held = settings_.recoveryHolds.find(row.installation.id); held != settings_.recoveryHolds.end())
        view.recoveryHold = held->second;
    return view;
}

void AllAppsListModel::replaceRows(AppListView::DerivedApps rows, const std::vector<Uuid>& replaced,
                                   const std::map<Uuid, std::string>& recoveryHolds) {
    // The sections point into the list the rows came from; they point into the new one now.
    if (rows_.source && rows.source && rows_.source != rows.source) {
        const AppWithUpdate* const before = rows_.source->data();
        const AppWithUpdate* const after = rows.source->data();
        for (AllAppsSection& section : sections_)
            for (const AppWithUpdate*& row : section.apps) row = after + (row - before);
    }
    rows_ = std::move(rows);
    for (const Uuid& id : replaced) {
        const int at = rowOf(id);
        const AppWithUpdate* row = rows_.find(id);
        if (at < 0 || !row) continue;
        if (const auto held = recoveryHolds.find(id); held != recoveryHolds.end())
            settings_.recoveryHolds.insert_or_assign(id, held->second);
        else
            settings_.recoveryHolds.erase(id);
        AllAppsMasterRowView view = makeView(*row);
        Item& item = items_[std::size_t(at)];
        if (view == *item.view) continue;
        *item.view = std::move(view);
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
                                                                    : item.view->app.installation.name);
        case Qt::ToolTipRole:
            if (item.kind == Kind::app && item.view->recoveryHold) return QString::fromStdString(*item.view->recoveryHold);
            if (item.kind == Kind::app && item.view->showsLicenseMark())
                return QString::fromStdString(item.view->licenseReview()->explanation());
            if (item.kind == Kind::app && item.view->showsEditionMark())
                return QString::fromStdString(localized("Newer edition already installed; this copy is retained."));
            return {};
        case Qt::AccessibleDescriptionRole: {
            // The marks beside the name are symbols only: assistive tools read their labels.
            if (item.kind != Kind::app) return {};
            QStringList marks;
            if (item.view->showsLicenseMark()) marks << QString::fromStdString(localized("Check license before updating"));
            if (item.view->showsEditionMark()) marks << QString::fromStdString(localized("Newer edition already installed"));
            return marks.join(QStringLiteral(", "));
        }
        case KindRole: return int(item.kind);
        case IdRole: return QString::fromStdString(item.key);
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
    return items_[std::size_t(row)].view.get();
}

int AllAppsListModel::rowOf(const Uuid& installationId) const {
    const AppWithUpdate* row = rows_.find(installationId);
    if (!row || !rows_.source) return -1;
    const std::size_t at = std::size_t(row - rows_.source->data());
    return at < rowOfSource_.size() ? rowOfSource_[at] : -1;
}

std::vector<Uuid> AllAppsListModel::displayOrder() const {
    std::vector<Uuid> order;
    for (const Item& item : items_)
        if (item.kind == Kind::app) order.push_back(item.view->app.installation.id);
    return order;
}

}  // namespace tandrel
