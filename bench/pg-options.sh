#!/usr/bin/env bash
# Measures the PostgreSQL driver's options that change round trips: one
# private cluster, one data source per setting, one server with a session on
# each, and zel-load against each session in turn (the settings interleaved
# within every run, as the machine is noisy). Prints, per workload and
# setting, the statements the database ran per request (pg_stat_statements),
# the messages the server sent it per request (strace), and one handheld's
# median requests/s and p50 latency.
#   bench/pg-options.sh [--build DIR] [--runs N] [--seconds S] [--rows N]
#                       [--settings NAME,...] [--workloads NAME,...]
# The server's own choice applies to a data source that sets none of the
# options ("server"); "driver" sets the driver's defaults explicitly.
set -euo pipefail

RUNS=5
SECONDS_PER_RUN=2
ROWS=100000
ONLY_SETTINGS=""
ONLY_WORKLOADS=""
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --seconds) SECONDS_PER_RUN="$2"; shift 2 ;;
    --rows) ROWS="$2"; shift 2 ;;
    --settings) ONLY_SETTINGS="$2"; shift 2 ;;
    --workloads) ONLY_WORKLOADS="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "pg-options: unknown option $1" >&2; exit 2 ;;
  esac
done
# shellcheck source=../scripts/shell-helpers.sh
. "$root/scripts/shell-helpers.sh"

# name and the data source's extra entries (";"-separated)
settings=(
  "driver:UseServerSidePrepare=1;Protocol=7.4-2;UseDeclareFetch=0"
  "server:"
  "noprepare:UseServerSidePrepare=0;Protocol=7.4-2"
  "rollback1:Protocol=7.4-1;UseServerSidePrepare=1"
  "rollback0:Protocol=7.4-0;UseServerSidePrepare=1"
  "noprep-rb1:UseServerSidePrepare=0;Protocol=7.4-1"
  "declare100:UseDeclareFetch=1;Fetch=100;Protocol=7.4-2;UseServerSidePrepare=1"
)
workloads=("select:--mix select=1" "update:--mix update=1" "post:--mix post=1"
  "window:--mix window=1 --depths 0,1000")

