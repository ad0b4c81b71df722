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
    // Views taken over leave the rows they were: the model is reset around it.
    if (remake) beginResetModel();
    std::vector<Item> newItems;
    newItems.reserve(items_.size());
    for (std::size_t s = 0; s < newSections.size(); ++s) {
        const AllAppsSection& section = newSections[s];
        newItems.push_back({Kind::header, s, std::nullopt, section.id, section.title});
        for (const AppWithUpdate* row : section.apps) {
            const Uuid& id = row->installation.id;
            // Only the rows named are made again; the others keep the view they have.
            const auto kept = remake && !remake->contains(id) ? rowIndex_.find(id) : rowIndex_.end();
            if (kept != rowIndex_.end()) {
                Item& old = items_[std::size_t(kept->second)];
                newItems.push_back({Kind::app, s, std::move(old.view), std::move(old.key), std::nullopt});
            } else {
                newItems.push_back({Kind::app, s, makeView(*row), id.text(), std::nullopt});
            }
        }
    }
    std::unordered_map<Uuid, int> newIndex;
    newIndex.reserve(newRows.apps.size());
    for (std::size_t i = 0; i < newItems.size(); ++i)
        if (newItems[i].kind == Kind::app) newIndex.emplace(newItems[i].view->app.installation.id, int(i));
    rowIndex_ = std::move(newIndex);
    if (remake) {
        rows_ = std::move(newRows);
        sections_ = std::move(newSections);
        items_ = std::move(newItems);
        endResetModel();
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
        endResetModel();
        return;
    }
    std::vector<int> changed;
    for (std::size_t i = 0; i < newItems.size(); ++i)
        if (newItems[i].title != items_[i].title || newItems[i].view != items_[i].view) changed.push_back(int(i));
    rows_ = std::move(newRows);
    sections_ = std::move(newSections);
    items_ = std::move(newItems);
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
        const auto at = rowIndex_.find(id);
        const AppWithUpdate* row = rows_.find(id);
        if (at == rowIndex_.end() || !row) continue;
        if (const auto held = recoveryHolds.find(id); held != recoveryHolds.end())
            settings_.recoveryHolds.insert_or_assign(id, held->second);
        else
            settings_.recoveryHolds.erase(id);
        AllAppsMasterRowView view = makeView(*row);
        Item& item = items_[std::size_t(at->second)];
        if (view == *item.view) continue;
        item.view = std::move(view);
        Q_EMIT dataChanged(index(at->second), index(at->second));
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
    if (row < 0 || row >= int(items_.size()) || !items_[std::size_t(row)].view) return nullptr;
    return &*items_[std::size_t(row)].view;
}

int AllAppsListModel::rowOf(const Uuid& installationId) const {
    const auto at = rowIndex_.find(installationId);
    return at == rowIndex_.end() ? -1 : at->second;
}

std::vector<Uuid> AllAppsListModel::displayOrder() const {
    std::vector<Uuid> order;
    for (const Item& item : items_)
        if (item.kind == Kind::app) order.push_back(item.view->app.installation.id);
    return order;
}

}  // namespace tandrel
