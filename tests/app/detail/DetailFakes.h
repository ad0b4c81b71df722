/*
 * Stands in for the detail engine: it serves the rows, operations and context a test has put in
 * and records the requests made of it. It never answers by itself. Adoptions and size lookups are
 * stored together with their `done` callback, and the test calls that callback when the answer
 * should arrive, so it can look at the state before and after. The helper functions build rows and
 * operations that belong together through the installation id.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../ListFakes.h"
#include "app/detail/AppDetailEngine.h"

namespace tandrel::test {

// An engine whose rows, operations and answers the test sets; it records every request.
class FakeDetailEngine final : public AppDetailEngine {
public:
    std::vector<AppWithUpdate> rows;
    std::vector<DetailOperation> operations;
    ArchitectureContext context;

    std::vector<std::string> calls;
    std::vector<AppWithUpdate> updated;
    struct Adoption {
        std::vector<AppInstallation> installations;
        std::map<Uuid, std::string> tokens;
        std::function<void(std::optional<std::string>)> done;
    };
    std::vector<Adoption> adoptions;
    struct SizeLookup {
        Uuid installationId;
        bool isUpdateAvailable = false;
        std::function<void(std::optional<std::string>)> done;
    };
    std::vector<SizeLookup> sizeLookups;

    // The rows are replaced before the signal goes out, so a listener that reads apps() from its
    // handler gets the new list. Assigning `rows` directly notifies nobody.
    void setRows(std::vector<AppWithUpdate> value) {
        rows = std::move(value);
        didChange.emit(AppDetailEngine::Field::apps);
    }
    void setOperations(std::vector<DetailOperation> value) {
        operations = std::move(value);
        didChange.emit(AppDetailEngine::Field::activeOperations);
    }

    // Hands out a reference to the live vector, so the elements a caller points into are gone
    // after the next setRows.
    const std::vector<AppWithUpdate>& apps() const override { return rows; }
    std::vector<DetailOperation> activeOperations() const override { return operations; }
    ArchitectureContext architectureContext() const override { return context; }
    void performUpdate(const AppWithUpdate& row) override {
        calls.push_back("performUpdate " + row.installation.name);
        updated.push_back(row);
    }
    void cancelOperation(const Uuid& id) override { calls.push_back("cancel " + id.text()); }
    void dismissFinishedOperations(const Uuid& id) override { calls.push_back("dismiss " + id.text()); }
    void adoptWithHomebrew(std::vector<AppInstallation> installations, std::map<Uuid, std::string> tokens,
                           std::function<void(std::optional<std::string>)> done) override {
        calls.push_back("adoptWithHomebrew");
        adoptions.push_back({std::move(installations), std::move(tokens), std::move(done)});
    }
    // Recorded in `sizeLookups` and not in `calls`, so a test can compare `calls` exactly without
    // counting lookups.
    void estimateDownloadSize(const AppInstallation& installation, const std::optional<AppUpdateInfo>&,
                              bool isUpdateAvailable, std::function<void(std::optional<std::string>)> done) override {
        sizeLookups.push_back({installation.id, isUpdateAvailable, std::move(done)});
    }
};

// The row's id ties the operation to its application. The operation's own id is random, so two
// operations made for one row stay distinct.
inline DetailOperation operation(const AppWithUpdate& row, UpdateOperationState state, double progress = 0) {
    DetailOperation op;
    op.id = Uuid::random();
    op.installationId = row.id();
    op.state = state;
    op.progress = progress;
    return op;
}

// A row whose candidate comes from `provider`, with the payload given.
inline AppWithUpdate providerRow(const std::string& name, const std::string& installed, const std::string& latest,
                                 std::optional<std::string> provider, std::map<std::string, std::string> payload = {}) {
    AppWithUpdate row = withUpdate(listRow(name, provider), latest);
    // Written after withUpdate, which has to leave `updateInfo` set because the next two lines
    // dereference it.
    row.installation.currentVersion = installed;
    row.updateInfo->providerIdentifier = provider;
    row.updateInfo->actionPayload = std::move(payload);
    return row;
}

// The settings store and the services a detail pane is built over.
struct DetailServices : ListServices {
    FakeDetailEngine detailEngine;
};

}  // namespace tandrel::test
