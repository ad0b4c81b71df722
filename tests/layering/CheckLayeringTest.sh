#!/usr/bin/env bash
# Shows that scripts/check-layering.sh passes on a copy of the tree and refuses the same copy
# after one deliberate fault each: an upward include, a table row that names a layer below it
# (a cycle), a folder missing from the table, an allowed layer nothing includes, a row for a
# folder that holds no file, a folder whose files sit in two rows, two folders of one row that
# include each other, Qt outside the widgets folder, and a widget that includes the engine itself.
set -u
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fresh_copy() {
  rm -rf "$work/tree"; mkdir -p "$work/tree/docs"
  cp "$root/docs/ARCHITECTURE.md" "$work/tree/docs/"
  cp -r "$root/src" "$work/tree/"
  [ -d "$root/tools" ] && cp -r "$root/tools" "$work/tree/"
}

expect() {  # expect <what> <exit status> <text the output must contain>
  local output status
  output=$("$root/scripts/check-layering.sh" "$work/tree" 2>&1); status=$?
  if [ "$status" -ne "$2" ] || ! grep -qF -- "$3" <<<"$output"; then
    echo "FAIL $1: status $status, output:"; echo "$output"; failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

fresh_copy
expect "the tree as it is" 0 "every include follows the table"

fresh_copy
echo '#include "sources/UpdateProvider.h"' >>"$work/tree/src/model/VersionComparator.h"
expect "an upward include" 1 \
  'src/model/VersionComparator.h: includes "sources/UpdateProvider.h" (sources), which model may not include'

fresh_copy
sed -i 's/^| model | `src\/model` | base, platform |$/| model | `src\/model` | base, platform, sources |/' \
  "$work/tree/docs/ARCHITECTURE.md"
expect "a row naming a higher layer" 1 "row model may include sources, which is not a row above it"

fresh_copy
sed -i 's/^| model | `src\/model` | base, platform |$/| model | `src\/model` | base, platform, shared |/' \
  "$work/tree/docs/ARCHITECTURE.md"
expect "an allowed layer that nothing includes" 1 "row model may include shared, which no file of model includes"

fresh_copy
sed -i 's/^| install | `src\/install` |/| install | `src\/install`, `src\/empty` |/' \
  "$work/tree/docs/ARCHITECTURE.md"
expect "a row for a folder without files" 1 "row install names src/empty, which holds no file"

fresh_copy
mkdir -p "$work/tree/src/unlisted" && printf '#pragma once\n' >"$work/tree/src/unlisted/Thing.h"
expect "a folder without a row" 1 "src/unlisted/Thing.h: not in the layering table"

fresh_copy
sed -i 's/^| install | `src\/install` |/| manager | `src\/execution\/UpdateOperationManager` | base, execution |\n&/' \
  "$work/tree/docs/ARCHITECTURE.md"
expect "a folder split over two rows" 1 \
  "src/execution: holds files of two rows, execution and manager; a folder is one layer"

fresh_copy
sed -i -e '/^| execution | `src\/execution` |/d' -e 's/^| install | `src\/install` |/| install | `src\/install`, `src\/execution` |/' \
  "$work/tree/docs/ARCHITECTURE.md"
echo '#include "install/UpdatePlanExecutionService.h"' >>"$work/tree/src/execution/UpdateOperationManager.cpp"
expect "two folders of one row that include each other" 1 "folder cycle: src/"

fresh_copy
printf '#pragma once\n#include <QWidget>\n' >"$work/tree/src/model/Widget.h"
expect "Qt in the core" 1 "Qt headers included outside src/ui"

fresh_copy
printf '#pragma once\n#include <QString>\n' >"$work/tree/src/app/Label.h"
expect "Qt in the Qt-free presentation layer" 1 "Qt headers included outside src/ui"

fresh_copy
echo '#include "engine/UpdateEngine.h"' >>"$work/tree/src/ui/main/MainWindow.cpp"
expect "a widget reaching the engine itself" 1 "widgets including the engine"

exit $((failures > 0))
