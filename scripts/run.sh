#!/usr/bin/env bash
# Builds Tandrel (installing what is missing, as the test script does) and starts it.
#   ./scripts/run.sh            scans the folders in the settings (/Applications and ~/Applications
#                               by default)
#   ./scripts/run.sh --sample   first writes a sample library of a dozen application bundles with
#                               real identifiers, old versions and real update addresses into
#                               ~/.local/share/Tandrel/SampleLibrary and adds it to the scan folders
# Further arguments go to the program (for example --test-update <bundle identifier>).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target Tandrel | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
[ -x build/Tandrel ] || { echo "run: the build did not produce build/Tandrel" >&2; exit 1; }

arguments=()
if [ "${1:-}" = "--sample" ]; then
  shift
  data=${XDG_DATA_HOME:-$HOME/.local/share}
  folder="$data/Tandrel/SampleLibrary"
  ./scripts/write-sample-library.sh "$folder"
  arguments+=(--add-scan-folder "$folder")
fi
exec ./build/Tandrel "${arguments[@]}" "$@"
