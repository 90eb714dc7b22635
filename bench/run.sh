#!/usr/bin/env bash
# The benchmark suite: builds in release mode, creates the stock table in
# SQLite and in a private PostgreSQL cluster, runs the server against
# zel-load and each figure against its anchor in the same run, and prints
# every figure with its ratio (medians of several runs). Then runs each
# fuzz target for a bounded time (bench/fuzz.sh; --fuzz 0 skips it).
#   bench/run.sh [--runs N] [--seconds S] [--rows N] [--fuzz SECONDS] [--keep-cpus-awake]
#                [--connections N]
# --connections writes ConnectionsPerDataSource=N into the server's settings
# (without it the server takes its default).
# --keep-cpus-awake runs one lowest-priority busy loop per core while
# measuring. On a virtual machine an idle core can take a hundred microseconds
# or more to wake for the next packet, which then dominates every round trip;
# the busy loops remove that wait but take a little of the cores' time.
set -euo pipefail

RUNS=3
SECONDS_PER_RUN=2
ROWS=1000000
FUZZ_SECONDS=60
KEEP_AWAKE=0
CONNECTIONS=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --seconds) SECONDS_PER_RUN="$2"; shift 2 ;;
    --rows) ROWS="$2"; shift 2 ;;
    --fuzz) FUZZ_SECONDS="$2"; shift 2 ;;
    --keep-cpus-awake) KEEP_AWAKE=1; shift ;;
    --connections) CONNECTIONS="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
done
WARMUP=0.5
# R10 measures across one whole lock wait of the server (5 s).
R10_SECONDS=6
# A full download with a slow server must not hang the suite.
DOWNLOAD_LIMIT=600

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=../scripts/shell-helpers.sh
. "$root/scripts/shell-helpers.sh"
build="$root/build-release"
"$root/scripts/setup.sh"

