#!/usr/bin/env bash
# Whole-process comparison of the application's file digest (k27_sha256, which
# prints sha256_file of its argument) with `openssl dgst -sha256` on the same
# 256 MiB file, timed by hyperfine; also the peak memory of each process.
# The file is made fresh in a temporary directory and is in the page cache for
# every timed run (warm-up runs first), so both read from memory. Peak memory
# comes from GNU time.
#
# Usage: bench/compare_digest.sh [path/to/k27_sha256]
# Environment: BENCH_DIGEST_MIB (file size, default 256), BENCH_HYPERFINE_RUNS
# (default 10), BENCH_HYPERFINE_WARMUP (default 2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
k27="${1:-$root/build/default/bench/k27_sha256}"
mib="${BENCH_DIGEST_MIB:-256}"
runs="${BENCH_HYPERFINE_RUNS:-10}"
warmup="${BENCH_HYPERFINE_WARMUP:-2}"

for tool in hyperfine openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare_digest: $tool is missing (bash scripts/deps)" >&2; exit 1; }
done
[ -x "$k27" ] || { echo "compare_digest: $k27 not built (cmake --build --preset default --target bench)" >&2; exit 1; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/k27-digest-compare-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
file="$tmp/data-${mib}MiB.bin"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"

# Both must agree before their times mean anything.
ours="$("$k27" "$file" | cut -d' ' -f1)"
theirs="$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)"
if [ "$ours" != "$theirs" ]; then
  echo "compare_digest: digests differ: k27_sha256 $ours, openssl $theirs" >&2
  exit 1
fi

echo "## SHA-256 of one ${mib} MiB file, whole process (hyperfine, ${runs} runs after ${warmup} warm-up)"
echo
hyperfine -N --style basic --warmup "$warmup" --runs "$runs" \
  --export-json "$tmp/times.json" --export-markdown "$tmp/times.md" \
  --command-name k27_sha256 "$k27 $file" \
  --command-name "openssl dgst -sha256" "openssl dgst -sha256 $file" >"$tmp/hyperfine.out" 2>&1 ||
  { cat "$tmp/hyperfine.out" >&2; exit 1; }

# Peak RSS of one run of each, from GNU time (its own process is small, so it
# does not inflate the figure of the child it starts).
/usr/bin/time -f %M -o "$tmp/rss.k27" "$k27" "$file" >/dev/null
/usr/bin/time -f %M -o "$tmp/rss.openssl" openssl dgst -sha256 "$file" >/dev/null

python3 - "$tmp/times.json" "$mib" "$(tail -n1 "$tmp/rss.k27")" "$(tail -n1 "$tmp/rss.openssl")" <<'PY'
import json, sys
times, mib = json.load(open(sys.argv[1])), int(sys.argv[2])
rss = {"k27_sha256": sys.argv[3], "openssl dgst -sha256": sys.argv[4]}
print("| command | mean ± σ (ms) | min (ms) | max (ms) | throughput (MiB/s) | peak RSS (KiB) |")
print("|---|---:|---:|---:|---:|---:|")
for r in times["results"]:
    mean, sd = r["mean"], r["stddev"] or 0.0
    print(f"| {r['command']} | {mean*1e3:.1f} ± {sd*1e3:.1f} | {r['min']*1e3:.1f} | {r['max']*1e3:.1f} "
          f"| {mib/mean:.0f} | {rss[r['command']]} |")
PY
