#!/usr/bin/env bash
# Builds the libFuzzer targets into fuzz/build/: the core sources (everything
# under src/ except the program's main) and each fuzz/fuzz_*.cpp, with
# AddressSanitizer and UndefinedBehaviorSanitizer. Incremental: a source is
# recompiled only when it, or any header, is newer than its object.
#   usage: fuzz/build.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/fuzz/build"
cxx="${CXX_FUZZ:-clang++-14}"
# The version the banner prints, from the project() line of CMakeLists.txt.
version="$(sed -n 's/^project(quorvex VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -Wall -Wextra
       -fsanitize=address,undefined -fno-sanitize-recover=undefined -I "$root/src"
       "-DQVX_VERSION=\"${version:?no project version in CMakeLists.txt}\"")
mkdir -p "$out/obj"

# Newest header: a change there recompiles everything.
newest_header="$(find "$root/src" -name '*.h' -printf '%T@ %p\n' | sort -n | tail -1 | cut -d' ' -f2-)"

compile() {  # source object extra-flags...
    local src="$1" obj="$2"
    shift 2
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || { [ -n "$newest_header" ] && [ "$newest_header" -nt "$obj" ]; }; then
        echo "compiling ${src#"$root"/}"
        "$cxx" "${flags[@]}" "$@" -c "$src" -o "$obj"
    fi
}

core=()
# Every room under src/, as the CMake build globs them.
for room in "$root"/src/*/; do
    dir="$(basename "$room")"
    for src in "$root"/src/"$dir"/*.cpp; do
        [ -f "$src" ] || continue
        [ "$src" = "$root/src/cli/main.cpp" ] && continue
        obj="$out/obj/${dir}_$(basename "$src" .cpp).o"
        compile "$src" "$obj" -fsanitize=fuzzer-no-link
        core+=("$obj")
    done
done
# Objects of sources that no longer exist must not be linked in.
for obj in "$out"/obj/*.o; do
    keep=0
    for c in "${core[@]}" "$out"/obj/fuzz_*.o; do [ "$obj" = "$c" ] && keep=1; done
    [ $keep = 1 ] || rm -f "$obj"
done

for src in "$root"/fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"
    obj="$out/obj/$name.o"
    compile "$src" "$obj" -fsanitize=fuzzer-no-link
    relink=0
    [ -f "$out/$name" ] || relink=1
    for o in "$obj" "${core[@]}"; do [ "$o" -nt "$out/$name" ] && relink=1; done
    if [ $relink = 1 ]; then
        echo "linking fuzz/build/$name"
        "$cxx" "${flags[@]}" -fsanitize=fuzzer "$obj" "${core[@]}" -lnlopt -o "$out/$name"
    fi
done