echo "bench: building in release mode in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target ZelWireless zel-load zel-anchor zel-odbc-scan zel-bench-data >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/zel-bench.XXXXXX")"
chmod 755 "$work"
server_pid=""
before_pid=""
access_pid=""
proxied_pid=""
balancer_pid=""
lock_pid=""
waiter_pid=""
load_pid=""
pg_started=""
spinners=()
stop_spinners() {
  if [ ${#spinners[@]} -gt 0 ]; then kill "${spinners[@]}" 2>/dev/null || true; wait "${spinners[@]}" 2>/dev/null || true; fi
  spinners=()
}
stop_process() { # stop_process PID: ends a child of this script, if any
  if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop_spinners
  stop_process "$waiter_pid"
  stop_process "$load_pid"
  stop_process "$lock_pid"
  stop_process "$server_pid"
  stop_process "$before_pid"
  stop_process "$access_pid"
  stop_process "$balancer_pid"
  stop_process "$proxied_pid"
  if [ -n "$pg_started" ]; then stop_pg_cluster "$work/pg"; fi
  rm -rf "$work"
}
trap cleanup EXIT


# --- data ---------------------------------------------------------------------

echo "bench: creating the SQLite stock table ($ROWS rows)"
"$build/zel-bench-data" sqlite "$work/stock.sqlite" "$ROWS"
# R10: a second, small SQLite table whose file another program holds locked.
LOCK_ROWS=1000
"$build/zel-bench-data" sqlite "$work/lock.sqlite" "$LOCK_ROWS"

echo "bench: creating the PostgreSQL cluster, the stock table and pgbench's tables"
pg_port="$(free_port)"
pg_started=1
start_pg_stock "$work/pg" "$pg_port" "$ROWS" "$build/zel-bench-data" -c shared_buffers=512MB -c shared_preload_libraries=pg_stat_statements
psql() { "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }
psql -c 'CREATE INDEX stock_quantity ON stock ("Quantity", "ItemNo")' \
     -c 'CREATE INDEX stock_location ON stock ("Location")' \
     -c 'CREATE EXTENSION pg_stat_statements' -c 'VACUUM ANALYZE stock'
"$PGBIN/pgbench" -i -q -s 50 >"$work/pgbench-init.log" 2>&1

# --- server -------------------------------------------------------------------

write_bench_data_sources "$work" "$pg_port"
cat >>"$work/odbc.ini" <<EOT

[ZelBenchLock]
Driver=SQLite3
Database=$work/lock.sqlite
Timeout=5000
EOT
write_config() { # write_config FILE PORT
  {
    # R4 and R7 connect 1,001 handhelds at once, one more than the default limit.
    printf '[Settings]\r\nServer IP Address=127.0.0.1\r\nServerPort=%s\r\nVerbose=N\r\nMaxClients=2000\r\n' "$2"
    if [ -n "$CONNECTIONS" ]; then printf 'ConnectionsPerDataSource=%s\r\n' "$CONNECTIONS"; fi
    session=1
    for dsn in ZelBenchSQLite ZelBenchPG ZelBenchLock; do
      printf '[Session%02d]\r\nSessionName=Bench %s\r\nEnabled=1\r\nDSN=%s\r\nTablename=stock\r\nKeyFieldName=ItemNo\r\n' \
        "$session" "$dsn" "$dsn"
      printf 'Field01=Description\r\nField02=Quantity\r\nField03=Price\r\nField04=Location\r\nField05=LastCounted\r\n'
      session=$((session + 1))
    done
  } >"$1"
}
# The server under test, and a second one that reads one value at a time
# ("before row arrays", for R2 and R5), each with its own folder.
server_port="$(free_port)"
before_port="$(free_port)"
while [ "$before_port" = "$server_port" ]; do before_port="$(free_port)"; done
mkdir -p "$work/server" "$work/before"
write_config "$work/server/zel.ini" "$server_port"
write_config "$work/before/zel.ini" "$before_port"
# A1: a third server with device access control: the handhelds connect from
# 127.0.0.2, outside its trusted networks, and are among 2,000 approved
# devices of its registry (zel-load's serials BENCH-<number>).
access_port="$(free_port)"
while [ "$access_port" = "$server_port" ] || [ "$access_port" = "$before_port" ]; do access_port="$(free_port)"; done
mkdir -p "$work/access"
write_config "$work/access/zel.ini" "$access_port"
printf '[Access]\r\nNewDevices=approve\r\nTrustedNetworks=127.0.0.1/32\r\nAllowedNetworks=\r\n' >>"$work/access/zel.ini"
awk 'BEGIN {
  for (i = 0; i < 2000; i++) {
    printf "[Device BENCH-%d]\r\nIdentifiedBy=serial\r\nSerial=BENCH-%d\r\nUserName=load%d\r\nModel=zel-load\r\n", i, i, i
    printf "State=allowed\r\nAccess=read-write\r\nDecisionBy=command line\r\nDecision=allowed read-write\r\n"
  } }' >"$work/access/zelDevices.ini"
chmod 600 "$work/access/zelDevices.ini"
# A2: R1 through HAProxy (from Debian), once to the server under test as a plain
# TCP proxy, once with the PROXY protocol header (send-proxy-v2) to a fourth
# server that takes it from the balancer ([Access] ProxyNetworks).
distinct_port() { # distinct_port PORT...: a free port that is none of those given
  local port
  while :; do
    port="$(free_port)"
    case " $* " in *" $port "*) ;; *) echo "$port"; return ;; esac
  done
}
proxied_port="$(distinct_port "$server_port" "$before_port" "$access_port")"
plain_front="$(distinct_port "$server_port" "$before_port" "$access_port" "$proxied_port")"
proxy_front="$(distinct_port "$server_port" "$before_port" "$access_port" "$proxied_port" "$plain_front")"
mkdir -p "$work/proxied"
write_config "$work/proxied/zel.ini" "$proxied_port"
printf '[Access]\r\nNewDevices=allow\r\nProxyNetworks=127.0.0.1/32\r\n' >>"$work/proxied/zel.ini"
cat >"$work/haproxy.cfg" <<EOT
global
  maxconn 4096
defaults
  mode tcp
  timeout connect 2s
  timeout client 300s
  timeout server 300s
frontend plain
  bind 127.0.0.1:$plain_front
  default_backend plain
frontend proxied
  bind 127.0.0.1:$proxy_front
  default_backend proxied
backend plain
  server s 127.0.0.1:$server_port
backend proxied
  server s 127.0.0.1:$proxied_port send-proxy-v2
EOT
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"
launched_pid=""
launch() { # launch FOLDER [NAME=VALUE...] [-- SERVER ARGS...]: the server on FOLDER/zel.ini, in launched_pid
  local folder="$1" vars=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  env ODBCINI="$work/odbc.ini" ODBCSYSINI="$work" "${vars[@]}" "$build/ZelWireless" --headless \
    --config "$folder/zel.ini" "$@" >"$folder/server.out" 2>&1 &
  launched_pid=$!
  for _ in $(seq 50); do
    grep -q "Server enabled" "$folder/server.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "Server enabled" "$folder/server.out" || { cat "$folder/server.out"; echo "bench: the server did not start" >&2; exit 1; }
}
start_server() { # start_server [SERVER ARGS...]
  launch "$work/server" -- "$@"
  server_pid="$launched_pid"
}
stop_server() {
  stop_process "$server_pid"
  server_pid=""
}
start_server
launch "$work/before" ZEL_ROWS_PER_FETCH=0
before_pid="$launched_pid"
launch "$work/access"
access_pid="$launched_pid"
launch "$work/proxied"
proxied_pid="$launched_pid"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
balancer_pid=$!

# --- measuring ----------------------------------------------------------------

