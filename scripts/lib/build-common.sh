# What the test command and the program's command share: the missing packages installed (or a
# stop that names them), the job count and the build's progress. Sourced, never run.

# Installs what is missing; stops the calling script when that cannot be done.
# $1: the calling command's name, for its messages.
install_missing_packages() {
  local status=0
  ./scripts/install-deps.sh || status=$?
  [ "$status" -eq 0 ] && return 0
  if [ "$status" -eq 3 ]; then
    echo "$1: stopped before building: the packages above are needed and could not be installed" >&2
  else
    echo "$1: stopped before building: installing the missing packages failed (see above)" >&2
  fi
  exit "$status"
}

# Test jobs: one per core, but no more than 2 GiB of the available memory each, so a small machine
# does not swap. The build's own jobs are bounded by memory in CMakeLists.txt (its job pool), for
# every preset.
memory_bounded_jobs() {
  local cores available_kib by_memory jobs
  cores=$(nproc 2>/dev/null || echo 2)
  available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_memory=$(( available_kib / (2 * 1024 * 1024) ))
  jobs=$cores
  if [ "$by_memory" -ge 1 ] && [ "$by_memory" -lt "$jobs" ]; then jobs=$by_memory; fi
  [ "$jobs" -ge 1 ] || jobs=1
  echo "$jobs"
}

# Prints "<what>: N% (done/total)" each time another tenth is done; every other line as it comes.
# $1: what is counted, $2: the pattern of a counted line, $3: the pattern of lines dropped.
progress() {
  WHAT=$1 PATTERN=$2 DROP=$3 awk '
    BEGIN { what = ENVIRON["WHAT"]; pattern = ENVIRON["PATTERN"]; drop = ENVIRON["DROP"]; shown = -1 }
    match($0, pattern) {
      split("x" substr($0, RSTART, RLENGTH), part, "[^0-9]+")
      done = part[2] + 0; total = part[3] + 0
      if (total > 0 && done > 0) {
        tenth = int(done * 10 / total)
        if (tenth > shown) { shown = tenth; printf "%s: %d%% (%d/%d)\n", what, tenth * 10, done, total; fflush() }
      }
      if ($0 !~ drop) { print; fflush() }
      next
    }
    $0 ~ drop { next }
    { print; fflush() }'
}

# Builds the default preset's given targets (all without any), showing Ninja's progress as tenths
# and every warning, error and FAILED block. Extra arguments go to Ninja.
build_with_progress() {
  cmake --preset default >/dev/null
  cmake --build --preset default "$@" 2>&1 |
    progress build '^\[[0-9]+/[0-9]+\]' '^(\[[0-9]+/[0-9]+\] |ninja: no work to do)'
}

# The folder a picture script writes into: the one given ($1), else docs/screenshots; made if
# missing, and given back as an absolute path.
picture_folder() {
  local out=${1:-docs/screenshots}
  mkdir -p "$out"
  (cd "$out" && pwd)
}
