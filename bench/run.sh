#!/usr/bin/env bash
# The load benchmark. Measures Tolvane against a bare TCP responder (what
# TCP itself costs on this machine) and, where it is installed, oidentd's
# fixed-reply mode, and prints the figures as Markdown tables, throughput
# as a ratio to the bare responder measured in the same run.
#
# usage: bench/run.sh [--seconds S] [--repeats R] [--build-dir DIR]
#                     [--tolvane PATH] [--loadgen PATH] [--baseline PATH]
#                     [--scenario all|flood|peers|mapport|startup]
#        bench/run.sh --paired [--seconds S] [--repeats R] [--cpus LIST] ...
#
# Without paths it builds what it needs (Release) in build-bench. Each
# server runs in a private network namespace, so port 113 needs no
# privilege and no traffic leaves loopback. Every measurement is repeated
# R times (default 3), Tolvane's interleaved with the baseline's so that a
# passing burst of other work on the machine falls on both; a row shows the
# run with the median replies per second. The flood scenario (alone with
# --scenario flood) runs Tolvane under a small descriptor limit while
# connections arrive at a steady rate from an address of their own, and
# measures the queries from another: fresh and slow ones against silent
# connections, and fresh ones against connections that take their reply
# and then neither read nor close; then the flood from many addresses:
# 1,000 of one IPv6 /64 against slow queries each from its own address of
# another /64; 1,024 spread over 256 /64s of one /48 against slow queries
# from another /48; 250 of one IPv4 /24 against slow queries from another
# /24; and, with --peers-only, 1,000 IPv4 strangers against slow queries
# from a server this machine is connected to. The startup scenario (alone
# with --scenario startup) times Tolvane from exec to listening, and takes
# its peak memory, with registry files built to hurt (a key 512 levels
# deep, then value lines; one key line of one-character levels) against a
# one-line file. The peers scenario (alone with
# --scenario peers) runs Tolvane --peers-only with the load generator's
# address holding one connection, then with 10,000 other established
# connections and 100,000 in TIME-WAIT besides: the queries that name the
# held connection's ports, with and without a stranger flooding port 113
# with queries, and the latency of one peer whose ports a router rewrote,
# alone and under the same flood; Tolvane without the option in the same
# namespace for reference.
# The mapport scenario (alone with --scenario mapport) runs Tolvane behind
# the router lab of the tests (tests/routerlab), with --map-port and
# without, and counts its wake-ups while the mapping is held between
# renewals.
# The paired mode (--paired, alone) serves the baseline and Tolvane at the
# same time, each pinned to a CPU of its own, each loaded at 4 x 16 by a
# load generator on four CPUs of its own, the two loads started at one
# instant; R rounds (default 7), the CPUs swapped between the two every
# other round, and the figure is the median of the rounds' ratios, with
# their spread. Work elsewhere on the machine then falls on both alike.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
readonly SELF
REPO=$(dirname "$(dirname "$SELF")")
readonly REPO

readonly BASELINE_PORT=1113
readonly IDENT_PORT=113
readonly REPLY_NAME=benchuser
readonly TOLVANE_EXPECT=" : USERID : WIN95 : $REPLY_NAME"
readonly OIDENTD_EXPECT=":USERID:UNIX:$REPLY_NAME"
# Idle connections come from their own loopback source address, so they
# leave the active queries all of 127.0.0.1's ephemeral ports.
readonly IDLE_SOURCE=127.0.1.1
# The largest count first: memory the allocator keeps from a smaller count
# would hide part of the growth.
readonly IDLE_COUNTS=(15000 5000)
readonly MEMORY_IDLE_COUNT=15000
readonly WAKEUP_WINDOW_SECONDS=5
# Tolvane closes a connection that sent no line within 120 s: the idle
# connections must be measured well within that.
readonly MAX_RUN_SECONDS=60
readonly MAX_REPEATS=9
# The paired mode's rounds: the median of at least seven says more than any one.
readonly PAIRED_DEFAULT_ROUNDS=7
readonly MAX_PAIRED_ROUNDS=25
# The flood: silent connections from an address of their own, at a steady
# rate, against a descriptor limit they exhaust within the first second.
readonly FLOOD_SOURCE=127.0.0.2
readonly FLOOD_RATE=1000
readonly FLOOD_DESCRIPTORS=256
readonly FLOOD_THREADS=1
readonly FLOOD_INFLIGHT=16
# Slow clients hold their connection this many seconds before they send.
readonly SLOW_WAITS=(1 5)
# The flood from many addresses: 1,000 of one IPv6 /64, and the slow
# queries each from its own address of another (the phase routes both
# prefixes to loopback); with --peers-only, 1,000 IPv4 strangers, and the
# slow queries from a server this machine holds a connection with.
readonly MANY_FLOOD_PREFIX=2001:db8:1::/64
readonly MANY_FLOOD_SOURCES=2001:db8:1::1+1000
readonly MANY_SLOW_PREFIX=2001:db8:2::/64
readonly MANY_SLOW_SOURCES=2001:db8:2::1+1000
readonly STRANGER_SOURCES=127.1.0.1+1000
readonly PEER_SERVER=127.0.0.9
# Floods spread over a network: 4 addresses in each of the 256 /64s of one
# /48 (each /64 holding no more than a slow client's), with the slow
# queries from another /48; and 250 addresses of one IPv4 /24, with the
# slow queries from 127.0.0.1, of another /24 of the same /16.
readonly SPREAD_FLOOD_PREFIX=2001:db8:3::/48
readonly SPREAD_FLOOD_SUBNETS=256
readonly SPREAD_FLOOD_PER_SUBNET=4
readonly SPREAD_SLOW_PREFIX=2001:db8:4::/48
readonly SPREAD_SLOW_SOURCES=2001:db8:4::1+1000
readonly SUBNET_FLOOD_SOURCES=127.0.7.1+250

