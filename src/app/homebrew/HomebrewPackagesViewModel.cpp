/*
 * Runs the brew listings and info commands on the worker pool and turns their output into fields
 * announced through didChange. loadPackages starts both listings, whose results meet in a shared
 * ListLoad on the main thread; finishLoad then publishes both lists or one error. Info requests
 * are numbered, so a result that comes back late is dropped. Pool tasks use their own copies of
 * the shell and executor pointers, and posted results test alive_ before touching the object,
 * which may be gone by then.
 */
#include "app/homebrew/HomebrewPackagesViewModel.h"

#include <algorithm>
#include <utility>

#include "app/list/AppRowOrder.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "homebrew/BrewJob.h"
#include "homebrew/HomebrewUpgradePreflight.h"

namespace tandrel {

namespace {

constexpr std::string_view kListFailure = "Failed to fetch Homebrew packages: ";

std::string describe(const ProcessRunnerError& error) { return error.description(); }

// Picks the names whose lower-cased twin at the same index contains the lower-cased search text,
// and returns them in their original spelling and order. An empty search returns the names without
// looking at lower. The loop stops at the shorter vector, so neither is read past its end.
std::vector<std::string> filtered(const std::vector<std::string>& names, const std::vector<std::string>& lower,
                                  std::string_view searchText) {
    if (searchText.empty()) return names;
    const std::string needle = toLower(searchText);
    std::vector<std::string> result;
    for (std::size_t i = 0; i < names.size() && i < lower.size(); ++i)
        if (lower[i].find(needle) != std::string::npos) result.push_back(names[i]);
    return result;
}

std::vector<std::string> lowered(const std::vector<std::string>& names) {
    std::vector<std::string> result;
    result.reserve(names.size());
    for (const auto& name : names) result.push_back(toLower(name));
    return result;
}

}  // namespace

// One list load: both commands' results, gathered on the main thread.
struct HomebrewPackagesViewModel::ListLoad {
    std::stop_source stop;
    std::optional<std::expected<ShellResult, ProcessRunnerError>> formulae;
    std::optional<std::expected<ShellResult, ProcessRunnerError>> casks;
    std::function<void()> done;
};

HomebrewPackagesViewModel::HomebrewPackagesViewModel(Options options) : options_(std::move(options)) {
    requireDependency(options_.main, "HomebrewPackagesViewModel", "main");
    requireDependency(options_.pool, "HomebrewPackagesViewModel", "pool");
    requireDependency(options_.shell, "HomebrewPackagesViewModel", "shell");
}

HomebrewPackagesViewModel::~HomebrewPackagesViewModel() {
    if (infoStop_) infoStop_->request_stop();
}

void HomebrewPackagesViewModel::set(Field field) { didChange.emit(field); }

std::expected<std::vector<std::string>, ShellError> HomebrewPackagesViewModel::parsePackageNames(
    const ShellResult& result) {
    if (result.exitCode != 0) return std::unexpected(ShellError{ShellError::Kind::commandFailed, result.standardError});
    std::vector<std::string> names;
    for (const auto& piece : splitNonEmpty(result.standardOutput, '\n')) {
        std::string name = trimWhitespace(piece);
        // Trimming comes before both tests, so a line holding only blanks becomes empty and is
        // dropped, and an indented heading is still recognised.
        if (name.empty() || name.starts_with("==>")) continue;
        names.push_back(std::move(name));
    }
    std::ranges::stable_sort(names, [](const std::string& a, const std::string& b) {
        return AppRowOrder::compareLocalized(a, b) < 0;
    });
    return names;
}

void HomebrewPackagesViewModel::loadPackages(bool force, std::function<void()> done) {
    // A skipped call still runs done, so a caller can wait on it; when a load is already under
    // way, done runs before that load has finished. force overrides hasLoaded_ but not isLoading_,
    // so two loads never overlap.
    if (isLoading_ || (hasLoaded_ && !force)) {
        if (done) done();
        return;
    }
    isLoading_ = true;
    set(Field::isLoading);
    errorMessage_.reset();
    set(Field::errorMessage);

    auto load = std::make_shared<ListLoad>();
    load->done = std::move(done);
    const auto start = [this, load](std::string command, bool formula) {
        options_.pool->submit([this, alive = std::weak_ptr<int>(alive_), load, shell = options_.shell,
                               main = options_.main, command = std::move(command), formula] {
            auto result = shell->run(command, {}, load->stop.get_token());
            main->post([this, alive, load, formula, result = std::move(result)] {
                if (!alive.lock()) return;
                (formula ? load->formulae : load->casks) = std::move(result);
                // The formula list is read first: its failure cancels the cask command.
                if (load->formulae && (!*load->formulae || load->formulae->value().exitCode != 0))
                    load->stop.request_stop();
                // Both slots are filled on the main thread, so they need no lock, and just the
                // later of the two posts finds both set. A cancelled cask command still has to
                // report back before the load can end.
                if (load->formulae && load->casks) finishLoad(load);
            });
        });
    };
    start("brew list --formula", true);
    start("brew list --cask", false);
}

void HomebrewPackagesViewModel::finishLoad(const std::shared_ptr<ListLoad>& load) {
    std::optional<std::string> failure;
    std::vector<std::string> formulae;
    std::vector<std::string> casks;
    // Formulae are judged before casks, so when a formula failure cancelled the cask command, the
    // message tells the real cause and not the cancellation. The lists stay local until both have
    // parsed: a good formula list with a failed cask list shows neither.
    for (int pass = 0; pass < 2 && !failure; ++pass) {
        const auto& result = pass == 0 ? *load->formulae : *load->casks;
        if (!result) {
            failure = describe(result.error());
            break;
        }
        auto names = parsePackageNames(*result);
        if (!names) {
            failure = names.error().description();
            break;
        }
        (pass == 0 ? formulae : casks) = std::move(*names);
    }
    if (failure) {
        errorMessage_ = std::string(kListFailure) + *failure;
        set(Field::errorMessage);
        formulae_.clear();
        set(Field::formulae);
        casks_.clear();
        set(Field::casks);
    } else {
        formulae_ = std::move(formulae);
        set(Field::formulae);
        formulaeLower_ = lowered(formulae_);
        casks_ = std::move(casks);
        set(Field::casks);
        casksLower_ = lowered(casks_);
    }
    // Set after a failure as well, so a later loadPackages needs force to try again.
    hasLoaded_ = true;
    isLoading_ = false;
    set(Field::isLoading);
    if (load->done) load->done();
}

void HomebrewPackagesViewModel::loadPackageInfo(const std::string& name, const std::string& kind) {
    if (infoStop_) infoStop_->request_stop();
    // Each request takes the next number, even one refused below. If request 1 is still running
    // when request 2 starts, its result arrives with generation 1 against an infoGeneration_ of 2
    // and is ignored, even when the command finished before the stop reached it.
    const std::uint64_t generation = ++infoGeneration_;
    isLoadingInfo_ = true;
    set(Field::isLoadingInfo);
    packageInfo_.reset();
    set(Field::packageInfo);
    infoError_.reset();
    set(Field::infoError);

    // Names reach the shell unquoted: only a name Homebrew could have listed goes on a command line.
    if (!isValidHomebrewPackageName(name)) {
        infoStop_.reset();
        infoError_ = std::string(HomebrewUpgradePreflight::kInvalidName);
        set(Field::infoError);
        isLoadingInfo_ = false;
        set(Field::isLoadingInfo);
        return;
    }
    const std::string command = "brew info " + std::string(kind == "formula" ? "--formula" : "--cask") + " " + name;
    // A stop_source that has been asked to stop stays that way, so each command needs a fresh one.
    infoStop_.emplace();
    options_.pool->submit([this, alive = std::weak_ptr<int>(alive_), shell = options_.shell, main = options_.main,
                           command, generation, stop = infoStop_->get_token()] {
        auto result = shell->run(command, {}, stop);
        main->post([this, alive, generation, result = std::move(result)] {
            if (!alive.lock() || generation != infoGeneration_) return;  // a newer request or a clear
            if (!result) {
                infoError_ = describe(result.error());
                set(Field::infoError);
            } else if (result->exitCode == 0) {
                packageInfo_ = trimWhitespace(result->standardOutput);
                set(Field::packageInfo);
            } else {
                infoError_ = !result->standardError.empty()
                                 ? result->standardError
                                 : "brew info exited with code " + std::to_string(result->exitCode);
                set(Field::infoError);
            }
            isLoadingInfo_ = false;
            set(Field::isLoadingInfo);
        });
    });
}

void HomebrewPackagesViewModel::clearPackageInfo() {
    if (infoStop_) infoStop_->request_stop();
    // The stop request may come too late for a command that has already ended; the new number
    // makes its posted result fail the generation test, so the emptied fields stay empty.
    ++infoGeneration_;
    packageInfo_.reset();
    set(Field::packageInfo);
    infoError_.reset();
    set(Field::infoError);
    isLoadingInfo_ = false;
    set(Field::isLoadingInfo);
}

std::vector<std::string> HomebrewPackagesViewModel::filteredFormulae(std::string_view searchText) const {
    return filtered(formulae_, formulaeLower_, searchText);
}

std::vector<std::string> HomebrewPackagesViewModel::filteredCasks(std::string_view searchText) const {
    return filtered(casks_, casksLower_, searchText);
}

}  // namespace tandrel