# keep LIST ITEMS...: the items whose name (before ":") is in the comma-separated LIST, or all when it is empty
keep() {
  local list="$1" item
  shift
  for item in "$@"; do
    if [ -z "$list" ] || [[ ",$list," == *",${item%%:*},"* ]]; then printf '%s\n' "$item"; fi
  done
}
mapfile -t settings < <(keep "$ONLY_SETTINGS" "${settings[@]}")
mapfile -t workloads < <(keep "$ONLY_WORKLOADS" "${workloads[@]}")
if [ ${#settings[@]} -eq 0 ] || [ ${#workloads[@]} -eq 0 ]; then echo "pg-options: nothing to measure" >&2; exit 2; fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zel-pgopts.XXXXXX")"
chmod 755 "$work"
server_pid=""
pg_started=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$pg_started" ]; then stop_pg_cluster "$work/pg"; fi
  rm -rf "$work"
}
trap cleanup EXIT

pg_port="$(free_port)"
pg_started=1
start_pg_stock "$work/pg" "$pg_port" "$ROWS" "$build/zel-bench-data" -c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.track_utility=on
psql() { "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }
psql -c 'CREATE INDEX stock_quantity ON stock ("Quantity", "ItemNo")' -c 'CREATE EXTENSION pg_stat_statements' \
  -c 'VACUUM ANALYZE stock'

write_bench_data_sources "$work" "$pg_port"
server_port="$(free_port)"
printf '[Settings]\r\nServer IP Address=127.0.0.1\r\nServerPort=%s\r\nVerbose=N\r\n' "$server_port" >"$work/zel.ini"
# The entries of the benchmark's PostgreSQL data source, for each setting's own.
base_entries="$(sed -n '/^\[ZelBenchPG\]/,/^$/p' "$work/odbc.ini" | sed '1d;/^$/d')"
session=1
for setting in "${settings[@]}"; do
  name="${setting%%:*}"
  {
    echo
    echo "[ZelPG-$name]"
    echo "$base_entries"
    tr ';' '\n' <<<"${setting#*:}" | sed '/^$/d'
  } >>"$work/odbc.ini"
  printf '[Session%02d]\r\nSessionName=%s\r\nEnabled=1\r\nDSN=ZelPG-%s\r\nTablename=stock\r\nKeyFieldName=ItemNo\r\n' \
    "$session" "$name" "$name" >>"$work/zel.ini"
  printf 'Field01=Description\r\nField02=Quantity\r\nField03=Price\r\nField04=Location\r\nField05=LastCounted\r\n' \
    >>"$work/zel.ini"
  session=$((session + 1))
done
env ODBCINI="$work/odbc.ini" ODBCSYSINI="$work" "$build/ZelWireless" --headless --config "$work/zel.ini" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 50); do grep -q "Server enabled" "$work/server.out" && break; sleep 0.1; done
grep -q "Server enabled" "$work/server.out" || { cat "$work/server.out"; echo "pg-options: no server" >&2; exit 1; }

load() { # load SESSION OUT ARGS...
  local session="$1" out="$2"
  shift 2
  if ! "$build/zel-load" --port "$server_port" --rows "$ROWS" --session "$session" --handhelds 1 --kv "$@" \
    >"$out" 2>&1; then
    cat "$out"; echo "pg-options: wrong replies" >&2; exit 1
  fi
}
kv() { awk -v kind="kind=$2" -v key="$3" '$1 == "kv" && $2 == kind {
    for (i = 3; i <= NF; i++) { split($i, p, "="); if (p[1] == key) print p[2] } }' "$1"; }
# counts SESSION REQUESTS ARGS...: "STATEMENTS SENDS" for that many requests:
# the statements the database ran, and the messages the server sent it (its
# send() calls: the handhelds' replies go out with write()), each a round trip.
counts() {
  local session="$1" requests="$2" tracer
  shift 2
  psql -c 'SELECT pg_stat_statements_reset()' >/dev/null
  strace -f -qq -c -e trace=sendto -o "$work/strace.out" -p "$server_pid" &
  tracer=$!
  sleep 0.5
  load "$session" "$work/count.out" --warmup 0 --requests "$requests" "$@"
  kill -INT "$tracer"
  wait "$tracer" || true
  echo "$(psql -At -c 'SELECT sum(calls) FROM pg_stat_statements WHERE query NOT LIKE $$%pg_stat_statements%$$')" \
    "$(awk '$NF == "sendto" {print $4}' "$work/strace.out")"
}

mkdir -p "$work/results"
for run in $(seq "$RUNS"); do
  echo "pg-options: run $run of $RUNS" >&2
  for workload in "${workloads[@]}"; do
    wname="${workload%%:*}"
    # shellcheck disable=SC2086
    for i in "${!settings[@]}"; do
      load "$((i + 1))" "$work/out" --duration "$SECONDS_PER_RUN" --warmup 0.5 ${workload#*:}
      kv "$work/out" "$wname" rps >>"$work/results/$wname.$i"
      kv "$work/out" "$wname" p50_us >>"$work/results/$wname.$i.p50"
    done
  done
done

median() { sort -g "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
printf '%-8s %-12s %9s %9s %8s %8s  %s\n' workload setting stmts/req sends/req req/s p50_us "runs (req/s)"
for workload in "${workloads[@]}"; do
  wname="${workload%%:*}"
  for i in "${!settings[@]}"; do
    # shellcheck disable=SC2086
    read -r s1 t1 <<<"$(counts "$((i + 1))" 1 ${workload#*:})"
    # shellcheck disable=SC2086
    read -r s2 t2 <<<"$(counts "$((i + 1))" 401 ${workload#*:})"
    printf '%-8s %-12s %9s %9s %8.0f %8.0f  %s\n' "$wname" "${settings[$i]%%:*}" \
      "$(awk -v a="$s1" -v b="$s2" 'BEGIN {printf "%.2f", (b - a) / 400}')" \
      "$(awk -v a="${t1:-0}" -v b="${t2:-0}" 'BEGIN {printf "%.2f", (b - a) / 400}')" \
      "$(median "$work/results/$wname.$i")" "$(median "$work/results/$wname.$i.p50")" \
      "$(tr '\n' ' ' <"$work/results/$wname.$i")"
  done
done
# What one post ran, per setting: the statements of 400 posts, by kind.
for i in "${!settings[@]}"; do
  echo "--- ${settings[$i]%%:*}: statements of 400 posts"
  psql -c 'SELECT pg_stat_statements_reset()' >/dev/null
  load "$((i + 1))" "$work/count.out" --warmup 0 --requests 400 --mix post=1
  psql -At -F ' ' -c "SELECT calls, left(regexp_replace(query, '\s+', ' ', 'g'), 70) FROM pg_stat_statements
    WHERE query NOT LIKE '%pg_stat_statements%' ORDER BY calls DESC LIMIT 8"
done
