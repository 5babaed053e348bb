#!/bin/bash
# The web-protection daemon under load, end to end, each figure beside a direct
# connection and beside nginx's stream relay (default and tuned buffers) in the same run.
#
#   bench/webd_e2e/run.sh [--profile] [--daemon-cores LIST] [--services-cores LIST]
#                         [--compare OTHER-BUILD-DIR] [BUILD-DIR]
#                         (root; BUILD-DIR: build/release)
#
# It first brings the programs it runs up to date in BUILD-DIR (the daemon, the
# stand-ins and its own webd_e2e_peer), so any configured build tree will do.
#
# The system runs in scripts/web-sandbox: a network namespace with no route out, origin
# nginx on port 80 of 10.0.0.2 (private), 198.51.100.10 (public-looking) and 192.0.2.10
# (an approved range: never intercepted), a private bus, the stand-ins, the daemon.
# Through the public address every request has a URL lookup, every connection an IP
# lookup and every page a content scan (the stand-ins answer at once); through the
# private one only the scan. The goals are the issue's, for the public address: each is
# printed with its ratio and the baseline it was measured against in this run.
# Inside it this script adds:
#   origins     webd_e2e_peer: TLS-like 1 GiB on 8443, an idle-connection sink on 8500
#   relays      nginx stream on 127.0.0.1 (not intercepted) toward 192.0.2.10: default
#               buffers on 9080/9443/9500, proxy_buffer_size 64k on 9081/9444/9501
# Paths: direct (192.0.2.10), public and private (198.51.100.10 and 10.0.0.2, through
# the daemon), nginx, nginx-64k.
# Cores (taskset): origin 1, relays 2 (the daemon; nginx's one worker), clients 3-4,
# bus and stand-ins 5. --daemon-cores gives the daemon other cores (say 0,2,6,7): it
# starts on them and runs one relay loop per core; nginx stays on core 2.
# --services-cores gives the bus and the stand-ins other cores (say 5,6,7): every
# public request crosses the bus several times, and on one core they limit the rate.
# Beside the goals it prints what the services and the bus allow alone, with no relay
# (bench_webd_broker's public pages): the most any relay could reach in the same run.
# The sandbox's daemon writes every log line to its capture file, as the sandbox has
# it. Bounded: about four minutes.
# --profile records the daemon with perf during one keep-alive and one pass-through
# run and prints where its time goes.
# Blocked pages under load: a burst of 400 connections opened at once, each asking once
# for the blocked URL through the public address; every answer must be the block page
# (leaks are the origin's pages). Its figures: answers of each kind and the time from
# the first request to the last answer.
# --compare OTHER-BUILD-DIR measures only the public path, alternating the daemon of
# OTHER-BUILD-DIR and that of BUILD-DIR in one sandbox (the stand-ins are BUILD-DIR's),
# three rounds each: keep-alive and new-connection rates and the burst, so that two
# builds are compared in the same minutes. About three minutes.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
core_origin=1 core_relay=2 cores_client=3,4 core_services=5

