#!/usr/bin/env bash
# Builds Dear ImGui from Debian's own source package, at the version the project is written
# against, with 32-bit characters (so that a character beyond U+FFFF, an emoji for one, is one
# ImWchar and survives typing, pasting and drawing) and the FreeType rasteriser (which draws the
# colour emoji font). It goes into a prefix of its own, beside the system's libimgui, where
# engine/platform.cmake looks for it.
#
# The source comes through apt from the deb-src twins of the machine's own deb entries, with apt's
# state in a temporary folder: the system's apt configuration is read, never changed, and apt
# checks the download against the signed archive index as for any package.
#
# Does nothing when the prefix holds a build made by this very script (its stamp). Builds as the
# caller, and uses sudo only to put the result into a prefix the caller cannot write
# (PELLWICK_IMGUI_PREFIX chooses another; pass the same to CMake). scripts/install-deps.sh runs it
# after the Debian packages are in.
set -euo pipefail

IMGUI_SOURCE_VERSION=1.86+ds-1
# Keep in step with PELLWICK_IMGUI_PREFIX in engine/platform.cmake.
prefix=${PELLWICK_IMGUI_PREFIX:-/opt/pellwick/imgui}

stamp="imgui $IMGUI_SOURCE_VERSION, recipe $(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
if [[ -f "$prefix/BUILD-STAMP" && "$(cat "$prefix/BUILD-STAMP")" == "$stamp" ]]; then
    exit 0
fi

echo "Building Dear ImGui $IMGUI_SOURCE_VERSION (32-bit characters, FreeType) into $prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- the source, through apt

apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$work/src"
# As root, apt downloads as its own unprivileged user, who must reach these folders.
if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chmod 755 "$work"
    chown _apt "$work/src"
fi
eval "$(apt-config shell SOURCE_LIST Dir::Etc::sourcelist/f SOURCE_PARTS Dir::Etc::sourceparts/d)"

# One-line entries: every "deb" line again as "deb-src", options, URI, suite and components kept.
{
    for list in "$SOURCE_LIST" "$SOURCE_PARTS"*.list; do
        [[ -f "$list" ]] || continue
        sed -nE 's/^[[:space:]]*deb(-src)?([[:space:]]+)/deb-src\2/p' "$list"
    done
} >"$apt_dir/sources.list"
# deb822 entries: each enabled stanza of type deb again with "Types: deb-src".
for sources in "$SOURCE_PARTS"*.sources; do
    [[ -f "$sources" ]] || continue
    awk '
        function flush() {
            if (stanza != "" && is_deb && !disabled) printf "%s\n", stanza
            stanza = ""; is_deb = 0; disabled = 0
        }
        /^[ \t]*$/ { flush(); next }
        /^#/ { next }
        tolower($0) ~ /^types:/ {
            is_deb = (" " substr($0, 7) " ") ~ /[ \t]deb(-src)?[ \t]/
            stanza = stanza "Types: deb-src\n"
            next
        }
        tolower($0) ~ /^enabled:[ \t]*no/ { disabled = 1 }
        { stanza = stanza $0 "\n" }
        END { flush() }
    ' "$sources" >"$apt_dir/sources.list.d/$(basename "$sources")"
done

apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
)
# A source that fails here (a third-party archive without sources) need not stop the build: the
# download below says whether Debian's archive answered.
apt-get "${apt_options[@]}" -qq update || echo "apt-get update reported errors; trying the download anyway" >&2
(cd "$work/src" && apt-get "${apt_options[@]}" -qq source "imgui=$IMGUI_SOURCE_VERSION" >/dev/null)
src="$work/src/imgui-${IMGUI_SOURCE_VERSION%-*}"
[[ -f "$src/imgui.h" ]] || { echo "the imgui source did not unpack into $src" >&2; exit 1; }

# ---- the build

# The configuration lives in the installed imconfig.h, so that every file that includes imgui.h
# from this prefix sees the same ImWchar as the library.
cat >>"$src/imconfig.h" <<'EOF'

// Pellwick's build: every Unicode character in one ImWchar, glyphs rasterised by FreeType.
#define IMGUI_USE_WCHAR32
#define IMGUI_ENABLE_FREETYPE
EOF

# Debian's own flags: stb comes from libstb-dev, as for the system's libimgui.
cppflags=(
    -I"$src"
    -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION "-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>"
    -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION "-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>"
)
read -ra freetype_cflags < <(pkg-config --cflags freetype2)
cxxflags=(-O2 -fPIC -Wall)
sources=(imgui.cpp imgui_demo.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp
         misc/cpp/imgui_stdlib.cpp misc/freetype/imgui_freetype.cpp)
mkdir -p "$work/obj"
jobs=()
for source in "${sources[@]}"; do
    name=$(basename "${source%.cpp}")
    "${CXX:-c++}" "${cppflags[@]}" "${freetype_cflags[@]}" "${cxxflags[@]}" -c "$src/$source" -o "$work/obj/$name.o" &
    jobs+=($!)
done
for job in "${jobs[@]}"; do wait "$job"; done

# ---- the prefix: headers (flat, as the system's package has them), the library, the backends'
# sources (the engine compiles the one it uses against its own GL loader) and pkg-config's file.

stage="$work/stage"
mkdir -p "$stage/include/imgui/backends" "$stage/lib/pkgconfig" "$stage/share/imgui/backends"
cp "$src"/*.h "$src/misc/cpp/imgui_stdlib.h" "$src/misc/freetype/imgui_freetype.h" "$stage/include/imgui/"
cp "$src"/backends/*.h "$stage/include/imgui/backends/"
cp "$src"/backends/*.cpp "$stage/share/imgui/backends/"
cp "$src/LICENSE.txt" "$stage/share/imgui/"
ar rcs "$stage/lib/libimgui.a" "$work"/obj/*.o
cat >"$stage/lib/pkgconfig/pellwick-imgui.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include/imgui
libdir=\${prefix}/lib
backendsdir=\${prefix}/share/imgui/backends

Name: pellwick-imgui
Description: Dear ImGui from Debian's source $IMGUI_SOURCE_VERSION, with 32-bit characters and FreeType
Version: ${IMGUI_SOURCE_VERSION%%+*}
Requires: freetype2 stb
Libs: -L\${libdir} -limgui
Cflags: -I\${includedir} -I\${includedir}/backends
EOF
echo "$stamp" >"$stage/BUILD-STAMP"
chmod -R a+rX "$stage"

# Swapped in whole, so that a build interrupted half way never looks complete. sudo only when the
# prefix's folder is not ours to write.
parent=$(dirname "$prefix")
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    existing=$parent
    while [[ ! -e "$existing" ]]; do existing=$(dirname "$existing"); done
    [[ -w "$existing" && ( ! -e "$prefix" || -w "$prefix" ) ]] || sudo=(sudo)
fi
"${sudo[@]}" mkdir -p "$parent"
"${sudo[@]}" rm -rf "$prefix.new.$$" "$prefix.old.$$"
"${sudo[@]}" cp -r "$stage" "$prefix.new.$$"
if [[ -e "$prefix" ]]; then "${sudo[@]}" mv -T "$prefix" "$prefix.old.$$"; fi
"${sudo[@]}" mv -T "$prefix.new.$$" "$prefix"
"${sudo[@]}" rm -rf "$prefix.old.$$"
echo "Dear ImGui is in $prefix"