# Start-up: the hostile files' sizes, and the one-line file they are set against.
readonly STARTUP_SIZES=(2097152 16777216)

# --peers-only: the load generator's address (127.0.0.1) holds one
# connection; the others are between addresses of their own.
readonly PEERS_OTHER_CONNECTIONS=10000
# Both ends of each are held, so they are split over holders that each fit
# under a descriptor limit of 20,000.
readonly PEERS_HOLDERS=2
readonly PEERS_OTHER_LISTEN=127.0.2.1
readonly PEERS_OTHER_SOURCE=127.0.1.1
readonly PEERS_THREADS=4
readonly PEERS_INFLIGHT=16
# TIME-WAIT connections fill the kernel's table as a busy machine's do; each
# walk of the table passes them. They last 60 s, so they are made anew each
# round, just before the rows that need them.
readonly PEERS_TIME_WAIT=100000
readonly PEERS_TIME_WAIT_LISTEN=127.0.5.1
readonly PEERS_TIME_WAIT_SOURCES=127.0.4
# A stranger that floods port 113 with queries, each needing a walk.
readonly PEERS_STRANGER=127.0.3.1
readonly PEERS_FLOOD_RATE=2000
# Then a silent flood of connections from 1,000 IPv4 strangers that
# exhausts this descriptor limit within its first second, the table as full
# as before: the peer's exact-ports queries stay within the same slack.
readonly PEERS_DESCRIPTORS=1024

log() { echo "bench: $*" >&2; }

# ---------------------------------------------------------------------------
# Inside a namespace: one phase of measurements, results left in $WORK.
# ---------------------------------------------------------------------------

started_pids=()
stop_started() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started_pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started_pids=()
}

# wait_until_serving PORT EXPECT [LOAD GENERATOR OPTIONS...]: waits until the
# server on PORT answers one query as expected (10 s at most).
wait_until_serving() {
  local port=$1 expect=$2
  shift 2
  for _ in $(seq 50); do
    if "$LOADGEN" --port "$port" --threads 1 --inflight 1 --queries 1 --timeout 2 \
        --expect "$expect" "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# A short untimed load first: a fresh server and fresh loopback paths run
# slower for their first second or so, which would fall on one row only.
warm_up() {
  "$LOADGEN" --port "$1" --threads 4 --inflight 16 --duration 1 --expect "$2" >/dev/null 2>&1 || true
}

# measure NAME ROUND PORT THREADS INFLIGHT EXPECT
measure() {
  local name=$1 round=$2 port=$3 threads=$4 inflight=$5 expect=$6
  log "measuring $name, run $round"
  "$LOADGEN" --port "$port" --threads "$threads" --inflight "$inflight" \
    --duration "$RUN_SECONDS" --expect "$expect" >"$WORK/$name.$round.out" 2>"$WORK/$name.$round.err" || true
}

resident_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

# Wake-ups are counted as context switches. A thread that blocks in the
# kernel (epoll_wait, poll) records a voluntary switch each time it is woken
# and runs again; one preempted while running records an involuntary one.
# A thread that sleeps without being woken adds to neither, so the sum over
# all of the process's threads, taken over a quiet window, counts exactly
# its wake-ups. Each thread's own counters are read from /proc/PID/task/*/status
# (the process's status shows only its main thread's).
context_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '$1 == "voluntary_ctxt_switches:" || $1 == "nonvoluntary_ctxt_switches:" { n += $2 } END { print n + 0 }'
}

wakeups_per_second() {
  local pid=$1 before after
  before=$(context_switches "$pid")
  sleep "$WAKEUP_WINDOW_SECONDS"
  after=$(context_switches "$pid")
  awk -v d=$((after - before)) -v s="$WAKEUP_WINDOW_SECONDS" 'BEGIN { printf "%.1f", d / s }'
}

