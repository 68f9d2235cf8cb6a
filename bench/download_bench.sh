#!/usr/bin/env bash
# The download pass next to curl: one sync pass downloading COUNT assets of
# BYTES each (default 1,000 × 4 KiB) into an empty cache, against one
# `curl --config` fetching the same URLs over one kept-alive connection
# followed by an fsync and a rename of each file (the durable-write steps the
# pass takes for each asset).
#
# nginx (Debian's, foreground, temporary configuration, access log off) serves
# the assets and the manifest on 127.0.0.1; nginx, the pass and curl all run
# under `taskset -c $BENCH_CPUS` (default 0-3). Runs are interleaved (pass,
# curl, pass, curl, ...), BENCH_RUNS rounds (default 5); the table gives the
# medians of the whole-process wall times, the pass's own time (measured
# inside the program, without process start and engine set-up) and the
# ratios. Every cache and output directory is emptied before its run, outside
# the timed region; all of them are on the same file system.
#
# Usage: bench/download_bench.sh [path/to/k27_sync_download]
# Environment: BENCH_RUNS (5), BENCH_COUNT (1000), BENCH_BYTES (4096),
# BENCH_NGINX_PORT (18429), BENCH_CPUS (0-3), BENCH_POOL_THREADS (the pass's
# pool size; default one worker per allowed CPU, as the application).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${1:-$root/build/default/bench/k27_sync_download}"
runs="${BENCH_RUNS:-5}"
count="${BENCH_COUNT:-1000}"
bytes="${BENCH_BYTES:-4096}"
port="${BENCH_NGINX_PORT:-18429}"
cpus="${BENCH_CPUS:-0-3}"

for t in nginx curl python3 taskset; do
  command -v "$t" >/dev/null || { echo "download_bench: $t is missing (bash scripts/bench installs it)" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "download_bench: $tool not built (cmake --build --preset default --target bench)" >&2; exit 1; }
python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null ||
  { echo "download_bench: port $port on 127.0.0.1 is in use (set BENCH_NGINX_PORT)" >&2; exit 1; }

unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

tmp="$(mktemp -d "${TMPDIR:-/tmp}/k27-download-bench-XXXXXX")"
chmod 755 "$tmp"  # nginx's workers (an unprivileged user under root) read the site
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/site" "$tmp/nginx" "$tmp/home"
"$tool" make "$tmp/site" "$port" "$count" "$bytes" "$tmp/out"
chmod -R a+rX "$tmp/site"

cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 4;
error_log $tmp/nginx/error.log warn;
pid $tmp/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/client_body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  sendfile on;
  keepalive_requests 1000000;
  types { application/json json; application/octet-stream bin; }
  server { listen 127.0.0.1:$port; root $tmp/site; }
}
EOF
taskset -c "$cpus" nginx -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx/" \
  -g 'daemon off;' >"$tmp/nginx/stdout.log" 2>&1 &
nginx_pid=$!
for _ in $(seq 1 100); do
  [ "$(curl -s -m 1 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/manifest.json" || true)" = 200 ] && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$tmp/nginx/error.log" >&2; exit 1; }
  sleep 0.1
done

now_ns() { date +%s%N; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

pass_wall="" pass_own="" curl_wall="" curl_only=""
for round in $(seq 1 "$runs"); do
  rm -rf "$tmp/cache" "$tmp/out"
  sync
  t0="$(now_ns)"
  own="$(env -u TIV_OWNER_SYNC_TOKEN HOME="$tmp/home" timeout 120 taskset -c "$cpus" \
    "$tool" pass "http://127.0.0.1:$port/manifest.json" "$tmp/cache" "$count")"
  t1="$(now_ns)"
  pass_wall+="$(( (t1 - t0) / 1000 )) "; pass_own+="$(awk -v s="$own" 'BEGIN { printf "%d", s * 1e6 }') "

  mkdir -p "$tmp/out"
  sync
  t0="$(now_ns)"
  timeout 120 taskset -c "$cpus" curl -s --fail --config "$tmp/site/curl.conf"
  t1="$(now_ns)"
  timeout 120 taskset -c "$cpus" "$tool" flush "$tmp/out"
  t2="$(now_ns)"
  curl_wall+="$(( (t2 - t0) / 1000 )) "; curl_only+="$(( (t1 - t0) / 1000 )) "
  got="$(find "$tmp/out" -name '*.bin' | wc -l)"
  [ "$got" = "$count" ] || { echo "download_bench: curl left $got files, not $count" >&2; exit 1; }
  echo "download_bench: round $round: pass $own s; curl + flush $(( (t2 - t0) / 1000 )) µs" >&2
done

ms() { awk -v us="$1" 'BEGIN { printf "%.0f", us / 1000 }'; }
per() { awk -v us="$1" -v n="$count" 'BEGIN { printf "%.3f", us / 1000 / n }'; }
pw="$(median <<<"$pass_wall")"; po="$(median <<<"$pass_own")"
cw="$(median <<<"$curl_wall")"; co="$(median <<<"$curl_only")"
echo "## Download pass vs curl ($count × $bytes B from nginx on 127.0.0.1, CPUs $cpus)"
echo
echo "Medians of $runs interleaved runs; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
echo "| work | median ms | per file ms | ratio to curl + flush | runs ms |"
echo "|---|---:|---:|---:|---|"
runs_ms() { for v in $1; do printf '%s ' "$(ms "$v")"; done; }
echo "| sync pass, whole process | $(ms "$pw") | $(per "$pw") | $(awk -v a="$pw" -v b="$cw" 'BEGIN { printf "%.2f", a / b }')× | $(runs_ms "$pass_wall")|"
echo "| sync pass, in-process time | $(ms "$po") | $(per "$po") | $(awk -v a="$po" -v b="$cw" 'BEGIN { printf "%.2f", a / b }')× | $(runs_ms "$pass_own")|"
echo "| curl --config + fsync + rename of each file | $(ms "$cw") | $(per "$cw") | 1.00× | $(runs_ms "$curl_wall")|"
echo "| curl --config alone | $(ms "$co") | $(per "$co") | | $(runs_ms "$curl_only")|"
