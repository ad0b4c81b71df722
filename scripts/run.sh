#!/usr/bin/env bash
# Builds Tandrel (installing what is missing, as the test script does) and starts it from its signed
# bundle, build/Tandrel.app, the tree a self-update replaces.
#   ./scripts/run.sh            scans the folders in the settings (/Applications and ~/Applications
#                               by default)
#   ./scripts/run.sh --sample   first writes a sample library of a dozen application bundles with
#                               real identifiers, old versions and real update addresses into
#                               ~/.local/share/Tandrel/SampleLibrary and adds it to the scan folders
# Further arguments go to the program (for example --test-update <bundle identifier>).
# It needs a desktop session (an X11 or Wayland display); on a server, xvfb-run -a ./scripts/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh

# Said before anything is installed or built: without a display the window cannot open.
has_display() {
  # A platform chosen by hand (offscreen, vnc, ...) is the user's own.
  [ -n "${QT_QPA_PLATFORM:-}" ] && return 0
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    case $WAYLAND_DISPLAY in
      /*) [ -S "$WAYLAND_DISPLAY" ] && return 0 ;;
      *) [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/$WAYLAND_DISPLAY" ] && return 0 ;;
    esac
  fi
  [ -n "${DISPLAY:-}" ] || return 1
  # A local display ":N" has its socket; a forwarded or remote one ("host:N") is taken as given.
  case $DISPLAY in
    :*) local number=${DISPLAY#:}; number=${number%%.*}; [ -S "/tmp/.X11-unix/X$number" ] ;;
    *) return 0 ;;
  esac
}
if ! has_display; then
  echo "run: Tandrel needs a desktop session: no display here (DISPLAY=${DISPLAY:-unset}, WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-unset})." >&2
  echo "     Start it from a terminal of your desktop, or on a server with a virtual display:" >&2
  echo "         xvfb-run -a ./scripts/run.sh" >&2
  exit 2
fi

install_missing_packages run
# Only what the program's bundle needs: the program, its helper, relauncher and tools, and the
# build's signer. The tests are built by the test command.
echo "run: building the program (the first build takes a while; progress in tenths)"
build_with_progress --target tandrel_bundle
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
