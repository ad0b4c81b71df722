#!/usr/bin/env bash
# The core never includes Qt: only src/app and src/ui may.
set -u
root=${1:-.}
hits=$(grep -rlE '#\s*include\s*[<"]Q[A-Za-z]*(/|>|")' "$root/src" "$root/tools" 2>/dev/null | grep -vE "^$root/src/(app|ui)/" || true)
if [ -n "$hits" ]; then
  echo "Qt headers included outside src/app and src/ui:"; echo "$hits"; exit 1
fi
echo "core is free of Qt"
