#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/WorkerPool.h"
#include "process/ShellExecutor.h"

namespace tandrel {

// The installed Homebrew packages: "brew list --formula" and "brew list --cask" (run at the same
// time, off the main thread), both lists sorted and searchable, and the text "brew info" prints
// for one package at a time (the details pane). Keeps nothing across launches.
//
// Main thread only; commands run on the pool and their results come back through the main
// executor. Only the newest info request can reach the fields.
class HomebrewPackagesViewModel {
public:
    enum class Field { formulae, casks, isLoading, errorMessage, packageInfo, isLoadingInfo, infoError };

    struct Options {
        MainExecutor* main = nullptr;            // required
        WorkerPool* pool = nullptr;              // required
        std::shared_ptr<ShellExecutor> shell;    // required
    };

    explicit HomebrewPackagesViewModel(Options options);
    ~HomebrewPackagesViewModel();
    HomebrewPackagesViewModel(const HomebrewPackagesViewModel&) = delete;
    HomebrewPackagesViewModel& operator=(const HomebrewPackagesViewModel&) = delete;

    const std::vector<std::string>& formulae() const { return formulae_; }
    const std::vector<std::string>& casks() const { return casks_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::optional<std::string>& packageInfo() const { return packageInfo_; }
    bool isLoadingInfo() const { return isLoadingInfo_; }
    const std::optional<std::string>& infoError() const { return infoError_; }
    bool hasLoaded() const { return hasLoaded_; }

    // Loads both lists; does nothing while a load runs, nor after one unless forced. `done` is
    // called on the main thread when the load has ended (at once when it was skipped).
    void loadPackages(bool force, std::function<void()> done = {});
    // Starts "brew info --formula NAME" (kind "formula") or "brew info --cask NAME" (any other
    // kind) and returns; a name Homebrew could not have listed is refused without a command.
    void loadPackageInfo(const std::string& name, const std::string& kind);
    // Ends the running info request and empties the details.
    void clearPackageInfo();

    std::vector<std::string> filteredFormulae(std::string_view searchText) const;
    std::vector<std::string> filteredCasks(std::string_view searchText) const;

    // The names of one listing: non-empty, trimmed lines that are not "==>" headings, sorted
    // case-insensitively (stable); a non-zero exit fails with its standard error.
    static std::expected<std::vector<std::string>, ShellError> parsePackageNames(const ShellResult& result);

    Signal<Field> didChange;

private:
    struct ListLoad;

    void finishLoad(const std::shared_ptr<ListLoad>& load);
    void set(Field field);

    Options options_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<std::string> formulae_;
    std::vector<std::string> casks_;
    std::vector<std::string> formulaeLower_;
    std::vector<std::string> casksLower_;
    bool isLoading_ = false;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> packageInfo_;
    bool isLoadingInfo_ = false;
    std::optional<std::string> infoError_;
    bool hasLoaded_ = false;
    std::uint64_t infoGeneration_ = 0;
    std::optional<std::stop_source> infoStop_;
};

}  // namespace tandrel