open_descriptors() { find /proc/"$1"/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

# Runs the 4 x 16 load on Tolvane with COUNT idle connections held. In the
# first round with the memory count, Tolvane's resident memory is read
# before the idle connections open and once it has accepted them all, and
# its wake-ups are counted while only they exist; SIGUSR1 then lets the
# load start.
measure_with_idle() {
  local pid=$1 count=$2 round=$3 name="tolvane_4x16_idle$2" descriptors_before gen
  local resources=false
  [ "$count" -eq "$MEMORY_IDLE_COUNT" ] && [ "$round" -eq 1 ] && resources=true
  descriptors_before=$(open_descriptors "$pid")
  if $resources; then
    echo "rss_before_kib=$(resident_kib "$pid")" >>"$WORK/resources"
  fi
  log "opening $count idle connections, run $round"
  "$LOADGEN" --port "$IDENT_PORT" --threads 4 --inflight 16 --duration "$RUN_SECONDS" \
    --expect "$TOLVANE_EXPECT" --idle "$count" --idle-source "$IDLE_SOURCE" --idle-hold 90 \
    >"$WORK/$name.$round.out" 2>"$WORK/$name.$round.err" &
  gen=$!
  for _ in $(seq 600); do
    grep -q '^idle_opened=' "$WORK/$name.$round.out" && break
    kill -0 "$gen" 2>/dev/null || break
    sleep 0.1
  done
  # Accepted by the server, not just connected in the kernel's backlog.
  for _ in $(seq 300); do
    [ "$(open_descriptors "$pid")" -ge $((descriptors_before + count)) ] && break
    sleep 0.1
  done
  if $resources; then
    sleep 1
    echo "rss_after_kib=$(resident_kib "$pid")" >>"$WORK/resources"
    echo "idle_accepted=$(($(open_descriptors "$pid") - descriptors_before))" >>"$WORK/resources"
    log "counting Tolvane's wake-ups with $count idle connections held"
    echo "wakeups_idle_held=$(wakeups_per_second "$pid")" >>"$WORK/resources"
  fi
  log "measuring $name, run $round"
  kill -USR1 "$gen" 2>/dev/null || true
  wait "$gen" || true
}

# The registry file of the run: it fixes the name Tolvane answers with.
write_registry_file() { "$REPO/scripts/write-registry" "$WORK/config" "$REPLY_NAME"; }

# start_tolvane LOG [COMMAND PREFIX...]: Tolvane headless, in the background,
# with the options in tolvane_options, its pid in $tolvane_pid once it answers
# a query from tolvane_ready_source (127.0.0.1 unless set: with --peers-only
# only a peer gets the name).
tolvane_options=()
tolvane_ready_source=127.0.0.1
start_tolvane() {
  local log=$1
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$WORK/config" \
    "$@" "$TOLVANE" "${tolvane_options[@]}" >"$log" 2>&1 &
  tolvane_pid=$!
  started_pids+=("$tolvane_pid")
  if ! wait_until_serving "$IDENT_PORT" "$TOLVANE_EXPECT" --source "$tolvane_ready_source"; then
    log "Tolvane did not answer on port $IDENT_PORT:"
    cat "$log" >&2
    exit 1
  fi
}

phase_tolvane() {
  "$BASELINE" --port "$BASELINE_PORT" --lifetime 900 &
  started_pids+=($!)
  wait_until_serving "$BASELINE_PORT" "$TOLVANE_EXPECT" || { log "the baseline responder did not start"; exit 1; }

  write_registry_file
  start_tolvane "$WORK/tolvane.log"
  local pid=$tolvane_pid
  sleep 1
  log "counting Tolvane's wake-ups with no connections"
  echo "wakeups_no_connections=$(wakeups_per_second "$pid")" >>"$WORK/resources"

  warm_up "$BASELINE_PORT" "$TOLVANE_EXPECT"
  warm_up "$IDENT_PORT" "$TOLVANE_EXPECT"
  local round count
  for round in $(seq "$REPEATS"); do
    measure baseline_1x16 "$round" "$BASELINE_PORT" 1 16 "$TOLVANE_EXPECT"
    measure tolvane_1x16 "$round" "$IDENT_PORT" 1 16 "$TOLVANE_EXPECT"
    measure baseline_4x16 "$round" "$BASELINE_PORT" 4 16 "$TOLVANE_EXPECT"
    measure tolvane_4x16 "$round" "$IDENT_PORT" 4 16 "$TOLVANE_EXPECT"
    for count in "${IDLE_COUNTS[@]}"; do
      measure_with_idle "$pid" "$count" "$round"
    done
  done
  stop_started
}

# measure_flood NAME ROUND [LOADGEN OPTIONS...]: queries (from 127.0.0.1
# unless the options say otherwise) while the flood arrives from its own
# address (or the --idle-source addresses the options give).
measure_flood() {
  local name=$1 round=$2
  shift 2
  local sources=(--idle-source "$FLOOD_SOURCE")
  [[ " $* " == *" --idle-source "* ]] && sources=()
  log "measuring $name, run $round"
  "$LOADGEN" --port "$IDENT_PORT" --threads "$FLOOD_THREADS" --inflight "$FLOOD_INFLIGHT" \
    --duration "$RUN_SECONDS" --expect "$TOLVANE_EXPECT" \
    --flood-rate "$FLOOD_RATE" "${sources[@]}" "$@" \
    >"$WORK/$name.$round.out" 2>"$WORK/$name.$round.err" || true
}

# Tolvane under a descriptor limit the flood exhausts: fresh queries, and
# slow ones, while silent connections keep arriving from their own address;
# then fresh queries while the flood's connections send a query each and
# then neither read their reply nor close.
phase_flood() {
  write_registry_file
  start_tolvane "$WORK/tolvane_flood.log" prlimit --nofile="$FLOOD_DESCRIPTORS:$FLOOD_DESCRIPTORS"
  local round wait
  for round in $(seq "$REPEATS"); do
    measure_flood tolvane_flood "$round"
    for wait in "${SLOW_WAITS[@]}"; do
      measure_flood "tolvane_flood_slow$wait" "$round" --send-after "$wait"
    done
    measure_flood tolvane_flood_answered "$round" --flood-query
  done
  stop_started

  ip -6 route add local "$MANY_FLOOD_PREFIX" dev lo
  ip -6 route add local "$MANY_SLOW_PREFIX" dev lo
  start_tolvane "$WORK/tolvane_flood_prefix.log" prlimit --nofile="$FLOOD_DESCRIPTORS:$FLOOD_DESCRIPTORS"
  for round in $(seq "$REPEATS"); do
    for wait in "${SLOW_WAITS[@]}"; do
      measure_flood "tolvane_flood_prefix_slow$wait" "$round" --send-after "$wait" --host ::1 \
        --idle-source "$MANY_FLOOD_SOURCES" --source "$MANY_SLOW_SOURCES"
    done
  done
  stop_started

  ip -6 route add local "$SPREAD_FLOOD_PREFIX" dev lo
  ip -6 route add local "$SPREAD_SLOW_PREFIX" dev lo
  local spread=() subnet
  for subnet in $(seq 0 $((SPREAD_FLOOD_SUBNETS - 1))); do
    spread+=(--idle-source "${SPREAD_FLOOD_PREFIX%%::/48}:$(printf %x "$subnet")::1+$SPREAD_FLOOD_PER_SUBNET")
  done
  start_tolvane "$WORK/tolvane_flood_spread.log" prlimit --nofile="$FLOOD_DESCRIPTORS:$FLOOD_DESCRIPTORS"
  for round in $(seq "$REPEATS"); do
    for wait in "${SLOW_WAITS[@]}"; do
      measure_flood "tolvane_flood_spread_slow$wait" "$round" --send-after "$wait" --host ::1 \
        "${spread[@]}" --source "$SPREAD_SLOW_SOURCES"
    done
  done
  stop_started

  start_tolvane "$WORK/tolvane_flood_subnet.log" prlimit --nofile="$FLOOD_DESCRIPTORS:$FLOOD_DESCRIPTORS"
  for round in $(seq "$REPEATS"); do
    for wait in "${SLOW_WAITS[@]}"; do
      measure_flood "tolvane_flood_subnet_slow$wait" "$round" --send-after "$wait" \
        --idle-source "$SUBNET_FLOOD_SOURCES"
    done
  done
  stop_started

  hold_connections 1 "$PEER_SERVER" 127.0.0.1
  tolvane_ready_source=$PEER_SERVER
  start_tolvane "$WORK/tolvane_flood_strangers.log" prlimit --nofile="$FLOOD_DESCRIPTORS:$FLOOD_DESCRIPTORS" \
    bash -c 'exec "$0" --peers-only'
  tolvane_ready_source=127.0.0.1
  for round in $(seq "$REPEATS"); do
    for wait in "${SLOW_WAITS[@]}"; do
      measure_flood "tolvane_flood_strangers_slow$wait" "$round" --send-after "$wait" \
        --idle-source "$STRANGER_SOURCES" --source "$PEER_SERVER"
    done
  done
  stop_started
}

# Time from exec to listening, with a registry file built to hurt of each
# size, with one key line of one-character levels of the largest size, and
# with a one-line file, interleaved; each a line of $WORK/startup.NAME.
phase_startup() {
  local round size config
  for round in $(seq "$REPEATS"); do
    for size in one-line "${STARTUP_SIZES[@]}" short-levels; do
      config=$WORK/startup-config
      mkdir -p "$config/tolvane"
      case $size in
        one-line) python3 "$REPO/bench/hostile_registry.py" one-line 0 "$config/tolvane/registry.reg" ;;
        short-levels)
          python3 "$REPO/bench/hostile_registry.py" short-levels "${STARTUP_SIZES[-1]}" "$config/tolvane/registry.reg" ;;
        *) python3 "$REPO/bench/hostile_registry.py" deep-values "$size" "$config/tolvane/registry.reg" ;;
      esac
      log "timing start-up with the $size file, run $round"
      env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$config" \
        python3 "$REPO/bench/time_to_listen.py" "$TOLVANE" >>"$WORK/startup.$size" 2>>"$WORK/startup.err" || true
    done
  done
}

