#pragma once

#include <QAbstractListModel>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/list/AllAppsMasterListView.h"
#include "app/list/AllAppsMasterRowView.h"
#include "app/list/AppListView.h"

namespace tandrel {

// The sectioned list as one flat list model: each section's header row (not selectable), then one
// row per application of the section. Each application row carries what it shows
// (AllAppsMasterRowView); when new content keeps the same header and row order, only the rows
// whose shown values differ are reported changed, so an unchanged row is not redrawn.
class AllAppsListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1,  // Kind
        IdRole,                       // the installation id (rows) or section id (headers), as text
    };
    enum class Kind { header, app };

    // What every row view takes from the list and the settings.
    struct RowSettings {
        std::set<Uuid> interactableAppIds;
        double iconSize = 32;
        bool showArchBadge = false;
        bool showUpToDateDots = true;
        double textScale = 1.0;
        // Why an application's updates wait for recovery, by installation.
        std::map<Uuid, std::string> recoveryHolds;
        std::set<Uuid> failedUpdates;
    };

    explicit AllAppsListModel(QObject* parent = nullptr);

    // Sections a derivation result (in its own order, not sorted again) and updates the model. The
    // model keeps the result, which keeps the rows the sections point to.
    void setContent(AppListView::DerivedApps rows, AllAppsMasterSectionStyle sectionStyle, RowSettings settings);

    // The same rows in the same places, some of them replaced (`replaced`, by installation id): only
    // those are made again and reported changed. The rows' settings are those given last, with the
    // replaced rows' recovery holds from `recoveryHolds`.
    void replaceRows(AppListView::DerivedApps rows, const std::vector<Uuid>& replaced,
                     const std::map<Uuid, std::string>& recoveryHolds);

    // The rows after some were replaced (`replaced`: those listed now), moved, added or dropped
    // where the order puts them: the list is sectioned again, and only the replaced rows' views
    // are made again.
    void moveRows(AppListView::DerivedApps rows, AllAppsMasterSectionStyle sectionStyle,
                  const std::vector<Uuid>& replaced, const std::map<Uuid, std::string>& recoveryHolds);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const std::vector<AllAppsSection>& sections() const { return sections_; }
    Kind kind(int row) const { return items_[std::size_t(row)].kind; }
    // The header's section, or the application row's view.
    const AllAppsSection* section(int row) const;
    const AllAppsMasterRowView* rowView(int row) const;
    // The model row of an installation, or -1.
    int rowOf(const Uuid& installationId) const;
    // The installation ids in display order.
    std::vector<Uuid> displayOrder() const;

private:
    struct Item {
        Kind kind = Kind::app;
        std::size_t section = 0;
        std::unique_ptr<AllAppsMasterRowView> view;  // application rows; held apart, so a row moves cheaply
        std::string key;                             // section id, or installation id
        std::optional<std::string> title;            // headers
    };

    AllAppsMasterRowView makeView(const AppWithUpdate& row) const;
    // Sections the rows and updates the model; with `remake`, the views of the other rows are
    // taken over from the rows they were, and the change is told as a new layout that keeps every
    // persistent index (selection, header widgets) on its row.
    void build(AppListView::DerivedApps rows, AllAppsMasterSectionStyle sectionStyle,
               const std::unordered_set<Uuid>* remake);

    AppListView::DerivedApps rows_;
    std::vector<AllAppsSection> sections_;
    std::vector<Item> items_;
    // The model row of each position of the list the rows point into (-1: not listed); an
    // installation is found through the rows' id lookup, so no index by id is built per change.
    std::vector<int> rowOfSource_;
    RowSettings settings_;
};

}  // namespace tandrel
