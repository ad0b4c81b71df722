#!/usr/bin/env bash
# Checks the include structure of src/ and tools/ against the layering table of
# docs/ARCHITECTURE.md (the rows between the "layering-table" markers):
#   - every row's "may include" names rows above it, so the table has no cycle;
#   - every source file belongs to a row, and every quoted include of another row's file is one
#     its own row may include (a row always includes itself);
#   - every row's folders hold files, and every layer a row may include is one that some file of
#     the row really includes (an allow-list says what is used, not what could be);
#   - a folder is one layer: all files directly in it belong to the same row;
#   - no cycle between the table's folders (a row that names two folders cannot hide one);
#   - no Qt header outside src/ui, and no widget in src/ui that includes the engine itself.
# Usage: check-layering.sh [repository root]. Exit status 1 with one line per fault.
set -u
root=${1:-.}
doc="$root/docs/ARCHITECTURE.md"
[ -f "$doc" ] || { echo "layering: no $doc"; exit 1; }

table=$(awk '/<!-- layering-table:begin -->/ {on = 1; next} /<!-- layering-table:end -->/ {on = 0} on' "$doc")
[ -n "$table" ] || { echo "layering: no layering table in $doc"; exit 1; }

files=$(cd "$root" && find src tools \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \) -type f 2>/dev/null | sort)
includes=$(cd "$root" && printf '%s\n' "$files" | xargs -r grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' 2>/dev/null)

status=0
faults=$(
  {
    printf '%s\n' "$table" | sed 's/^/T\t/'
    printf '%s\n' "$files" | sed 's/^/F\t/'
    printf '%s\n' "$includes" | sed 's/^/I\t/'
  } | awk -F'\t' '
    function trim(s) { gsub(/^[[:space:]`]+|[[:space:]`]+$/, "", s); return s }
    # The row that owns a path: the longest folder key that is the path itself without its
    # extension, or a folder above it.
    function owner(path,    stem, best, bestLength, k) {
        stem = path; sub(/\.(h|hpp|cpp)$/, "", stem)
        best = ""; bestLength = 0
        for (k in rowOfKey) {
            if ((stem == k || index(path, k "/") == 1) && length(k) > bestLength) { best = rowOfKey[k]; bestLength = length(k); ownerKey = k }
        }
        return best
    }
    $1 == "T" {
        line = $2
        if (line !~ /^\|/ || line ~ /^\|[-| :]+\|?$/) next
        n = split(line, cell, "|")
        name = trim(cell[2]); if (name == "" || name == "layer") next
        if (name in defined) { print "layering table: row " name " appears twice"; next }
        defined[name] = 1; order[++rows] = name
        nk = split(cell[3], keys, ",")
        for (i = 1; i <= nk; i++) { k = trim(keys[i]); if (k != "") { rowOfKey[k] = name; keyRow[k] = name } }
        na = split(cell[4], allowed, ",")
        for (i = 1; i <= na; i++) {
            a = trim(allowed[i]); if (a == "" || a == "—" || a == "-") continue
            if (!(a in defined)) print "layering table: row " name " may include " a ", which is not a row above it"
            may[name, a] = 1; mayList[name] = mayList[name] "," a
        }
        next
    }
    $1 == "F" {
        exists[$2] = 1
        o = owner($2)
        if (o == "") print $2 ": not in the layering table"
        else {
            ownedKey[ownerKey] = 1
            dir = $2; sub(/\/[^\/]*$/, "", dir)
            if (!(dir in rowOfDir)) rowOfDir[dir] = o
            else if (rowOfDir[dir] != o && !((dir, o) in splitReported)) {
                print dir ": holds files of two rows, " rowOfDir[dir] " and " o "; a folder is one layer"
                splitReported[dir, o] = 1
            }
        }
        next
    }
    $1 == "I" {
        rest = $2
        file = substr(rest, 1, index(rest, ":") - 1)
        target = rest; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
        dir = file; sub(/\/[^\/]*$/, "", dir)
        if ((dir "/" target) in exists) resolved = dir "/" target
        else if (("src/" target) in exists) resolved = "src/" target
        else if (("tools/" target) in exists) resolved = "tools/" target
        else if (target ~ /\//) resolved = "src/" target
        else next
        from = owner(file); fromKey = ownerKey; to = owner(resolved); toKey = ownerKey
        if (from != "" && to != "" && fromKey != toKey && !((fromKey, toKey) in folderEdge)) {
            folderEdge[fromKey, toKey] = 1; folderNext[fromKey] = folderNext[fromKey] "\t" toKey
        }
        if (from == "" || from == to) next
        if (to == "") { print file ": includes \"" target "\", which is in no row of the layering table"; next }
        if (!((from, to) in may)) print file ": includes \"" target "\" (" to "), which " from " may not include"
        else usedPair[from, to] = 1
    }
    # Depth-first search over the folder graph; a folder met again on the current path closes a cycle.
    function visit(k,    n, i, next_, list, path, j) {
        state[k] = 1; stack[++depth] = k
        n = split(substr(folderNext[k], 2), list, "\t")
        for (i = 1; i <= n; i++) {
            next_ = list[i]
            if (state[next_] == 1 && !cycleFound) {
                path = ""
                for (j = 1; j <= depth; j++) if (stack[j] == next_ || path != "") path = path stack[j] " -> "
                print "folder cycle: " path next_
                cycleFound = 1
            } else if (state[next_] == 0) visit(next_)
        }
        depth--; state[k] = 2
    }
    END {
        for (k in keyRow) state[k] = 0
        for (k in keyRow) if (state[k] == 0) visit(k)
        for (k in keyRow) if (!(k in ownedKey)) print "layering table: row " keyRow[k] " names " k ", which holds no file"
        for (r = 1; r <= rows; r++) {
            name = order[r]
            na = split(substr(mayList[name], 2), allowed, ",")
            for (i = 1; i <= na; i++)
                if (!((name, allowed[i]) in usedPair)) print "layering table: row " name " may include " allowed[i] ", which no file of " name " includes"
        }
    }
  '
)
if [ -n "$faults" ]; then
  echo "$faults"; status=1
fi

qt=$(cd "$root" && printf '%s\n' "$files" | xargs -r grep -lE '#[[:space:]]*include[[:space:]]*[<"]Q[A-Za-z]*(/|>|")' 2>/dev/null | grep -vE '^src/ui/' || true)
if [ -n "$qt" ]; then
  echo "Qt headers included outside src/ui:"; echo "$qt"; status=1
fi

# The widgets read the engine through the Qt-free views of src/app, never the engine itself.
widgets=$(cd "$root" && printf '%s\n' "$files" | grep -E '^src/ui/' | xargs -r grep -lE '#[[:space:]]*include[[:space:]]*"engine/UpdateEngine\.h"' 2>/dev/null || true)
if [ -n "$widgets" ]; then
  echo "widgets including the engine (they read it through the views in src/app):"; echo "$widgets"; status=1
fi

[ $status -eq 0 ] && echo "layering: every include follows the table in docs/ARCHITECTURE.md; the core is free of Qt; widgets read the engine through views"
exit $status
