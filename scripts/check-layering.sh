#!/usr/bin/env bash
# The game's folders depend on each other in one direction only, lowest first:
#   shell  <  world  <  net  <  play  <  menus  <  the program's entry (game/src/main.*)
# A file may include headers of its own folder and of the folders below it, never above. Prints
# each include that breaks the order and fails when there is one.
set -euo pipefail
src=$(cd "$(dirname "$0")/../game/src" && pwd)
rank() {
    case "$1" in
        shell) echo 1 ;; world) echo 2 ;; net) echo 3 ;; play) echo 4 ;; menus) echo 5 ;; *) echo 6 ;;
    esac
}
status=0
while IFS= read -r file; do
    rel=${file#"$src"/}
    folder=${rel%%/*}
    [[ "$folder" == "$rel" ]] && folder=.
    own=$(rank "$folder")
    while IFS= read -r included; do
        target=${included%%/*}
        [[ "$target" == "$included" ]] && target=.
        if (( $(rank "$target") > own )); then
            echo "$rel includes $included, which lies above $folder/"
            status=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file" | grep -v '^engine/')
done < <(find "$src" -name '*.hpp' -o -name '*.cpp' | sort)
exit $status