results="$work/results"
mkdir -p "$results"
# record NAME VALUE: one value of one run
record() { echo "$2" >>"$results/$1"; }
median() {
  sort -g "$results/$1" | awk '{v[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
# kv FILE KIND KEY: a value of a "kv" line of zel-load or zel-anchor
kv() {
  awk -v kind="kind=$2" -v key="$3" '$1 == "kv" {
      hit = 0; for (i = 2; i <= NF; i++) if ($i == kind) hit = 1
      if (hit) for (i = 2; i <= NF; i++) { split($i, p, "="); if (p[1] == key) print p[2] } }' "$1"
}
load_on() { # load_on PORT OUT ARGS...: zel-load against the server on PORT; a wrong reply stops the suite
  local port="$1" out="$2"; shift 2
  if ! "$build/zel-load" --port "$port" --rows "$ROWS" --duration "$SECONDS_PER_RUN" --warmup "$WARMUP" --kv "$@" >"$out" 2>&1; then
    cat "$out"; echo "bench: zel-load reported wrong or missing replies (port $port)" >&2; exit 1
  fi
}
# zel-load takes a second --port as one more server, so each server has its own function.
load() { load_on "$server_port" "$@"; }
load_before() { load_on "$before_port" "$@"; }
# From 127.0.0.2 against the server with access control, as approved devices.
load_access() { load_on "$access_port" "$@" --bind 127.0.0.2 --serial-prefix BENCH-; }
anchor() { # anchor OUT ARGS...
  local out="$1"; shift
  "$build/zel-anchor" --sqlite "$work/stock.sqlite" --rows "$ROWS" --duration "$SECONDS_PER_RUN" --warmup "$WARMUP" "$@" >"$out"
}
pgbench_run() { # pgbench_run NAME CLIENTS SCRIPT ARGS...: records NAME.tps and NAME.p50 (microseconds)
  local name="$1" clients="$2" script="$3"; shift 3
  rm -f "$work"/pgb.*
  "$PGBIN/pgbench" -M prepared -c "$clients" -j "$((clients > 1 ? 2 : 1))" -T "$SECONDS_PER_RUN" -f "$script" \
    -l --log-prefix="$work/pgb" "$@" \
    >"$work/pgbench.out" 2>&1 || { cat "$work/pgbench.out"; exit 1; }
  record "$name.tps" "$(awk '/^tps = / {print $3}' "$work/pgbench.out")"
  record "$name.p50" "$(cat "$work"/pgb.* | awk '{print $3}' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')"
}

key_sql='"ItemNo" = '"'"'A'"'"' || lpad(:k::text, 7, '"'"'0'"'"')'
columns='"ItemNo", "Description", "Quantity", "Price", "Location", "LastCounted"'
printf '\\set k random(1, %s)\nSELECT %s FROM "stock" WHERE %s ORDER BY "ItemNo" LIMIT 1137 OFFSET 0;\n' \
  "$ROWS" "$columns" "$key_sql" >"$work/select.sql"
printf 'SELECT %s FROM "stock" ORDER BY "Quantity", "ItemNo" LIMIT 20 OFFSET :depth;\n' "$columns" >"$work/window.sql"
printf '\\set k random(1, %s)\nUPDATE "stock" SET "ItemNo" = "ItemNo", "Description" = "Description", "Quantity" = "Quantity", "Price" = "Price", "Location" = "Location", "LastCounted" = "LastCounted" WHERE %s;\n' \
  "$ROWS" "$key_sql" >"$work/update.sql"

depths="0 1000 100000 900000"
echo "bench: load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$KEEP_AWAKE" -eq 1 ]; then
  for _ in $(seq "$(nproc)"); do
    nice -n 19 bash -c 'while :; do :; done' &
    spinners+=($!)
  done
