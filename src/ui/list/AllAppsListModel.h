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
// (AllAppsMasterRowView). New content keeps the view of every row whose application and settings
// did not change, whatever its new place; it is told as changed rows when the headers and rows
// stay in place, else as a new layout that keeps every persistent index (the current row, the
// selection, the header widgets) on its installation or section. The model is never reset, so a
// search, a sort change or a check run's end costs the rows that changed, not the whole list.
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
        // None: every listed row.
        std::optional<std::set<Uuid>> interactableAppIds;
        double iconSize = 32;
        bool showArchBadge = false;
        bool showUpToDateDots = true;
        double textScale = 1.0;
        // Why an application's updates wait for recovery, by installation.
        std::map<Uuid, std::string> recoveryHolds;
        std::set<Uuid> failedUpdates;
        bool operator==(const RowSettings&) const = default;
    };

    explicit AllAppsListModel(QObject* parent = nullptr);

    // Sections a derivation result (in its own order, not sorted again) and updates the model. The
    // model keeps a copy of the result (its row pointers; the rows and their index are shared),
    // which keeps the rows the sections point to.
    void setContent(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle, RowSettings settings);

    // The same rows in the same places, some of them replaced (`replaced`, by installation id): only
    // those are made again and reported changed. The rows' settings are those given last, with the
    // replaced rows' recovery holds from `recoveryHolds`.
    void replaceRows(const AppListView::DerivedApps& rows, const std::vector<Uuid>& replaced,
                     const std::map<Uuid, std::string>& recoveryHolds);

    // The rows after some were replaced (`replaced`: those listed now), moved, added or dropped
    // where the order puts them: the list is sectioned again, and only the views of replaced rows
    // whose content changed are made again.
    void moveRows(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
                  const std::vector<Uuid>& replaced, const std::map<Uuid, std::string>& recoveryHolds);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const std::vector<AllAppsSection>& sections() const { return sections_; }
    // The settings every row view has (the last given, with the replaced rows' own).
    const RowSettings& settings() const { return settings_; }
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
        // Application rows: the view, made when the row is first drawn or read (a large list's
        // first fill makes only the views on screen); held apart, so a row moves cheaply.
        mutable std::unique_ptr<AllAppsMasterRowView> view;
        const AppWithUpdate* row = nullptr;  // application rows: the row, in the list held (rows_)
        Uuid id;                             // application rows: the installation
        std::string sectionId;                       // headers
        std::optional<std::string> title;            // headers
        bool sameKey(const Item& other) const {
            return kind == other.kind && (kind == Kind::app ? id == other.id : sectionId == other.sectionId);
        }
    };

    // Takes `items` as the rows, keeping the storage of the ones they replace for the next list.
    void keepItems(std::vector<Item> items);
    AllAppsMasterRowView makeView(const AppWithUpdate& row) const;
    // The application row's view, made now if it has none.
    const AllAppsMasterRowView& view(const Item& item) const;
    // What the application row shows: its view's application, else its row.
    static const AppWithUpdate& shownApp(const Item& item) { return item.view ? item.view->app : *item.row; }
    // Gives a kept view the current settings; whether anything it shows changed.
    bool applySettings(AllAppsMasterRowView& view) const;
    // Sections the rows and updates the model. Each row keeps the view it had when its application
    // is the same (`remake`: rows replaced, kept only when their content is equal).
    // `settingsChanged`: the settings every row reads changed since the last build (else only
    // the replaced rows' may have).
    void build(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
               const std::unordered_set<Uuid>* remake, bool settingsChanged);

    AppListView::DerivedApps rows_;
    std::vector<AllAppsSection> sections_;
    std::vector<Item> items_;
    std::vector<Item> spareItems_;  // empty; the storage the next list is made in
    // The model row of each position of the list the rows point into (-1: not listed); an
    // installation is found through the rows' id lookup, so no index by id is built per change.
    std::vector<int> rowOfSource_;
    RowSettings settings_;
};

}  // namespace tandrel
