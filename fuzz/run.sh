#!/usr/bin/env bash
# Builds the fuzz targets if needed and runs each for SECONDS seconds on a
# copy of its seed corpus (fuzz/corpus_<name>/), so new inputs never land in
# the committed seeds. Crash reproducers go to fuzz/build/artifacts/.
# Exits non-zero when any target finds a crash, a leak, a timeout or a
# sanitizer report.
#   usage: fuzz/run.sh SECONDS [extra libFuzzer options...]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:?usage: fuzz/run.sh SECONDS [libFuzzer options...]}"
shift
"$root/fuzz/build.sh" || exit 1

artifacts="$root/fuzz/build/artifacts"
mkdir -p "$artifacts"
status=0
for target in "$root"/fuzz/build/fuzz_*; do
    [ -x "$target" ] || continue
    name="$(basename "$target")"
    seeds="$root/fuzz/corpus_${name#fuzz_}"
    work="$(mktemp -d "/tmp/quorvex-corpus-${name#fuzz_}-XXXXXX")"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
    echo "== $name for $seconds s"
    # Inputs of up to 64 KiB let the data reader see more than 1500 records.
    if ! "$target" "$work" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/${name}-" "$@"; then
        echo "FUZZ FAILURE in $name (reproducer in $artifacts)"
        status=1
    fi
    rm -rf "$work"
done
exit $status
