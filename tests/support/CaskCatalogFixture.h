#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "homebrew/HomebrewCaskIndex.h"
#include "support/FakeTool.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

namespace tandrel::test {

// A catalogue of ten casks that exercises the indexing rules: a version with a build after a
// comma, a bundle identifier named by two casks, one "app" artifact in two casks, a "name" taken
// over by a later "app" artifact, disabled, deprecated and withdrawn casks, package installers.
// Four distinct bundle identifiers survive the indexing.
std::string tenCaskCatalog();

// `brew info --cask --json=v2` output for the given cask objects.
std::string caskInfoAnswer(const std::vector<std::string>& caskObjects);

// A cask index over a local catalogue host and a fake brew, in a temporary folder of its own.
struct CaskIndexFixture {
    TempDir dir;
    LocalHttpServer server{LocalHttpServer::Options{{"formulae.brew.sh"}}};
    FakeTool brew{dir.path(), "brew"};

    // Serves `catalogue` at /api/cask.json.
    explicit CaskIndexFixture(const std::string& catalogue = tenCaskCatalog());

    HomebrewCaskIndex::Options options() const;
    std::shared_ptr<HomebrewCaskIndex> makeIndex() const;
    std::size_t catalogueRequests() const;
};

}  // namespace tandrel::test
