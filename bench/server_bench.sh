#!/usr/bin/env bash
# Throughput of the local asset server next to nginx on the same files, the
# two servers pinned to the same CPUs and the load generator to others.
#
# Starts the real application headless (no DISPLAY; HOME, cache and seed in a
# temporary directory; the manifest URL on a closed loopback port, so every
# sync pass ends offline at once) with a seed holding web/1k.bin, web/16k.bin
# and web/256k.bin (copied into the cache at start, so they are answered from
# the cache), and nginx (Debian's, foreground, 4 worker processes, sendfile
# on, access log off, temporary configuration) serving the same seed, plus
# the application's own /api/sync/status answer as a static file with the
# same headers. Both servers run under `taskset -c $BENCH_SERVER_CPUS`
# (default 0-3), wrk under `taskset -c $BENCH_LOAD_CPUS` (default 4-7).
# Bodies are compared first; then `wrk -t4 -c64 -d10s` runs for each path on
# each server, interleaved (app, nginx, app, nginx, ...), BENCH_RUNS rounds
# (default 3), and a table of the medians is printed with each figure's ratio
# to nginx. Only 127.0.0.1 is used.
#
# With BENCH_BEFORE set to another build of the application (say the
# previous commit's), that build runs too, on its own port and cache, pinned
# the same way, and takes its turn in every round: the table then also gives
# its figures and ratio, measured under the same conditions.
#
# Usage: bench/server_bench.sh [path/to/tiv-yacht-k27-app]
# Environment: BENCH_RUNS (3), BENCH_APP_PORT (18427), BENCH_NGINX_PORT
# (18428), BENCH_WRK_DURATION (10s), BENCH_WRK_THREADS (4),
# BENCH_WRK_CONNECTIONS (64), BENCH_SERVER_CPUS (0-3), BENCH_LOAD_CPUS (4-7),
# BENCH_NGINX_WORKERS (4), BENCH_PATHS (space-separated paths; default all),
# BENCH_BEFORE (unset), BENCH_BEFORE_PORT (18426).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
app="${1:-$root/build/default/app/tiv-yacht-k27-app}"
runs="${BENCH_RUNS:-3}"
app_port="${BENCH_APP_PORT:-18427}"
nginx_port="${BENCH_NGINX_PORT:-18428}"
duration="${BENCH_WRK_DURATION:-10s}"
threads="${BENCH_WRK_THREADS:-4}"
connections="${BENCH_WRK_CONNECTIONS:-64}"
server_cpus="${BENCH_SERVER_CPUS:-0-3}"
load_cpus="${BENCH_LOAD_CPUS:-4-7}"
nginx_workers="${BENCH_NGINX_WORKERS:-4}"
before="${BENCH_BEFORE:-}"
before_port="${BENCH_BEFORE_PORT:-18426}"
read -r -a paths <<<"${BENCH_PATHS:-/web/1k.bin /web/16k.bin /web/256k.bin /api/sync/status}"

for tool in nginx wrk curl python3 timeout taskset; do
  command -v "$tool" >/dev/null || { echo "server_bench: $tool is missing (bash scripts/bench installs it)" >&2; exit 1; }
done
[ -x "$app" ] || { echo "server_bench: $app not built (cmake --build --preset default --target bench)" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "server_bench: BENCH_BEFORE=$before is not an executable" >&2; exit 1; }
for port in "$app_port" "$nginx_port" ${before:+"$before_port"}; do
  python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null ||
    { echo "server_bench: port $port on 127.0.0.1 is in use (set BENCH_APP_PORT / BENCH_NGINX_PORT)" >&2; exit 1; }
done

# Every request of this script and of the application stays on loopback.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

tmp="$(mktemp -d "${TMPDIR:-/tmp}/k27-server-bench-XXXXXX")"
# nginx's workers run as an unprivileged user when it is started as root: they
# need to read the seed (bench data only).
chmod 755 "$tmp"
app_pid=""
before_pid=""
nginx_pid=""
cleanup() {
  for pid in $app_pid $before_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $app_pid $before_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/seed/web" "$tmp/nginx"
head -c 1024 /dev/urandom >"$tmp/seed/web/1k.bin"
head -c 16384 /dev/urandom >"$tmp/seed/web/16k.bin"
head -c 262144 /dev/urandom >"$tmp/seed/web/256k.bin"

# Polls a URL until it answers 200: at most 100 tries of at most 1 s each.
wait_for() {
  local url="$1" pid="$2" name="$3"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { echo "server_bench: $name exited early" >&2; return 1; }
    [ "$(curl -s -m 1 -o /dev/null -w '%{http_code}' "$url" || true)" = 200 ] && return 0
    sleep 0.1
  done
  echo "server_bench: $name did not answer $url" >&2
  return 1
}

# Starts one build of the application on a port with its own cache; prints its pid.
start_app() {
  local exe="$1" port="$2" name="$3"
  mkdir -p "$tmp/$name/home"
  env -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$tmp/$name/home" XDG_CACHE_HOME="$tmp/$name/home/.cache" XDG_CONFIG_HOME="$tmp/$name/home/.config" \
    XDG_DATA_HOME="$tmp/$name/home/.local/share" \
    TIV_K27_CACHE_DIR="$tmp/$name/cache" TIV_K27_SEED_DIR="$tmp/seed" TIV_K27_PORT="$port" \
    TIV_K27_MANIFEST_URL="http://127.0.0.1:9/manifest.json" \
    taskset -c "$server_cpus" "$exe" >"$tmp/$name.log" 2>&1 &
  echo $!
}
app_pid="$(start_app "$app" "$app_port" app)"
wait_for "http://127.0.0.1:$app_port/api/sync/status" "$app_pid" "the application" || { cat "$tmp/app.log" >&2; exit 1; }
if [ -n "$before" ]; then
  before_pid="$(start_app "$before" "$before_port" before)"
  wait_for "http://127.0.0.1:$before_port/api/sync/status" "$before_pid" "the before build" ||
    { cat "$tmp/before.log" >&2; exit 1; }
fi

# nginx answers /api/sync/status with the application's own answer, so both
# send the same bytes with the same three headers.
curl -s -m 5 -o "$tmp/nginx/status.json" "http://127.0.0.1:$app_port/api/sync/status"

cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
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
  tcp_nopush on;
  keepalive_requests 1000000;
  types { application/octet-stream bin; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/seed;
    location = /api/sync/status {
      alias $tmp/nginx/status.json;
      types { }
      default_type "application/json; charset=utf-8";
      add_header Cache-Control "no-store, no-cache, must-revalidate";
      add_header Access-Control-Allow-Origin "*";
    }
  }
}
EOF
taskset -c "$server_cpus" nginx -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx/" \
  -g 'daemon off;' >"$tmp/nginx/stdout.log" 2>&1 &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/web/1k.bin" "$nginx_pid" "nginx" ||
  { cat "$tmp/nginx/stdout.log" "$tmp/nginx/error.log" >&2 2>/dev/null; exit 1; }

