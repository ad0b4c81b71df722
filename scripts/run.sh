#!/usr/bin/env bash
# Builds Tandrel (installing what is missing, as the test script does) and starts it from its signed
# bundle, build/Tandrel.app, the tree a self-update replaces.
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
cmake --build --preset default --target tandrel_bundle -- -j3 | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
program=build/Tandrel.app/Contents/MacOS/Tandrel
[ -x "$program" ] && [ -f build/Tandrel.app/Contents/_CodeSignature/CodeDirectory ] ||
  { echo "run: the build did not produce the signed bundle build/Tandrel.app" >&2; exit 1; }

arguments=()
if [ "${1:-}" = "--sample" ]; then
  shift
  data=${XDG_DATA_HOME:-$HOME/.local/share}
  folder="$data/Tandrel/SampleLibrary"
  ./scripts/write-sample-library.sh "$folder"
  arguments+=(--add-scan-folder "$folder")
fi
exec "./$program" "${arguments[@]}" "$@"