fi
for run in $(seq "$RUNS"); do
  echo "bench: run $run of $RUNS"
  o="$work/out"
  # R1 and R4
  load "$o" --session 1 --handhelds 1 --mix select=1;  record r1.ours1 "$(kv "$o" select p50_us)"
  anchor "$o" --kind key --clients 1;                 record r1.anchor1 "$(kv "$o" key p50_us)"
  load "$o" --session 1 --handhelds 16 --mix select=1; record r1.ours16 "$(kv "$o" select rps)"
  anchor "$o" --kind key --clients 16;                record r1.anchor16 "$(kv "$o" key rps)"
  for idle in 250 1000; do
    load "$o" --session 1 --handhelds 1 --idle "$idle" --mix select=1; record "r4.idle$idle" "$(kv "$o" select p50_us)"
  done
  # A1: R1 and R4 with device access control
  load_access "$o" --session 1 --handhelds 1 --mix select=1;  record a1.r1 "$(kv "$o" select p50_us)"
  load_access "$o" --session 1 --handhelds 16 --mix select=1; record a1.r16 "$(kv "$o" select rps)"
  load_access "$o" --session 1 --handhelds 1 --idle 1000 --mix select=1; record a1.idle1000 "$(kv "$o" select p50_us)"
  # A2: R1 through the balancer, with and without the PROXY header
  for via in plain proxy; do
    front="$plain_front"; [ "$via" = proxy ] && front="$proxy_front"
    load_on "$front" "$o" --session 1 --handhelds 1 --mix select=1;  record "a2.$via.r1" "$(kv "$o" select p50_us)"
    load_on "$front" "$o" --session 1 --handhelds 16 --mix select=1; record "a2.$via.r16" "$(kv "$o" select rps)"
  done
  # R2, after and before row arrays
  for depth in $depths; do
    load "$o" --session 1 --handhelds 1 --mix window=1 --depths "$depth"; record "r2.sqlite.ours$depth" "$(kv "$o" window p50_us)"
    load_before "$o" --session 1 --handhelds 1 --mix window=1 --depths "$depth"
    record "r2.sqlite.before$depth" "$(kv "$o" window p50_us)"
    anchor "$o" --kind window --depth "$depth";                        record "r2.sqlite.anchor$depth" "$(kv "$o" window p50_us)"
    load "$o" --session 2 --handhelds 1 --mix window=1 --depths "$depth"; record "r2.pg.ours$depth" "$(kv "$o" window p50_us)"
    load_before "$o" --session 2 --handhelds 1 --mix window=1 --depths "$depth"
    record "r2.pg.before$depth" "$(kv "$o" window p50_us)"
    pgbench_run "r2.pg.anchor$depth" 1 "$work/window.sql" -n -D "depth=$depth"
  done
  # R3
  load "$o" --session 2 --handhelds 1 --mix select=1;  record r3.ours1 "$(kv "$o" select rps)"
  pgbench_run r3.anchor1 1 "$work/select.sql" -n
  load "$o" --session 2 --handhelds 16 --mix select=1; record r3.ours16 "$(kv "$o" select rps)"
  pgbench_run r3.anchor16 16 "$work/select.sql" -n
  # R5, after and before row arrays
  load "$o" --session 1 --handhelds 1 --mix page=1;   record r5.ours "$(kv "$o" page p50_us)"; record r5.bytes "$(kv "$o" page reply_bytes)"
  load_before "$o" --session 1 --handhelds 1 --mix page=1; record r5.before "$(kv "$o" page p50_us)"
  anchor "$o" --kind page --clients 1;                record r5.anchor "$(kv "$o" page p50_us)"
  # R6
  load "$o" --session 2 --handhelds 1 --mix update=1;  record r6.ours1 "$(kv "$o" update rps)"
  pgbench_run r6.anchor1 1 "$work/update.sql"
  load "$o" --session 2 --handhelds 16 --mix update=1; record r6.ours16 "$(kv "$o" update rps)"
  pgbench_run r6.anchor16 16 "$work/update.sql"
done

# R9: one handheld downloads the whole table, once per database (with paging
# by OFFSET this takes minutes on the full table).
echo "bench: full downloads (R9)"
o="$work/out"
cpu_of() { # cpu_of PID: the seconds of CPU the process has used so far
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
download() { # download OUT SESSION DB: records r9.DB.ours and how the CPU time split between server and handheld
  local server_cpu TIMEFORMAT='%U %S'
  server_cpu="$(cpu_of "$server_pid")"
  if ! { time "$build/zel-load" --port "$server_port" --rows "$ROWS" --session "$2" --handhelds 1 --mix download=1 \
    --time-limit "$DOWNLOAD_LIMIT" --kv >"$1" 2>&1; } 2>"$1.cpu"; then
    cat "$1"; echo "bench: the download was wrong or did not finish in $DOWNLOAD_LIMIT s" >&2; exit 1
  fi
  [ "$(kv "$1" download rows)" = "$ROWS" ] || { cat "$1"; echo "bench: the download missed rows" >&2; exit 1; }
  record "r9.$3.ours" "$(kv "$1" download seconds)"
  record "r9.$3.server_cpu" "$(awk -v a="$server_cpu" -v b="$(cpu_of "$server_pid")" 'BEGIN {printf "%.3f", b - a}')"
  record "r9.$3.handheld_cpu" "$(awk '{printf "%.3f", $1 + $2}' "$1.cpu")"
}
# The same read through the ODBC driver alone, window after window: the floor
# under the server's own time.
odbc_scan() { # odbc_scan DSN DB
  env ODBCINI="$work/odbc.ini" ODBCSYSINI="$work" "$build/zel-odbc-scan" --dsn "$1" --rows "$ROWS" >"$o" ||
    { cat "$o"; echo "bench: the ODBC scan failed" >&2; exit 1; }
  record "r9.$2.odbc" "$(kv "$o" odbc-scan seconds)"
}
download "$o" 1 sqlite
anchor "$o" --kind scan;        record r9.sqlite.anchor "$(kv "$o" scan seconds)"
odbc_scan ZelBenchSQLite sqlite
download "$o" 2 pg
odbc_scan ZelBenchPG pg
copy_started="$(date +%s.%N)"
psql -c "COPY (SELECT $columns FROM \"stock\" ORDER BY \"ItemNo\") TO STDOUT" >/dev/null
record r9.pg.anchor "$(awk -v a="$copy_started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}')"