if [[ "${1:-}" != inner && "${1:-}" != compare-* ]]; then
    [ "$(id -u)" = 0 ] || { echo "skipped: a network namespace and nftables need root"; exit 77; }
    for p in nginx wrk nft ip taskset curl; do
        command -v $p >/dev/null || { echo "missing: $p (scripts/setup installs it)"; exit 77; }
    done
    [ -e /usr/lib/nginx/modules/ngx_stream_module.so ] ||
        { echo "missing: libnginx-mod-stream"; exit 77; }
    profile="" daemon_cores=$core_relay compare=""
    while (($#)); do
        case $1 in
            --profile) profile=--profile; shift ;;
            --compare) compare=$(cd "${2:?--compare needs a build tree}" && pwd); shift 2 ;;
            --daemon-cores) daemon_cores=${2:?--daemon-cores needs a list}; shift 2 ;;
            --services-cores) core_services=${2:?--services-cores needs a list}; shift 2 ;;
            *) break ;;
        esac
    done
    build=$(cd "${1:-$src/build/release}" && pwd)
    [ -f "$build/CMakeCache.txt" ] || { echo "not a build tree: $build"; exit 1; }
    cmake --build "$build" -j 4 --target webd_e2e_peer ZelmorSurfgard settings-server \
        reputation-daemon scan-server notification-agent bench_webd_broker >/dev/null ||
        { echo "building the programs the benchmark runs failed in $build"; exit 1; }
    if [ -n "$compare" ]; then
        cmake --build "$compare" -j 4 --target ZelmorSurfgard >/dev/null ||
            { echo "building the daemon failed in $compare"; exit 1; }
    fi
    n=$(nproc)
    [ "$n" -ge 6 ] || { echo "needs at least 6 cores, has $n"; exit 1; }
    state=$(mktemp -d /tmp/webd-e2e-bench.XXXXXX)
    sandbox() { "$src/scripts/web-sandbox" --state "$state" "$@"; }
    trap 'sandbox stop >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
    # Each relayed connection holds two descriptors; up to 10,000 are held at once.
    ulimit -Hn 65536 2>/dev/null || true
    ulimit -Sn "$(ulimit -Hn)"
    # The daemon learns its cores at start: the sandbox starts on them, the others move.
    taskset -c "$daemon_cores" "$src/scripts/web-sandbox" --state "$state" start --build "$build" >/dev/null
    pin() { taskset -a -p -c "$1" "$2" >/dev/null; }
    origin=$(cat "$state/origin.pid")
    pin $core_origin "$origin"
    for w in $(ps -o pid= --ppid "$origin"); do pin $core_origin "$w"; done
    pin "$daemon_cores" "$(cat "$state/daemon.pid")"
    for name in bus settings reputation scan agent; do pin $core_services "$(cat "$state/$name.pid")"; done
    if [ -n "$compare" ]; then
        # The daemon of each build in turn, started afresh on the daemon's cores.
        sandbox exec bash "$0" compare-setup "$state" >/dev/null || exit 1
        for round in 1 2 3; do
            for b in "$compare" "$build"; do
                kill -TERM "$(cat "$state/daemon.pid")"
                for _ in $(seq 1000); do [ -e "$state/daemon.exit" ] && break; sleep 0.01; done
                [ -e "$state/daemon.exit" ] || { echo "the daemon did not stop"; exit 1; }
                taskset -c "$daemon_cores" "$src/scripts/web-sandbox" --state "$state" \
                    start-daemon --build "$b" >/dev/null
                pin "$daemon_cores" "$(cat "$state/daemon.pid")"
                echo "round $round $b: $(sandbox exec bash "$0" compare-round "$state" "$build")"
            done
        done | tee "$state/compare.out"
        echo "public path, best of three rounds (keep-alive req/s, new connections/s, burst of 400):"
        for b in "$compare" "$build"; do
            grep -F " $b: " "$state/compare.out" | awk -v b="$b" '
                { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                  if (v["keepalive"] > ka) ka = v["keepalive"]; if (v["new"] > nc) nc = v["new"]
                  leaks += v["origin"]; other += v["other"]; blocked += v["blocked"]
                  if (v["last"] > last) last = v["last"] }
                END { printf "  %s: keep-alive %d, new %d; bursts: %d blocked, %d leaks, %d other, slowest last answer %.3f s\n",
                      b, ka, nc, blocked, leaks, other, last }'
        done
        exit 0
    fi
    status=0
    sandbox exec bash "$0" inner "$state" "$build" "$daemon_cores" "$core_services" $profile ||
        status=$?
    exit $status
fi
# Prints "requests/s p99-ms errors" of one wrk run.
wrk_run() { # duration, connections, url, extra...
    local d=$1 c=$2 url=$3; shift 3
    timeout $((d + 30)) taskset -c $cores_client wrk -t2 -c"$c" -d"${d}s" --latency "$@" "$url" |
        awk '
        /Requests\/sec:/ { rps = $2 }
        $1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
            p99 = u == "us" ? v / 1000 : u == "s" ? v * 1000 : v }
        /Socket errors:/ { gsub(/,/, ""); e += $4 + $6 + $8 + $10 }
        /Non-2xx/ { e += $NF }
        END { printf "%.0f %.2f %d\n", rps, p99, e }'
}
# The burst of 400 on the blocked URL: load_peers.py's line.
burst_run() { taskset -c $cores_client python3 "$src/tests/e2e/load_peers.py" burst 198.51.100.10 \
    /blocked/page.html 400 || true; }