# hold_connections COUNT LISTEN FROM: established connections held in the
# background until the phase stops; their first pair in $held_ports.
hold_connections() {
  local out
  out=$(mktemp "$WORK/held.XXXXXX")
  python3 "$REPO/bench/hold_connections.py" --count "$1" --listen "$2" --from "$3" >"$out" &
  started_pids+=($!)
  for _ in $(seq 600); do
    grep -q '^held=' "$out" && break
    sleep 0.1
  done
  grep -q '^held=' "$out" || { log "hold_connections did not hold $1 connections"; exit 1; }
  held_ports=$(sed -n 's/^ports=//p' "$out")
}

# measure_peers NAME ROUND THREADS INFLIGHT [LOAD GENERATOR OPTIONS...]
measure_peers() {
  local name=$1 round=$2 threads=$3 inflight=$4
  shift 4
  log "measuring $name, run $round"
  "$LOADGEN" --port "$IDENT_PORT" --threads "$threads" --inflight "$inflight" \
    --duration "$RUN_SECONDS" --expect "$TOLVANE_EXPECT" "$@" \
    >"$WORK/$name.$round.out" 2>"$WORK/$name.$round.err" || true
}

# Each round: Tolvane without the option; then --peers-only with one
# connection held with the load generator's address: the queries naming
# that connection's ports (as a server reached directly does), and one
# peer's queries naming others (as behind a router that rewrites ports);
# then the same with 10,000 other established connections and 100,000 in
# TIME-WAIT on the machine, each also under a stranger's flood of queries;
# then, those connections still there, Tolvane under a descriptor limit:
# the queries naming the held connection, alone and under a silent flood of
# connections that exhausts the limit.
phase_peers() {
  write_registry_file
  local round one flood
  flood=(--flood-rate "$PEERS_FLOOD_RATE" --flood-query --idle-source "$PEERS_STRANGER")
  for round in $(seq "$REPEATS"); do
    start_tolvane "$WORK/tolvane_peers_off.log"
    warm_up "$IDENT_PORT" "$TOLVANE_EXPECT"
    measure_peers peers_off "$round" "$PEERS_THREADS" "$PEERS_INFLIGHT"
    stop_started

    hold_connections 1 127.0.0.1 127.0.0.1
    # The held pair is the listener's port, then the client's; this
    # machine's end of the connection it opened is the client's.
    one=${held_ports#*,},${held_ports%,*}
    # A prefix cannot add arguments after the binary; bash -c can.
    start_tolvane "$WORK/tolvane_peers.log" bash -c 'exec "$0" --peers-only'
    warm_up "$IDENT_PORT" "$TOLVANE_EXPECT"
    measure_peers peers_one_named "$round" "$PEERS_THREADS" "$PEERS_INFLIGHT" --ports "$one"
    measure_peers peers_one_rewritten "$round" 1 1
    log "opening $PEERS_OTHER_CONNECTIONS other connections, run $round"
    for _ in $(seq "$PEERS_HOLDERS"); do
      hold_connections $((PEERS_OTHER_CONNECTIONS / PEERS_HOLDERS)) "$PEERS_OTHER_LISTEN" "$PEERS_OTHER_SOURCE"
    done
    log "leaving $PEERS_TIME_WAIT connections in TIME-WAIT, run $round"
    python3 "$REPO/bench/make_time_wait.py" --count "$PEERS_TIME_WAIT" --listen "$PEERS_TIME_WAIT_LISTEN" \
      --from "$PEERS_TIME_WAIT_SOURCES" >/dev/null
    measure_peers peers_many_named "$round" "$PEERS_THREADS" "$PEERS_INFLIGHT" --ports "$one"
    measure_peers peers_many_named_flood "$round" "$PEERS_THREADS" "$PEERS_INFLIGHT" --ports "$one" "${flood[@]}"
    measure_peers peers_many_rewritten "$round" 1 1
    measure_peers peers_many_rewritten_flood "$round" 1 1 "${flood[@]}"
    kill -TERM "$tolvane_pid" 2>/dev/null || true
    wait "$tolvane_pid" 2>/dev/null || true
    start_tolvane "$WORK/tolvane_peers_fds.log" prlimit --nofile="$PEERS_DESCRIPTORS:$PEERS_DESCRIPTORS" \
      bash -c 'exec "$0" --peers-only'
    warm_up "$IDENT_PORT" "$TOLVANE_EXPECT"
    measure_peers peers_fds_named "$round" "$PEERS_THREADS" "$PEERS_INFLIGHT" --ports "$one"
    measure_peers peers_fds_named_flood "$round" "$PEERS_THREADS" "$PEERS_INFLIGHT" --ports "$one" \
      --flood-rate "$FLOOD_RATE" --idle-source "$STRANGER_SOURCES"
    stop_started
  done
}

phase_oidentd() {
  oidentd -i -S -q -R "$REPLY_NAME" -p "$IDENT_PORT" >"$WORK/oidentd.log" 2>&1 &
  started_pids+=($!)
  if ! wait_until_serving "$IDENT_PORT" "$OIDENTD_EXPECT"; then
    echo "oidentd did not start: $(tr '\n' ' ' <"$WORK/oidentd.log")" >"$WORK/oidentd.status"
    return 0
  fi
  warm_up "$IDENT_PORT" "$OIDENTD_EXPECT"
  local round
  for round in $(seq "$REPEATS"); do
    measure oidentd_1x16 "$round" "$IDENT_PORT" 1 16 "$OIDENTD_EXPECT"
    measure oidentd_4x16 "$round" "$IDENT_PORT" 4 16 "$OIDENTD_EXPECT"
  done
  stop_started
}

# How many rtnetlink sockets that listen to multicast groups the process
# holds (/proc/net/netlink: protocol 0, groups set, matched by inode).
rtnetlink_listeners() {
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  awk '$2 == 0 && $4 != "00000000" { print $10 }' /proc/net/netlink | grep -cxF -f <(echo "$inodes") || true
}

# Behind the router lab: Tolvane with the mapping held against Tolvane
# without it, in the same LAN namespace; run by phase_mapport.
readonly MAPPORT_FORWARDED="tolvane: router: IPv4: port 113 forwarded"
phase_mapport_desktop() {
  write_registry_file
  local round log
  for round in $(seq "$REPEATS"); do
    start_tolvane "$WORK/tolvane_lab.log"
    warm_up "$IDENT_PORT" "$TOLVANE_EXPECT"
    measure tolvane_lab_4x16 "$round" "$IDENT_PORT" 4 16 "$TOLVANE_EXPECT"
    stop_started

    log=$WORK/tolvane_mapport.$round.log
    tolvane_options=(--map-port --answer-everyone)
    start_tolvane "$log"
    tolvane_options=()
    for _ in $(seq 600); do
      grep -q "^$MAPPORT_FORWARDED" "$log" && break
      sleep 0.1
    done
    if ! grep -q "^$MAPPORT_FORWARDED" "$log"; then
      log "Tolvane --map-port got no mapping in the lab:"
      cat "$log" >&2
      stop_started
      return 0
    fi
    # Wake-ups are counted once every part has settled: no part still asking.
    for _ in $(seq 600); do
      grep "^tolvane: router: " "$log" | tail -n 1 | grep -q "asking the router" || break
      sleep 0.1
    done
    warm_up "$IDENT_PORT" "$TOLVANE_EXPECT"
    if [ "$round" -eq 1 ]; then
      sleep 1
      log "counting Tolvane's wake-ups with the mapping held"
      echo "wakeups_mapping_held=$(wakeups_per_second "$tolvane_pid")" >>"$WORK/resources"
      # Counted with the router's announcements and the kernel's network
      # changes listened for: both sockets must be open meanwhile.
      echo "announcement_sockets=$(ss -Hlnup 'sport = :5350' | grep -c "pid=$tolvane_pid,")" >>"$WORK/resources"
      echo "rtnetlink_sockets=$(rtnetlink_listeners "$tolvane_pid")" >>"$WORK/resources"
    fi
    measure tolvane_mapport_4x16 "$round" "$IDENT_PORT" 4 16 "$TOLVANE_EXPECT"
    echo "mapping_held_$round=$("$LAB_SCRIPT" mappings "$LAB_RUN-bench" | grep -c 'mapping tcp 113 192.168.77.2:113')" \
      >>"$WORK/resources"
    grep "^tolvane: router: " "$log" | tail -n 1 | sed 's/^/mapport_status=/' >>"$WORK/resources"
    stop_started
  done
}

# Makes the lab and runs the desktop's side in its LAN namespace; the lab's
# runner (tests/routerlab/run_lab_tests.sh) removes the lab afterwards.
phase_mapport() {
  "$LAB_SCRIPT" up "$LAB_RUN-bench" || { echo "the router lab did not start" >"$WORK/mapport.status"; return 0; }
  ip netns exec "$LAB_RUN-bench-lan" bash "$SELF" --phase mapport_desktop
  "$LAB_SCRIPT" down "$LAB_RUN-bench"
}

# --- The paired mode: the baseline and Tolvane served at the same time ---

readonly PAIRED_THREADS=4
readonly PAIRED_INFLIGHT=16
# Two servers, and a load generator's threads for each.
readonly PAIRED_CPUS_WANTED=$((2 + 2 * PAIRED_THREADS))

# cpu_times: "busy total" summed over the CPUs named in $PAIRED_OTHER_CPUS.
cpu_times() {
  awk -v wanted=",$PAIRED_OTHER_CPUS," '
    $1 ~ /^cpu[0-9]+$/ && index(wanted, "," substr($1, 4) ",") {
      idle = $5 + $6; total = 0
      for (i = 2; i <= 9; i++) total += $i
      busy += total - idle; all += total
    }
    END { print busy + 0, all + 0 }' /proc/stat
}

# cpu_ticks PID: "user system" CPU time of all of PID's threads, in clock ticks.
cpu_ticks() { awk '{ print $14, $15 }' "/proc/$1/stat"; }

# pin PID CPU: every thread of PID on CPU.
pin() { taskset -a -cp "$2" "$1" >/dev/null; }

# Each round: both load generators start at one instant, on their own CPUs;
# every other round the two servers and their generators trade CPUs.
phase_paired() {
  local cpus baseline_pid tolvane_pid_paired round start busy_before busy_after
  read -r -a cpus <<<"${PAIRED_CPUS//,/ }"
  local server_a=${cpus[0]} server_b=${cpus[1]}
  local load_a load_b
  load_a=$(IFS=,; echo "${cpus[*]:2:$PAIRED_THREADS}")
  load_b=$(IFS=,; echo "${cpus[*]:$((2 + PAIRED_THREADS)):$PAIRED_THREADS}")

  taskset -c "$server_a" "$BASELINE" --port "$BASELINE_PORT" --lifetime 900 &
  baseline_pid=$!
  started_pids+=("$baseline_pid")
  wait_until_serving "$BASELINE_PORT" "$TOLVANE_EXPECT" || { log "the baseline responder did not start"; exit 1; }
  write_registry_file
  start_tolvane "$WORK/tolvane_paired.log" taskset -c "$server_b"
  tolvane_pid_paired=$tolvane_pid

  local other_load
  warm_up "$BASELINE_PORT" "$TOLVANE_EXPECT" &
  other_load=$!
  warm_up "$IDENT_PORT" "$TOLVANE_EXPECT"
  wait "$other_load" || true
  local baseline_cpu baseline_load tolvane_cpu tolvane_load
  for round in $(seq "$REPEATS"); do
    if [ $((round % 2)) -eq 1 ]; then
      baseline_cpu=$server_a baseline_load=$load_a tolvane_cpu=$server_b tolvane_load=$load_b
    else
      baseline_cpu=$server_b baseline_load=$load_b tolvane_cpu=$server_a tolvane_load=$load_a
    fi
    pin "$baseline_pid" "$baseline_cpu"
    pin "$tolvane_pid_paired" "$tolvane_cpu"
    echo "paired_cpus_$round=$tolvane_cpu / $baseline_cpu" >>"$WORK/resources"
    log "measuring the pair, round $round (Tolvane on CPU $tolvane_cpu, the baseline on CPU $baseline_cpu)"
    start=$(awk -v now="$(date +%s.%N)" 'BEGIN { printf "%.3f", now + 0.5 }')
    busy_before=$(cpu_times)
    echo "paired_ticks_before_$round=$(cpu_ticks "$tolvane_pid_paired") $(cpu_ticks "$baseline_pid")" >>"$WORK/resources"
    "$LOADGEN" --port "$BASELINE_PORT" --threads "$PAIRED_THREADS" --inflight "$PAIRED_INFLIGHT" \
      --duration "$RUN_SECONDS" --expect "$TOLVANE_EXPECT" --cpus "$baseline_load" --start-at "$start" \
      >"$WORK/paired_baseline.$round.out" 2>"$WORK/paired_baseline.$round.err" &
    other_load=$!
    "$LOADGEN" --port "$IDENT_PORT" --threads "$PAIRED_THREADS" --inflight "$PAIRED_INFLIGHT" \
      --duration "$RUN_SECONDS" --expect "$TOLVANE_EXPECT" --cpus "$tolvane_load" --start-at "$start" \
      >"$WORK/paired_tolvane.$round.out" 2>"$WORK/paired_tolvane.$round.err" || true
    wait "$other_load" || true
    busy_after=$(cpu_times)
    echo "paired_ticks_after_$round=$(cpu_ticks "$tolvane_pid_paired") $(cpu_ticks "$baseline_pid")" >>"$WORK/resources"
    echo "paired_other_busy_$round=$busy_before $busy_after" >>"$WORK/resources"
  done
  stop_started
}

if [ "${1:-}" = --phase ]; then
  trap stop_started EXIT
  "phase_$2"
  exit 0
fi

# ---------------------------------------------------------------------------
# Outside: build, run the phases, then bench/report.py prints the tables.
# ---------------------------------------------------------------------------

usage() {
  echo "usage: bench/run.sh [--seconds S] [--repeats R] [--build-dir DIR]" \
    "[--tolvane PATH] [--loadgen PATH] [--baseline PATH] [--scenario all|flood|peers|mapport|startup]" \
    "[--keep DIR]" >&2
  echo "       bench/run.sh --paired [--seconds S] [--repeats R] [--cpus LIST] [--build-dir DIR]" \
    "[--tolvane PATH] [--loadgen PATH] [--baseline PATH] [--keep DIR]" >&2
  exit 2
}

RUN_SECONDS=5
REPEATS=3
REPEATS_GIVEN=false
BUILD_DIR=$REPO/build-bench
TOLVANE=
LOADGEN=
BASELINE=
SCENARIO=all
KEEP=
PAIRED=false
PAIRED_CPUS=
while [ $# -gt 0 ]; do
  if [ "$1" = --paired ]; then
    PAIRED=true
    shift
    continue
  fi
  [ $# -ge 2 ] || usage
  case $1 in
    --cpus) PAIRED_CPUS=$2 ;;
    --seconds) RUN_SECONDS=$2 ;;
    --repeats) REPEATS=$2 REPEATS_GIVEN=true ;;
    --build-dir) BUILD_DIR=$2 ;;
    --tolvane) TOLVANE=$2 ;;
    --loadgen) LOADGEN=$2 ;;
    --baseline) BASELINE=$2 ;;
    --scenario) SCENARIO=$2 ;;
    --keep) KEEP=$2 ;;
    *) usage ;;
  esac
  shift 2
