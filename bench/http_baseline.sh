#!/usr/bin/env bash
# Requests per second of Harlix's /healthz against nginx serving a static file of the same size,
# both over keep-alive with the same wrk settings, on loopback. Usage: bench/http_baseline.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-30}"
CONNS="${2:-200}"
command -v wrk >/dev/null || { echo "wrk is needed: apt-get install wrk"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is needed: apt-get install nginx-light"; exit 1; }

work=$(mktemp -d /var/tmp/harlix-bench.XXXXXX)
chmod 755 "$work"  # nginx workers read the static file as another user
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

HX_PORT=18080; NG_PORT=18081
STORAGE_ROOT="$work/data" LOG_TO_FILE=false LOG_LEVEL=WARNING RATE_LIMIT_ENABLED=false APP_HOST=127.0.0.1 \
  build/harlix --mode api --prod --api-port $HX_PORT >"$work/harlix.log" 2>&1 &
HX_PID=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$HX_PORT/healthz" >/dev/null && break; sleep 0.1; done
body=$(curl -sf "http://127.0.0.1:$HX_PORT/healthz")
mkdir -p "$work/www"
printf '%s' "$body" >"$work/www/healthz"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$NG_PORT; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.5

rps() { wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency "$1" | tee -a "$work/wrk.txt" | awk '/Requests\/sec/ {print $2}'; }
errors() { grep -E "Non-2xx|Socket errors" "$work/wrk.txt" || true; }

hx=$(rps "http://127.0.0.1:$HX_PORT/healthz")
hx_rss=$(awk '/VmHWM/ {print $2}' /proc/$(pgrep -P $HX_PID | head -1)/status 2>/dev/null || echo "?")
ng=$(rps "http://127.0.0.1:$NG_PORT/healthz")
printf '\n%-28s %12s\n' "target" "requests/s"
printf '%-28s %12s\n' "harlix /healthz" "$hx" "nginx static (same size)" "$ng"
awk -v a="$hx" -v b="$ng" 'BEGIN { printf "%-28s %12.2f\n", "harlix / nginx", a / b }'
echo "harlix API process peak RSS: ${hx_rss} kB"
cat "$work/wrk.txt"