# Many short connections: ports are reused, not exhausted, within the run. The 1 KiB
# page, beside the sandbox's own pages.
prepare() { # state folder
    sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1 net.core.somaxconn=4096
    head -c 1024 /dev/zero | tr '\0' 'x' >"$1/origin/site/1k"
    chmod a+r "$1/origin/site/1k"
}
if [ "$1" = compare-setup ]; then
    prepare "$2"
    exit 0
fi
if [ "$1" = compare-round ]; then
    read -r rps _ kerr < <(wrk_run 10 50 http://198.51.100.10/1k)
    read -r cps _ nerr < <(wrk_run 8 50 http://198.51.100.10/1k -H "Connection: close")
    echo "keepalive=$rps kaerrors=$kerr new=$cps ncerrors=$nerr $(burst_run | sed 's/^burst //')"
    exit 0
fi
state=$2 build=$3 daemon_cores=$4 core_services=$5 profile=0
[ "${6:-}" = --profile ] && profile=1
peer=$build/bench/webd_e2e/webd_e2e_peer
daemon=$(cat "$state/daemon.pid")
hello=$src/tests/webengine/fixtures/tls-sni-chromium-nginx.transcript

tmp=$(mktemp -d /tmp/webd-e2e-bench-inner.XXXXXX)
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
phase() { echo "== $* ($(date -u +%T))" >&2; }
# Waits up to $3 s (default 10) until file $1 holds the text $2.
await() {
    local i=0 limit=$((${3:-10} * 100))
    until grep -q -- "$2" "$1" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt $limit ] && fail "no '$2' in $1"; sleep 0.01
    done
}
# Waits until file $1 holds text $2 $3 times.
await_count() {
    local i=0
    until [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ]; do
        i=$((i + 1)); [ $i -gt 12000 ] && fail "'$2' not $3 times in $1"; sleep 0.01
    done
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# CPU time of process $1 (all its threads), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
fds() { ls "/proc/$1/fd" | wc -l; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

prepare "$state"
taskset -c $core_origin "$peer" serve 8443 1073741824 >"$tmp/serve.out" & pids="$pids $!"
# Idle connections held: 10,000, or as many as the descriptor limit lets a relay hold
# (two descriptors each, and some to spare).
limit=$(ulimit -Hn)
idle=$(((limit - 500) / 2)); [ $idle -le 10000 ] || idle=10000
# One sink per relay, so that each count is that relay's own.
declare -A sinks
for port in 8500 8501 8502; do
    taskset -c $core_origin "$peer" sink $port $idle >"$tmp/sink-$port.out" & pids="$pids $!"
    sinks[$port]=$!
    await "$tmp/sink-$port.out" ready
done
await "$tmp/serve.out" ready

mkdir -p "$tmp/nginx-relay"
relay() { # listen port, upstream port, extra directives
    echo "server { listen 127.0.0.1:$1 backlog=4096; proxy_pass 192.0.2.10:$2; $3 }"
}
cat >"$tmp/nginx-relay/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 1; daemon off; worker_rlimit_nofile 65536;
events { worker_connections 65536; multi_accept on; }
pid $tmp/nginx-relay/pid; error_log $tmp/nginx-relay/error.log;
stream {
    $(relay 9080 80 "") $(relay 9081 80 "proxy_buffer_size 64k;")
    $(relay 9443 8443 "") $(relay 9444 8443 "proxy_buffer_size 64k;")
    $(relay 9500 8501 "") $(relay 9501 8502 "proxy_buffer_size 64k;")
}
EOF
taskset -c $core_relay nginx -p "$tmp/nginx-relay" -c "$tmp/nginx-relay/nginx.conf" \
    -e "$tmp/nginx-relay/error.log" & relay_nginx=$!; pids="$pids $!"
await "$tmp/nginx-relay/pid" "[0-9]"
relay_worker=$(ps -o pid= --ppid "$relay_nginx" | tr -d ' ')
[ -n "$relay_worker" ] || fail "no nginx relay worker"
for url in http://192.0.2.10/1k http://10.0.0.2/1k http://127.0.0.1:9080/1k \
    http://127.0.0.1:9081/1k http://198.51.100.10/1k; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url") || true
    [ "$code" = 200 ] || fail "$url answered '$code'"
done

# Paths: name, HTTP address:port, pass-through address:port, sink address:port, the
# sink's own port.
paths="direct:192.0.2.10:80:192.0.2.10:8443:-
public:198.51.100.10:80:198.51.100.10:8443:-
daemon:10.0.0.2:80:10.0.0.2:8443:10.0.0.2:8500:8500
nginx:127.0.0.1:9080:127.0.0.1:9443:127.0.0.1:9500:8501
nginx-64k:127.0.0.1:9081:127.0.0.1:9444:127.0.0.1:9501:8502"
field() { echo "$1" | cut -d: -f"$2"; }
path_line() { echo "$paths" | grep "^$1:"; }
names="direct public daemon nginx nginx-64k"

# Starts perf on the daemon for $1 s into perf-$2 (with --profile); perf_wait waits.
perf_pid=""
perf_start() {
    perf_pid=""
    if [ $profile = 1 ] && command -v perf >/dev/null; then
        perf record -q -F 999 -g -p $daemon -o "$tmp/perf-$2.data" -- sleep "$1" >/dev/null 2>&1 &
        perf_pid=$!
    fi
}
perf_wait() { if [ -n "$perf_pid" ]; then wait $perf_pid || true; fi; perf_pid=""; }
perf_show() {
    [ -f "$tmp/perf-$1.data" ] || return 0
    echo "--- where the daemon's time goes: $1"
    perf report -q -i "$tmp/perf-$1.data" --stdio --no-children -g none --sort dso \
        2>/dev/null | grep '%' | head -8 || true
    perf report -q -i "$tmp/perf-$1.data" --stdio --no-children -g none --sort dso,symbol \
        2>/dev/null | grep '%' | head -25 | cut -c1-110 || true
}

# --- memory per held idle connection, first: each relay fresh ----------------------
declare -A mem
phase "$idle idle connections held through each relay"
for name in daemon nginx nginx-64k; do
    l=$(path_line $name)
    pid=$daemon; [ $name = daemon ] || pid=$relay_worker
    sink=$tmp/sink-$(field "$l" 8).out
    before=$(rss_kb $pid) fds_before=$(fds $pid)
    taskset -c 3 "$peer" hold "$(field "$l" 6)" "$(field "$l" 7)" $idle >"$tmp/hold.out" &
    holder=$!; pids="$pids $holder"
    await "$sink" "held $idle" 120
    await "$tmp/hold.out" "open $idle" 60
    after=$(rss_kb $pid)
    mem[$name]=$(awk -v a="$after" -v b="$before" -v n=$idle 'BEGIN { printf "%.0f", (a - b) * 1024 / n }')
    echo "   $name: resident $before kB before, $after kB with $idle held: ${mem[$name]} bytes each" >&2
    # The clients end (all at once), then the servers: the relay must let go of everything,
    # its descriptors back to what they were.
    if [ $name = daemon ]; then perf_start 5 release; fi
    closing=$EPOCHREALTIME
    kill -USR1 $holder; wait $holder 2>/dev/null || true
    released=no
    for _ in $(seq 100); do
        if [ "$(fds $pid)" -le $((fds_before + 10)) ]; then
            released="at the clients' end, $(awk -v a="$closing" -v b="$EPOCHREALTIME" \
                'BEGIN { printf "%.2f", b - a }') s after they began to close"
            break
        fi
        sleep 0.05
    done
    perf_wait
    if [[ "$released" != "at the clients' end"* ]]; then
        kill -USR1 "${sinks[$(field "$l" 8)]}"
        await "$sink" "held 0" 60
        for _ in $(seq 300); do
            [ "$(fds $pid)" -le $((fds_before + 10)) ] && { released="only once the servers ended too"; break; }
            sleep 0.1
        done
    fi
    [ "$released" != no ] || released="no: $(fds $pid) descriptors 40 s after both ends"
    eval "released_$(echo $name | tr -d -)=\"\$released\""
    echo "   $name: released the connections $released" >&2
done

# --- 1 GiB pass-through after a recorded ClientHello ---------------------------
phase "1 GiB pass-through, three rounds"
declare -A tls
for round in 1 2 3; do
    for name in $names; do
        l=$(path_line $name)
        if [ $name = public ] && [ $round = 3 ]; then perf_start 2 tls; fi
        out=$(timeout 120 taskset -c 3 "$peer" fetch "$(field "$l" 4)" "$(field "$l" 5)" \
            1073741824 "$hello") || fail "pass-through via $name: $out"
        perf_wait
        mbs=$(echo "$out" | awk '{ printf "%.0f", $1 / $2 / 1e6 }')
        echo "   round $round $name: $mbs MB/s" >&2
        [ "${tls[$name]:-0}" -ge "$mbs" ] || tls[$name]=$mbs
    done
done

# --- wrk: 1 KiB keep-alive and new connections ---------------------------------
declare -A ka ka99 kaerr nc ncerr
phase "1 KiB keep-alive, 10 s each"
for name in $names; do
    l=$(path_line $name)
    if [ $name = public ]; then
        perf_start 6 keepalive
        lookups_before=$(wc -l <"$state/lookups.log")
        declare -A ticks_before
        for p in daemon bus reputation scan; do ticks_before[$p]=$(cpu_ticks "$(cat "$state/$p.pid")"); done
    fi
    read -r ka[$name] ka99[$name] kaerr[$name] < <(wrk_run 10 50 "http://$(field "$l" 2):$(field "$l" 3)/1k")
    if [ $name = public ]; then
        lookups=$(($(wc -l <"$state/lookups.log") - lookups_before))
        # Where the public path's time went: each process's share of one core.
        busy=""
        for p in daemon bus reputation scan; do
            t=$(($(cpu_ticks "$(cat "$state/$p.pid")") - ticks_before[$p]))
            busy="$busy $p $(awk -v t=$t -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f%%", 100 * t / hz / 10 }'),"
        done
    fi
    echo "   $name: ${ka[$name]} requests/s, p99 ${ka99[$name]} ms, ${kaerr[$name]} errors" >&2
    perf_wait
done
phase "new connections, 8 s each"
for name in $names; do
    l=$(path_line $name)
    read -r nc[$name] _ ncerr[$name] < <(wrk_run 8 50 "http://$(field "$l" 2):$(field "$l" 3)/1k" \
        -H "Connection: close")
    echo "   $name: ${nc[$name]} connections/s, ${ncerr[$name]} errors" >&2
done

# --- a burst on the blocked URL ---------------------------------------------------
phase "a burst of 400 connections at once on the blocked URL"
burst=$(burst_run)
echo "   $burst" >&2

# --- the services and the bus alone ---------------------------------------------
# The same lookups and scans per page, made by the request broker with no relay and no
# HTTP, on a private bus with the product's policy; the broker, the bus and the
# stand-ins all on the daemon's and the services' cores. No relay can serve public
# pages faster than this.
phase "the services and the bus alone, no relay"
ceiling=$(taskset -c "$daemon_cores,$core_services" "$build/bench/webd_broker/bench_webd_broker" \
    --policy-bus --benchmark_filter=PublicPages 2>/dev/null) || fail "bench_webd_broker: $ceiling"
ceil_ka=$(echo "$ceiling" | awk '/services alone, keep-alive:/ { print $NF }')
ceil_nc=$(echo "$ceiling" | awk '/services alone, new connections:/ { print $NF }')
echo "   keep-alive $ceil_ka pages/s, new connections $ceil_nc pages/s" >&2

# --- 200 connections for 30 s ---------------------------------------------------
phase "200 connections, 30 s"
soak_before=$(rss_kb $daemon)
read -r soak_rps soak99 soak_err < <(wrk_run 30 200 "http://10.0.0.2/1k")
soak_after=$(rss_kb $daemon)

# --- report ---------------------------------------------------------------------
echo "web daemon end to end ($(date -u +%FT%TZ), load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo "daemon on cores $daemon_cores: $(ls /proc/$daemon/task | wc -l) threads; nginx relay on core $core_relay"
row() { printf '%-38s %10s %10s %10s %10s %10s\n' "$@"; }
# One figure of every path (the array named $1) and, given a label, its ratio to direct.
figure() {
    local -n f=$1
    row "$2" "${f[direct]:--}" "${f[public]:--}" "${f[daemon]}" "${f[nginx]}" "${f[nginx-64k]}"
    [ -z "${3:-}" ] || row "  $3" 1 "$(ratio "${f[public]}" "${f[direct]}")" \
        "$(ratio "${f[daemon]}" "${f[direct]}")" \
        "$(ratio "${f[nginx]}" "${f[direct]}")" "$(ratio "${f[nginx-64k]}" "${f[direct]}")"
}
row figure direct public private nginx nginx-64k
figure tls "1 GiB pass-through, MB/s (best of 3)" "ratio to direct"
figure ka "1 KiB keep-alive, requests/s" "ratio to direct"
figure ka99 "  p99 latency, ms" "p99 ratio to direct"
figure nc "new connections/s (Connection: close)" "ratio to direct"
figure mem "bytes per held idle connection ($idle)"
echo "  (goal for the daemon <= 8000)"
echo "  released: daemon $released_daemon; nginx $released_nginx; nginx-64k $released_nginx64k"
figure kaerr "wrk errors: keep-alive"
figure ncerr "wrk errors: new connections"
echo "public keep-alive: $lookups URL lookups answered for ${ka[public]} requests/s over 10 s;"
echo "  CPU used meanwhile (100% = one core):${busy%,} (bus and stand-ins on core(s) $core_services)"
# The goals, through the public address: ratio, the two figures and the verdict.
goal() { # label, daemon figure, direct figure, comparison (ge|le), bound[, extra condition]
    local r; r=$(ratio "$2" "$3")
    local met; met=$(awk -v r="$r" -v b="$5" -v c="$4" 'BEGIN { ok = c == "ge" ? r >= b : r <= b; print ok ? "met" : "NOT met" }')
    [ "${6:-0}" = 0 ] || met="NOT met ($6 errors)"
    printf '  %-34s %6s  (%s vs direct %s; goal %s %s)  %s\n' "$1" "$r" "$2" "$3" \
        "$([ "$4" = ge ] && echo '>=' || echo '<=')" "$5" "$met"
}
echo "goals, public address against direct (daemon on cores $daemon_cores):"
goal "keep-alive 1 KiB requests/s" "${ka[public]}" "${ka[direct]}" ge 0.5 "${kaerr[public]}"
goal "keep-alive p99 latency" "${ka99[public]}" "${ka99[direct]}" le 2
goal "new connections/s, no errors" "${nc[public]}" "${nc[direct]}" ge 0.4 "${ncerr[public]}"
goal "1 GiB pass-through MB/s" "${tls[public]}" "${tls[direct]}" ge 0.8
echo "the services and the bus alone (no relay), against direct:"
printf '  %-34s %6s  (%s pages/s vs direct %s)\n' "keep-alive 1 KiB" \
    "$(ratio "$ceil_ka" "${ka[direct]}")" "$ceil_ka" "${ka[direct]}"
printf '  %-34s %6s  (%s pages/s vs direct %s)\n' "new connections" \
    "$(ratio "$ceil_nc" "${nc[direct]}")" "$ceil_nc" "${nc[direct]}"
echo "blocked URL, 400 connections at once: ${burst#burst }"
echo "200 connections, 30 s: $soak_rps requests/s, p99 $soak99 ms, errors $soak_err; daemon resident $soak_before kB before, $soak_after kB after"
perf_show tls
perf_show keepalive
perf_show release