done
whole_number_in() { [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
whole_number_in "$RUN_SECONDS" 1 "$MAX_RUN_SECONDS" ||
  { echo "bench: --seconds wants a whole number from 1 to $MAX_RUN_SECONDS" >&2; exit 2; }
if $PAIRED; then
  # Rounds are short and the figure is their median: more of them are cheap.
  [ "$REPEATS_GIVEN" = true ] || REPEATS=$PAIRED_DEFAULT_ROUNDS
  whole_number_in "$REPEATS" 1 "$MAX_PAIRED_ROUNDS" ||
    { echo "bench: --repeats wants a whole number from 1 to $MAX_PAIRED_ROUNDS with --paired" >&2; exit 2; }
  [ "$SCENARIO" = all ] || { echo "bench: --paired runs alone, without --scenario" >&2; exit 2; }
else
  [ -z "$PAIRED_CPUS" ] || { echo "bench: --cpus goes with --paired" >&2; exit 2; }
  whole_number_in "$REPEATS" 1 "$MAX_REPEATS" ||
    { echo "bench: --repeats wants a whole number from 1 to $MAX_REPEATS" >&2; exit 2; }
fi
case $SCENARIO in
  all | flood | peers | mapport | startup) ;;
  *) echo "bench: --scenario wants all, flood, peers, mapport or startup" >&2; exit 2 ;;
