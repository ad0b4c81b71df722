#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Quiet on what went well: the build and the tests each show their progress in a few lines.
# Loud on what did not: every compiler message, each failing test's full output as it ends,
# and CTest's summary last. Extra arguments go to ctest (-R <regex>, -L <label>, ...).
#   ./scripts/test.sh --remove-test-users   removes the users and groups the helper's tests made
#                                           when run as root, and does nothing else
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
if [ "${1:-}" = "--remove-test-users" ]; then
  exec tests/wardkeep/MakeTestUsers.sh --remove
fi
install_missing_packages test

# What the tests need that this machine does not give, said before anything runs; each test that
# needs it skips with its reason, and every other test runs.
lacking=()
if [ "$(id -u)" -ne 0 ]; then
  lacking+=("not root: the helper's tests against the real daemon as root and the client as another user"
    "(ctest -L wardkeep), and the tests that run a tool as another user, mount a tmpfs, make devices or"
    "start a silent name server, skip")
else
  # Each asked as the tests ask for it.
  if ! unshare --mount --propagation private true 2>/dev/null; then
    lacking+=("no private mount namespace here (a chroot whose / is no mount point, or a sandbox): the tests with a"
      "name server of their own (the HTTP client's and the program's), the helper in a namespace of its own and the"
      "tree removal's bind mount skip; Quit is tried without the silent name server")
  fi
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user --mount true 2>/dev/null; then
    lacking+=("no user namespaces for an unprivileged user: the helper's test of a client in namespaces of its own skips")
  fi
  if command -v runuser >/dev/null && ! runuser -u nobody -- test -r "$(pwd)/CMakeLists.txt" 2>/dev/null; then
    lacking+=("the checkout is in a folder other users cannot enter ($(pwd)): the helper tests copy the programs"
      "their clients run into folders of their own")
  fi
fi
if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null || ! command -v xvfb-run >/dev/null; then
  lacking+=("no Xvfb, xvfb-run or xdotool: the tests on a virtual X server (ui.row_menu_on_x and the real"
    "program's window tests) skip")
fi
if [ ${#lacking[@]} -gt 0 ]; then
  echo "Before the tests: this machine lacks what some tests need:"
  printf '  %s\n' "${lacking[@]}"
fi
# On a nearly full disk every compile fails with "No space left on device"; say so once, up front,
# with the figure, rather than only in a thousand compiler messages.
free_kib=$(df -Pk . 2>/dev/null | awk 'NR == 2 {print $4}')
if [ -n "${free_kib:-}" ] && [ "$free_kib" -lt $(( 8 * 1024 * 1024 )) ]; then
  echo "warning: only $(( free_kib / 1024 )) MiB free here; a cold build with its tests needs a few GiB" >&2
fi
# The build's jobs are bounded by memory in its job pool; the tests' by memory here.
build_with_progress -- -k 0
jobs=$(memory_bounded_jobs)

# CTest's "Start" and "Passed" lines become progress; failures, time-outs and skips pass with
# their output, and the summary closes the run.
ctest --preset default -j "$jobs" --output-on-failure --no-label-summary "$@" 2>&1 |
  progress tests '^ *[0-9]+/[0-9]+ Test +#' '^( *Start +[0-9]+: | *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$)'