# R10: 15 handhelds select while a 16th posts to a row another program holds
# locked, so that each of its posts waits for the lock in the server. A timer
# probe in the server reports how long its event loop stood still meanwhile.
now_ms() { date +%s%3N; }
R10_WARMUP=1
warmup_ms=$((R10_WARMUP * 1000))
# hold_lock KIND SECONDS: another program holds the lock (lock_pid) until SECONDS passed
hold_lock() {
  if [ "$1" = sqlite ]; then
    "$build/zel-anchor" --sqlite "$work/lock.sqlite" --kind lock --duration "$2" >"$work/lock.out" 2>&1 &
    lock_pid=$!
    for _ in $(seq 100); do grep -q "held=1" "$work/lock.out" && return; sleep 0.05; done
  else
    psql -c 'BEGIN' -c 'SELECT 1 FROM "stock" WHERE "ItemNo" = '"'A0000001'"' FOR UPDATE' \
      -c "SELECT pg_sleep($2)" -c 'COMMIT' >"$work/lock.out" 2>&1 &
    lock_pid=$!
    for _ in $(seq 100); do
      [ "$(psql -At -c "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%' AND state = 'active'")" = 1 ] && return
      sleep 0.05
    done
  fi
  cat "$work/lock.out"; echo "bench: the lock was not taken" >&2; exit 1
}
r10_load() { # r10_load OUT SESSION: the 15 selecting handhelds, in the background (load_pid)
  "$build/zel-load" --port "$server_port" --rows "$ROWS" --session "$2" --handhelds 15 --mix select=1 \
    --warmup "$R10_WARMUP" --duration "$R10_SECONDS" --kv >"$1" 2>&1 &
  load_pid=$!
}
r10_wait() { # r10_wait OUT
  if ! wait "$load_pid"; then cat "$1"; echo "bench: zel-load reported wrong or missing replies" >&2; exit 1; fi
}
# r10 NAME SESSION LOCK_SESSION LOCK_ROWS. Times from the start of the 15:
# they measure from 1 s to 7 s; the lock is held from 1 s to 7 s; the 16th
# opens at once (its opening deletes rows of its own, which the lock would
# hold up) and posts from 1.5 s: on PostgreSQL its post is refused after the
# lock timeout (5 s) and sent again, on SQLite it waits for the lock.
r10() {
  local name="$1" session="$2" lock_session="$3" lock_rows="$4" from to
  r10_load "$o" "$session"
  r10_wait "$o"
  record "r10.$name.alone" "$(kv "$o" select p50_us)"
  from="$(now_ms)"
  r10_load "$o" "$session"
  "$build/zel-load" --port "$server_port" --rows "$lock_rows" --session "$lock_session" --handhelds 1 --first 16 \
    --mix update=1 --key-row 1 --refusals-ok --start-delay 1.5 --warmup 0 --duration 5.5 --timeout 30 --kv \
    >"$work/waiter.out" 2>&1 &
  waiter_pid=$!
  sleep "$R10_WARMUP"
  hold_lock "$name" 6
  r10_wait "$o"
  to="$(now_ms)"
  record "r10.$name.waiting" "$(kv "$o" select p50_us)"
  wait "$lock_pid" || { cat "$work/lock.out"; echo "bench: the lock holder failed" >&2; exit 1; }
  lock_pid=""
  if ! wait "$waiter_pid"; then cat "$work/waiter.out"; echo "bench: the waiting handheld got wrong replies" >&2; exit 1; fi
  waiter_pid=""
  record "r10.$name.refused" "$(kv "$work/waiter.out" update refused)"
  record "r10.$name.longest" "$(awk -v us="$(kv "$work/waiter.out" update max_us)" 'BEGIN {printf "%.3f", us / 1e6}')"
  # Each probe line holds the longest delay of the second before it.
  record "r10.$name.stall" "$(awk -v a="$((from + warmup_ms))" -v b="$((to + 1000))" \
    '$1 >= a && $1 <= b && $2 > m {m = $2} END {printf "%.1f", m / 1000}' "$work/stall.txt")"
}
echo "bench: a handheld waiting on a lock (R10)"
stop_server
start_server --stall-probe "$work/stall.txt"
for run in $(seq "$RUNS"); do
  r10 sqlite 1 3 "$LOCK_ROWS"
  r10 pg 2 2 "$ROWS"
done
stop_spinners
echo "bench: load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# SQL statements the server sends per request (R3): the difference of two
# runs whose openings are the same.
statements() { # statements REQUESTS: statements PostgreSQL ran for a run of REQUESTS selects
  psql -c 'SELECT pg_stat_statements_reset()' >/dev/null
  "$build/zel-load" --port "$server_port" --rows "$ROWS" --session 2 --handhelds 1 --warmup 0 --requests "$1" --mix select=1 >/dev/null
  psql -At -c 'SELECT sum(calls) FROM pg_stat_statements'
}
per_request="$(awk -v a="$(statements 1)" -v b="$(statements 1001)" 'BEGIN {printf "%.2f", (b - a) / 1000}')"

# R7: resident memory of the server with 1,000 more handhelds that selected a
# session, in a fresh server: memory the earlier runs freed would hide it.
stop_server
start_server
"$build/zel-load" --port "$server_port" --rows "$ROWS" --session 1 --handhelds 1 --idle 1000 --duration 0.5 --warmup 0 \
  --mix select=1 --server-pid "$server_pid" --kv >"$work/out" || { cat "$work/out"; exit 1; }
rss_base="$(kv "$work/out" all rss_active_kib)"
rss_idle="$(kv "$work/out" all rss_idle_kib)"

# W1 and W2: the windowed program under a private Xvfb (xcb, accessibility bus
# on) on the same SQLite table, the view on screen chosen through the
# accessibility bus. W3: the X11 tests' view switches (tool bar, menu,
# keyboard; handhelds idle and busy) against this build, their latencies kept.
stop_server
stop_process "$before_pid"
before_pid=""
echo "bench: the windowed program under Xvfb (W1, W2)"
if ! /usr/bin/python3 "$root/bench/windowed.py" --build "$build" --odbc "$work" --dsn ZelBenchSQLite --rows "$ROWS" \
  --seconds "$SECONDS_PER_RUN" --warmup "$WARMUP" --runs "$RUNS" --out "$work" >"$work/windowed.out" 2>&1; then
  cat "$work/windowed.out"; echo "bench: the windowed program could not be measured" >&2; exit 1
fi
for name in monitor.rps settings.rps idle0.p50 idle1000.p50; do
  awk -v n="name=$name" '$1 == "kv" && $2 == n {split($3, v, "="); print v[2]}' "$work/windowed.out" >"$results/w.$name"
done
echo "bench: view switches in the windowed program (W3)"
mkdir -p "$work/xcb"
ZEL_BUILD_DIR="$build" ZEL_XCB_OUT="$work/xcb" /usr/bin/python3 "$root/tests/xcb/test_window.py" ViewSwitchTest \
  >"$work/xcb.out" 2>&1 || { cat "$work/xcb.out"; echo "bench: a view switch failed (W3 shows what was measured)" >&2; }
for mode in idle busy; do
  awk -F'\t' '{print $4}' "$work/xcb/latencies-$mode.tsv" >"$results/w3.$mode" 2>/dev/null || true
done

# --- the table ------------------------------------------------------------------

row() { # row ID WORKLOAD OURS ANCHOR RATIO GOAL MET
  printf '| %-3s | %-56s | %14s | %14s | %6s | %-10s | %-4s |\n' "$@"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
met() { awk -v r="$1" -v op="$2" -v g="$3" 'BEGIN {ok = (r != "n/a" && r != "") && ((op == "le") ? (r <= g) : (r >= g)); print ok ? "yes" : "NO"}'; }
us() { awk -v v="$1" 'BEGIN {printf "%.1f us", v}'; }
ms() { awk -v v="$1" 'BEGIN {printf "%.1f ms", v}'; }
secs() { awk -v v="$1" 'BEGIN {printf "%.2f s", v}'; }
per_s() { awk -v v="$1" 'BEGIN {printf "%.0f /s", v}'; }
# compare ID WORKLOAD FORMAT OURS ANCHOR OP GOAL: a row whose ratio is OURS / ANCHOR
compare() {
  local r
  r="$(ratio "$4" "$5")"
  row "$1" "$2" "$("$3" "$4")" "$("$3" "$5")" "$r" "$([ "$6" = le ] && echo "<=" || echo ">=") $7" "$(met "$r" "$6" "$7")"
}

echo
awake="cores kept awake by lowest-priority busy loops"
[ "$KEEP_AWAKE" -eq 1 ] || awake="cores left to idle"
echo "Zel Wireless Server benchmarks: medians of $RUNS runs of ${SECONDS_PER_RUN} s, $ROWS-row stock table, $(nproc) cores, $awake"
echo
row id workload "server" "anchor" ratio goal met
row --- -------------------------------------------------------- -------------- -------------- ------ ---------- ----
compare R1 "select by key, SQLite, 1 handheld, p50" us "$(median r1.ours1)" "$(median r1.anchor1)" le 1.3
row R1 "select by key, SQLite, 16 handhelds" "$(per_s "$(median r1.ours16)")" "$(per_s "$(median r1.anchor16)")" \
  "$(ratio "$(median r1.ours16)" "$(median r1.anchor16)")" ">= 50000/s" "$(met "$(median r1.ours16)" ge 50000)"
for db in sqlite pg; do
  name=SQLite; anchor_name="r2.sqlite.anchor"; suffix=""
  if [ "$db" = pg ]; then name=PostgreSQL; anchor_name="r2.pg.anchor"; suffix=".p50"; fi
  for depth in $depths; do
    for when in before ours; do
      label=after; [ "$when" = before ] && label=before
      compare R2 "20-row window at row $depth, $name, p50, $label" us "$(median "r2.$db.$when$depth")" \
        "$(median "$anchor_name$depth$suffix")" le 1.3
    done
  done
done
compare R3 "select by key, PostgreSQL, 1 handheld (pgbench -c 1)" per_s "$(median r3.ours1)" "$(median r3.anchor1.tps)" ge 0.75
compare R3 "select by key, PostgreSQL, 16 handhelds (pgbench -c 16)" per_s "$(median r3.ours16)" "$(median r3.anchor16.tps)" ge 0.75
row R3 "SQL statements per request" "$per_request" "1" "$(ratio "$per_request" 1)" "= 1" "$(met "$per_request" le 1)"
for idle in 250 1000; do
  compare R4 "R1 with $idle idle handhelds, p50" us "$(median "r4.idle$idle")" "$(median r1.ours1)" le 1.5
done
compare A1 "R1 from outside the trusted networks, 2,000 approved devices, p50" us "$(median a1.r1)" \
  "$(median r1.ours1)" le 1.05
compare A1 "R1, 16 handhelds, the same" per_s "$(median a1.r16)" "$(median r1.ours16)" ge 0.95
compare A1 "R4 with 1000 idle handhelds, the same, p50" us "$(median a1.idle1000)" "$(median r4.idle1000)" le 1.05
compare A2 "R1 through HAProxy with the PROXY header (send-proxy-v2), p50, against without it" us \
  "$(median a2.proxy.r1)" "$(median a2.plain.r1)" le 1.05
compare A2 "R1, 16 handhelds, the same" per_s "$(median a2.proxy.r16)" "$(median a2.plain.r16)" ge 0.95
row A2 "R1 through HAProxy (no header), p50, against direct" "$(us "$(median a2.plain.r1)")" \
  "$(us "$(median r1.ours1)")" "$(ratio "$(median a2.plain.r1)" "$(median r1.ours1)")" "" ""
row A2 "R1, 16 handhelds, through HAProxy against direct" "$(per_s "$(median a2.plain.r16)")" \
  "$(per_s "$(median r1.ours16)")" "$(ratio "$(median a2.plain.r16)" "$(median r1.ours16)")" "" ""
for when in before ours; do
  label=after; [ "$when" = before ] && label=before
  compare R5 "select filling a reply ($(printf '%.0f' "$(median r5.bytes)") B), SQLite, p50, $label" us \
    "$(median "r5.$when")" "$(median r5.anchor)" le 2
done
compare R6 "post one row by key (update), PostgreSQL, 1 handheld" per_s "$(median r6.ours1)" "$(median r6.anchor1.tps)" ge 0.8
compare R6 "post one row by key (update), PostgreSQL, 16 handhelds" per_s "$(median r6.ours16)" "$(median r6.anchor16.tps)" ge 0.75
per_handheld="$(awk -v a="$rss_base" -v b="$rss_idle" 'BEGIN {printf "%.1f", (b - a) / 1000}')"
row R7 "server RSS per connected handheld" "$per_handheld KiB" "$rss_base KiB" "" "<= 64 KiB" \
  "$(met "$per_handheld" le 64)"
for db in sqlite pg; do
  name=SQLite; [ "$db" = pg ] && name=PostgreSQL
  compare R9 "full download ($ROWS rows), 1 handheld, $name" secs "$(median "r9.$db.ours")" "$(median "r9.$db.anchor")" le 2
  # Which side limits it: the server's CPU against the database's own read, and the test handheld's CPU.
  compare R9 "  server CPU for it, $name" secs "$(median "r9.$db.server_cpu")" "$(median "r9.$db.anchor")" le 2
  row R9 "  test handheld's CPU for it, $name" "$(secs "$(median "r9.$db.handheld_cpu")")" "" "" "" ""
  row R9 "  the same read through the ODBC driver alone, $name" "$(secs "$(median "r9.$db.odbc")")" \
    "$(secs "$(median "r9.$db.anchor")")" "$(ratio "$(median "r9.$db.odbc")" "$(median "r9.$db.anchor")")" "" ""
done
for db in sqlite pg; do
  name=SQLite; [ "$db" = pg ] && name=PostgreSQL
  compare R10 "15 select by key, 16th waits on a lock, $name, p50" us "$(median "r10.$db.waiting")" \
    "$(median "r10.$db.alone")" le 1.5
  stall="$(median "r10.$db.stall")"
  row R10 "longest event-loop stall meanwhile, $name" "$(ms "$stall")" "" "" "<= 50 ms" "$(met "$stall" le 50)"
  longest="$(median "r10.$db.longest")"
  row R10 "the 16th's longest post ($(median "r10.$db.refused") refused), $name" "$(secs "$longest")" "" "" ">= 4.5 s" \
    "$(met "$longest" ge 4.5)"
done
compare W1 "select by key, 16 handhelds, monitor vs settings view" per_s "$(median w.monitor.rps)" \
  "$(median w.settings.rps)" ge 0.9
compare W2 "R1 in the window, 1000 idle handhelds vs none, p50" us "$(median w.idle1000.p50)" "$(median w.idle0.p50)" \
  le 1.5
for mode in idle busy; do
  slowest="$(sort -g "$results/w3.$mode" | tail -1)"
  row W3 "view switch, handhelds $mode: p50 (slowest of $(wc -l <"$results/w3.$mode"))" "$(ms "$(median "w3.$mode")")" \
    "$(ms "${slowest:-nan}")" "" "< 2000 ms" "$(met "${slowest:-n/a}" le 1999.9)"
done
echo
echo "server: one handheld's p50 and requests/s come from zel-load (every reply checked); anchors: R1, R2 SQLite"
echo "and R5 run the same prepared query through the SQLite C API and answer over loopback TCP with a reply of"
echo "the same size (zel-anchor); R2 PostgreSQL, R3 and R6 are pgbench -M prepared with the server's SQL and as"
echo "many clients as handhelds (-j 2 with 16). R2 and R5 \"before\" are a second server reading one value at a"
echo "time (ZEL_ROWS_PER_FETCH=0), \"after\" the server as it is."
echo "R7's anchor column is the server's RSS with one handheld and its database connection."
echo "R9 (one download per database, not a median): zel-load fetches the whole table reply after reply, as a"
echo "handheld does, and checks every row; anchors: SQLite's C API stepping through the same columns in key"
echo "order, and PostgreSQL's COPY of the same ordered SELECT, timed. Below it: the server's and zel-load's CPU time"
echo "for the download, and the same windows read through the ODBC driver alone (zel-odbc-scan), the floor under"
echo "the server's time."
echo "R10: 15 handhelds select for 6 s while a 16th posts to a row another program holds locked for 6 s"
echo "(SQLite: BEGIN EXCLUSIVE on a second file with its own data source; PostgreSQL: SELECT ... FOR UPDATE on the"
echo "same table). Anchor: the same 15 handhelds alone. The stall is the longest delay of a 2 ms timer on the"
echo "server's event loop during the measurement (--stall-probe). The 16th's longest post checks the set-up: its"
echo "post waited on the lock (PostgreSQL refuses it after lock_timeout, 5 s; SQLite waits for the lock)."
echo "A handheld that waits sends nothing meanwhile, so a stalled server costs the p50 little: read it with the stall."
echo "A1: R1 and R4 against a server with device access control ([Access] NewDevices=approve), zel-load connecting"
echo "from 127.0.0.2 (outside TrustedNetworks=127.0.0.1/32) as 2 of 2,000 approved devices of its registry, against R1/R4"
echo "A2: R1 through HAProxy 2.6 on the same PC: with send-proxy-v2 to a server with ProxyNetworks=127.0.0.1/32,"
echo "against the same without the header to the server under test; and through HAProxy against direct (reported)."
echo "W1-W3 run the program with its window under a private Xvfb on the xcb platform with the accessibility bus on"
echo "(bench/windowed.py). W1: 16 handhelds as in R1 with the client monitor on screen, against the same with the"
echo "settings view. W2: R1 in the window with 1,000 idle handhelds, against none (the monitor on screen). W3: the"
echo "view switches of the X11 tests (every view from the tool bar, the menu and the keyboard, 3 s apart, with 5 idle"
echo "or 4 busy handhelds): the time from the click or key until the view's tool-bar button shows it; the anchor"
echo "column holds the slowest switch, which must stay under the tests' bound."

# --- fuzzing -------------------------------------------------------------------

if [ "$FUZZ_SECONDS" -gt 0 ]; then
  # The measuring is over: the servers and the database are not needed any more.
  stop_server
  stop_process "$before_pid"
  before_pid=""
  echo
  "$root/bench/fuzz.sh" "$FUZZ_SECONDS"
fi