esac
# in_scenario NAME: whether the run measures the scenario NAME.
in_scenario() { ! $PAIRED && { [ "$SCENARIO" = all ] || [ "$SCENARIO" = "$1" ]; }; }

# expand_cpus LIST: "0-3,8" as "0 1 2 3 8"; fails on anything else.
expand_cpus() {
  local part parts out=()
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
      out+=($(seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"))
    elif [[ $part =~ ^[0-9]+$ ]]; then
      out+=("$part")
    else
      return 1
    fi
  done
  echo "${out[*]}"
}

# The paired mode's CPUs: as given, or the last ten this process may use;
# the others are watched for what else runs on the machine meanwhile.
choose_paired_cpus() {
  local allowed chosen cpu others=()
  allowed=" $(expand_cpus "$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)") "
  if [ -n "$PAIRED_CPUS" ]; then
    chosen=$(expand_cpus "$PAIRED_CPUS") || { echo "bench: --cpus wants a list such as 2-11 or 0,2,4-11" >&2; exit 2; }
  else
    chosen=$(echo $allowed | tr ' ' '\n' | tail -n "$PAIRED_CPUS_WANTED" | tr '\n' ' ')
  fi
  read -r -a chosen <<<"$chosen"
  if [ "${#chosen[@]}" -ne "$PAIRED_CPUS_WANTED" ] ||
    [ "$(printf '%s\n' "${chosen[@]}" | sort -u | wc -l)" -ne "$PAIRED_CPUS_WANTED" ]; then
    echo "bench: --paired needs $PAIRED_CPUS_WANTED different CPUs (2 servers, 2 × $PAIRED_THREADS load threads);" \
      "this machine offers: ${allowed# }" >&2
    exit 2
  fi
  for cpu in "${chosen[@]}"; do
    [[ $allowed == *" $cpu "* ]] || { echo "bench: CPU $cpu is not one this process may use" >&2; exit 2; }
  done
  for cpu in $allowed; do
    [[ " ${chosen[*]} " == *" $cpu "* ]] || others+=("$cpu")
  done
  PAIRED_CPUS=$(IFS=,; echo "${chosen[*]}")
  PAIRED_OTHER_CPUS=$(IFS=,; echo "${others[*]}")
}

$PAIRED && choose_paired_cpus

targets=()
[ -n "$TOLVANE" ] || targets+=(tolvane)
[ -n "$LOADGEN" ] || targets+=(tolvane_loadgen)
[ -n "$BASELINE" ] || targets+=(tolvane_baseline)
if [ ${#targets[@]} -gt 0 ]; then
  log "building ${targets[*]} (Release) in $BUILD_DIR"
  "$REPO/scripts/install-deps" >&2
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >&2
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${targets[@]}" >&2
fi
TOLVANE=$(readlink -f "${TOLVANE:-$BUILD_DIR/src/app/tolvane}")
LOADGEN=$(readlink -f "${LOADGEN:-$BUILD_DIR/bench/tolvane_loadgen}")
BASELINE=$(readlink -f "${BASELINE:-$BUILD_DIR/bench/tolvane_baseline}")

# The raw readings: kept in DIR with --keep, so that bench/report.py DIR
# recomputes the tables from them later; otherwise removed at the end.
if [ -n "$KEEP" ]; then
  mkdir -p "$KEEP"
  [ -z "$(ls -A "$KEEP")" ] || { echo "bench: --keep wants a new or empty folder: $KEEP" >&2; exit 2; }
  WORK=$(readlink -f "$KEEP")
else
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
fi
export WORK RUN_SECONDS REPEATS TOLVANE LOADGEN BASELINE

# What the run measured and how, for the reporter's labels and medians.
LOAD_BEFORE=$(cut -d ' ' -f 1 /proc/loadavg)
cat >"$WORK/settings" <<EOF
SCENARIO=$SCENARIO
PAIRED=$PAIRED
REPEATS=$REPEATS
RUN_SECONDS=$RUN_SECONDS
NPROC=$(nproc)
KERNEL=$(uname -r)
CLK_TCK=$(getconf CLK_TCK)
LOAD_BEFORE=$LOAD_BEFORE
IDLE_COUNTS=${IDLE_COUNTS[*]}
MEMORY_IDLE_COUNT=$MEMORY_IDLE_COUNT
FLOOD_SOURCE=$FLOOD_SOURCE
FLOOD_RATE=$FLOOD_RATE
FLOOD_DESCRIPTORS=$FLOOD_DESCRIPTORS
FLOOD_THREADS=$FLOOD_THREADS
FLOOD_INFLIGHT=$FLOOD_INFLIGHT
SLOW_WAITS=${SLOW_WAITS[*]}
MANY_FLOOD_PREFIX=$MANY_FLOOD_PREFIX
MANY_SLOW_PREFIX=$MANY_SLOW_PREFIX
PEER_SERVER=$PEER_SERVER
SPREAD_FLOOD_PREFIX=$SPREAD_FLOOD_PREFIX
SPREAD_FLOOD_SUBNETS=$SPREAD_FLOOD_SUBNETS
SPREAD_FLOOD_PER_SUBNET=$SPREAD_FLOOD_PER_SUBNET
SPREAD_SLOW_PREFIX=$SPREAD_SLOW_PREFIX
SUBNET_FLOOD_SOURCES=$SUBNET_FLOOD_SOURCES
STARTUP_SIZES=${STARTUP_SIZES[*]}
PEERS_OTHER_CONNECTIONS=$PEERS_OTHER_CONNECTIONS
PEERS_TIME_WAIT=$PEERS_TIME_WAIT
PEERS_FLOOD_RATE=$PEERS_FLOOD_RATE
PEERS_THREADS=$PEERS_THREADS
PEERS_INFLIGHT=$PEERS_INFLIGHT
PEERS_DESCRIPTORS=$PEERS_DESCRIPTORS
PAIRED_THREADS=$PAIRED_THREADS
PAIRED_INFLIGHT=$PAIRED_INFLIGHT
PAIRED_CPUS=$PAIRED_CPUS
PAIRED_OTHER_CPUS=${PAIRED_OTHER_CPUS:-}
EOF

# Each phase in a private network namespace of its own, loopback up.
in_private_network() { "$REPO/scripts/in-sandbox" "$@"; }

if $PAIRED; then
  export PAIRED_CPUS PAIRED_OTHER_CPUS
  in_private_network bash "$SELF" --phase paired
elif [ "$SCENARIO" = all ]; then
  in_private_network bash "$SELF" --phase tolvane
  if command -v oidentd >/dev/null; then
    in_private_network bash "$SELF" --phase oidentd
  else
    echo "oidentd not installed" >"$WORK/oidentd.status"
  fi
fi
in_scenario flood && in_private_network bash "$SELF" --phase flood
in_scenario startup && in_private_network bash "$SELF" --phase startup
in_scenario peers && in_private_network bash "$SELF" --phase peers
if in_scenario mapport; then
  # The lab's runner makes the namespaces possible, or says why not.
  "$REPO/tests/routerlab/run_lab_tests.sh" bash "$SELF" --phase mapport 2>"$WORK/mapport.err" ||
    echo "not measured: $(tail -n 1 "$WORK/mapport.err")" >"$WORK/mapport.status"
fi

# ---- The tables: the reporter reads the readings the phases left ----

python3 "$REPO/bench/report.py" "$WORK"