# All must send the same bodies before their figures mean anything (the
# before build's status names its own cache: it is compared with itself).
[ -n "$before" ] && curl -s -m 5 -o "$tmp/before_status.json" "http://127.0.0.1:$before_port/api/sync/status"
for path in "${paths[@]}"; do
  for port in "$app_port" "$nginx_port" ${before:+"$before_port"}; do
    code="$(curl -s -m 5 -o "$tmp/body" -w '%{http_code}' "http://127.0.0.1:$port$path")"
    want="$tmp/seed$path"
    [ "$path" = /api/sync/status ] && want="$tmp/nginx/status.json"
    [ "$path" = /api/sync/status ] && [ "$port" = "$before_port" ] && want="$tmp/before_status.json"
    if [ "$code" != 200 ] || ! cmp -s "$tmp/body" "$want"; then
      echo "server_bench: GET $path on port $port answered $code or a different body" >&2
      exit 1
    fi
  done
done

# One wrk run; prints "requests/s p50_ms p99_ms errors".
run_wrk() {
  local url="$1" out="$tmp/wrk.out"
  timeout 120 taskset -c "$load_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" \
    >"$out" 2>&1 || { cat "$out" >&2; return 1; }
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { errors += $NF }
    /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, errors }' "$out"
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A rps p50 p99 errs
for round in $(seq 1 "$runs"); do
  for path in "${paths[@]}"; do
    for server in app ${before:+before} nginx; do
      port="$app_port"
      [ "$server" = nginx ] && port="$nginx_port"
      [ "$server" = before ] && port="$before_port"
      read -r r a b e <<<"$(run_wrk "http://127.0.0.1:$port$path")"
      key="$server $path"
      rps[$key]+="$r "; p50[$key]+="$a "; p99[$key]+="$b "; errs[$key]+="$e "
      echo "server_bench: round $round $server $path: $r req/s, p50 $a ms, p99 $b ms, errors $e" >&2
    done
  done
done

# The application must still be up after the load.
wait_for "http://127.0.0.1:$app_port/api/sync/status" "$app_pid" "the application" >/dev/null
app_threads="$(ls "/proc/$app_pid/task" | wc -l)"

echo "## Local asset server vs nginx $(nginx -v 2>&1 | sed 's/.*nginx\///')"
echo
echo "wrk -t$threads -c$connections -d$duration on CPUs $load_cpus; both servers on CPUs $server_cpus" \
  "(nginx $nginx_workers workers, sendfile on, access log off; the application ran $app_threads threads);" \
  "medians of $runs interleaved runs; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
echo
ratio() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.2f", (n > 0 ? a / n : 0) }'; }
before_head="" before_rule="" 
[ -n "$before" ] && { before_head=" before req/s | before ratio | before p50 ms | before p99 ms |"; before_rule="---:|---:|---:|---:|"; }
echo "| GET | app req/s | nginx req/s | ratio | app p50 ms | nginx p50 ms | app p99 ms | nginx p99 ms |$before_head app runs req/s | nginx runs req/s | errors |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|$before_rule---|---|---:|"
for path in "${paths[@]}"; do
  a="app $path"; n="nginx $path"; b="before $path"
  ar="$(median <<<"${rps[$a]}")"; nr="$(median <<<"${rps[$n]}")"
  total_errors="$(tr ' ' '\n' <<<"${errs[$a]} ${errs[$n]} ${errs[$b]:-}" | awk '{ s += $1 } END { print s + 0 }')"
  before_cols=""
  if [ -n "$before" ]; then
    br="$(median <<<"${rps[$b]}")"
    before_cols=" $br | $(ratio "$br" "$nr")× | $(median <<<"${p50[$b]}") | $(median <<<"${p99[$b]}") |"
  fi
  echo "| $path | $ar | $nr | $(ratio "$ar" "$nr")× | $(median <<<"${p50[$a]}") | $(median <<<"${p50[$n]}") |" \
    "$(median <<<"${p99[$a]}") | $(median <<<"${p99[$n]}") |$before_cols ${rps[$a]% } | ${rps[$n]% } | $total_errors |"
done
