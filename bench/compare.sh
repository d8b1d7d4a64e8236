#!/usr/bin/env bash
# Whole-program benchmark: rapt against curl, wget2, aria2c and axel, all
# fetching from a throw-away nginx on 127.0.0.1, and bench/RESULTS.md written
# from the medians. Runs as root on Debian 12 and installs what is missing.
#
# Scenarios (SCENARIOS picks a subset, in this order):
#   null       the big file into the null device: rapt -t 2, curl, wget2
#   tmpfs      the big file into a file on /dev/shm: rapt -t 2, curl, wget2,
#              aria2c with 2 connections, axel with 2 connections
#   https      as tmpfs, over HTTPS (HTTP/2 where the client speaks it)
#   throttled  as tmpfs, a mid-sized file from an nginx limited per connection
#   uneven     as tmpfs, a mid-sized file over links of uneven rates: the
#              first connection slow, every later one fast: rapt -t 2, aria2c
#              and axel with 2 connections (a one-connection tool would only
#              measure the rate its connection drew)
#   rtt        as tmpfs, a 20 MiB file over HTTPS, every connection 10 MiB/s
#              with an 80 ms round trip: rapt -t 2, curl, wget2, aria2c and
#              axel with 2 connections
#   rttsmall   as rtt, a 2 MiB file
#   stall      as tmpfs, a 100 MiB file over fast links (100 MiB/s, 1 ms each
#              way), where the first ranged answer stops after 1 MB and holds
#              its connection open; every tool also runs the same download
#              without the stall, for comparison (same tools as rtt)
#   limited    as tmpfs, a 100 MiB file from the unthrottled nginx, each tool
#              capped at 20 MiB/s by its own option: rapt -t 2 -limit-rate,
#              curl --limit-rate, aria2c with 2 connections and
#              --max-overall-download-limit (no baseline: an older rapt may
#              lack the option). Besides the times, the mean rate (the file
#              over the wall time) and the largest rate over any one second,
#              from the bytes the client wrote (its /proc/<pid>/io wchar:
#              the file and a few log lines, sampled every 50 ms; socket
#              reads are not counted there)
#   small      as tmpfs, a 1 KiB file: start-up, probe and first byte
#   pipe       the big file into a pipe, "| wc -c": rapt -t 2 -o -, curl and
#              wget2 -O - (peak RSS is the largest of the pipeline's
#              processes, which is the client's)
#   pipe-uneven  the uneven scenario's file and links into "| wc -c": rapt
#              -t 2 -o -, beside rapt's own run into a file on /dev/shm over
#              the same links (raptfile), and curl and wget2 into the pipe,
#              whose one connection is the slow one
#   wide       a 256 MiB file into a file on /dev/shm over links where every
#              connection gets 2 MiB/s with a 40 ms round trip and all of them
#              together 48 MiB/s (a bottleneck behind the links): rapt
#              -max-connections 64 (also under taskset -c 0,1: the count is
#              not capped by the processors), rapt -t 2 as given, aria2c -x16
#              -s16 and axel -n 16
#   narrow     the big file into the null device from the main nginx, where
#              more connections bring nothing: rapt -max-connections 64 beside
#              rapt -t 2
#   capped     a 96 MiB file into a file on /dev/shm from an nginx that
#              answers 503 to a client's requests past 6 at once (limit_conn,
#              limit_conn_status 503), through links of 2 MiB/s each with a
#              40 ms round trip: rapt -max-connections 64, rapt -t 2 and
#              aria2c -x16 -s16; the 503 answers each run got are counted
#   checksum   the big file into a file on /dev/shm with its sha256 checked:
#              rapt -t 2 -checksum, beside rapt without the check (raptplain)
#              for its CPU time, aria2c --checksum with 2 connections, and
#              curl and wget2 each followed by sha256sum; the report adds
#              what "openssl speed -evp sha256" says the hash of the file
#              costs on this machine, and what "openssl dgst -sha256" of the
#              file itself, read from the page cache, costs (RUNS runs)
#   mirrors    a 100 MiB file into a file on /dev/shm from two sources, each
#              a shaping proxy of its own in front of the same nginx: source A
#              at 4 MiB/s per connection, source B at 20 MiB/s, 1 ms each way
#              (the uneven scenario's delay): rapt -u A -mirror B -t 4, rapt
#              -u B -mirror A -t 4, aria2c -x4 -s4 given both URLs, and rapt
#              -u B -t 4, the fast source alone, as the reference
#   mirrors-fail  as mirrors, source B closing every connection and answering
#              404 once half the file's bytes have gone out through it: rapt
#              -u A -mirror B -t 4 (its summary must say the source was
#              dropped), rapt -u B -mirror A -t 4 (the source that told the
#              file goes) and aria2c -x4 -s4 given both URLs
#
# In uneven and stall, rapt also runs with -max-connections 8 (GROW_CONNECTIONS).
#
# The links of uneven, rtt, rttsmall, stall, wide, capped and the mirrors
# scenarios come from bench/shaper.py, a proxy started afresh for each run in
# front of an unthrottled nginx (two, one per source, in the mirrors
# scenarios): it gives each connection, in order of arrival, its own rate
# (server to client) and one-way delay, and counts per connection the bytes
# each way.
#
# Every scenario runs each tool once as a warm-up (its copy is compared byte
# for byte with the served file), then RUNS counted rounds; each round runs
# every tool once, the order rotating by one tool per round. Each run is timed
# from spawn to reap: wall time, user and system CPU time and peak resident
# memory of the client (getrusage of the reaped child). Each request carries
# the query "run=<scenario>.<tool>.<round>" (nginx ignores it when serving a
# file), so the access log tells, per run, the body bytes served, whenever
# nginx writes the line; the proxy's log tells the connections used.
#
# Environment:
#   SCENARIOS     any of "null tmpfs https throttled uneven rtt rttsmall stall
#                 limited small pipe pipe-uneven checksum wide narrow capped
#                 mirrors mirrors-fail"
#                 (default: null tmpfs https throttled uneven limited small)
#   RUNS          counted rounds per scenario (5)
#   BIG_MB        size of the big file in MiB (1024)
#   THROTTLED_MB  size of the throttled file in MiB (100)
#   SMALL_BYTES   size of the small file in bytes (1024)
#   RATE_MIB      nginx limit_rate per connection in the throttled scenario,
#                 in MiB/s (20)
#   UNEVEN_MB     size of the uneven scenario's file in MiB (100)
#   SLOW_MIB      rate of a run's first connection in the uneven scenario, in
#                 MiB/s (2)
#   FAST_MIB      rate of its later connections, in MiB/s (40)
#   RTT_MB        size of the rtt scenario's file in MiB (20)
#   RTT_SMALL_MB  size of the rttsmall scenario's file in MiB (2)
#   RTT_RATE_MIB  rate of every connection in rtt and rttsmall, in MiB/s (10)
#   RTT_MS        their round trip in milliseconds, half of it each way (80)
#   STALL_MB      size of the stall scenario's file in MiB (100)
#   STALL_RATE_MIB  rate of every connection in the stall scenario, in MiB/s
#                 (100)
#   STALL_AFTER   bytes of the first ranged answer that get through (1000000)
#   LIMITED_MB    size of the limited scenario's file in MiB (100)
#   LIMIT_MIB     the cap every tool is given in the limited scenario, in
#                 MiB/s (20)
#   WIDE_MB       size of the wide scenario's file in MiB (256)
#   WIDE_RATE_MIB rate of every connection in wide and capped, in MiB/s (2)
#   WIDE_MS       their round trip in milliseconds, half of it each way (40)
#   WIDE_TOTAL_MIB  the rate all of wide's connections share, in MiB/s (48)
#   CAPPED_MB     size of the capped scenario's file in MiB (96)
#   CAPPED_AT     requests the capped scenario's nginx serves a client at once (6)
#   MIRRORS_MB    size of the mirrors scenarios' file in MiB (100)
#   MIRRORS_A_MIB rate of every connection to source A, in MiB/s (4)
#   MIRRORS_B_MIB rate of every connection to source B, in MiB/s (20)
#   MIRRORS_FAIL_AFTER  body bytes source B sends in mirrors-fail before it
#                 goes (half the file)
#   MAX_CONNECTIONS  rapt's -max-connections in wide, narrow and capped (64)
#   GROW_CONNECTIONS  rapt's -max-connections beside -t 2 in uneven and stall (8)
#   TIMEOUT       seconds before a run is killed and counted as failed (300)
#   STALL_TIMEOUT the same for the stall scenario's runs (90: a tool that
#                 waits for good on the held connection would otherwise cost
#                 TIMEOUT per run; 90 s leaves room for a 60 s idle timeout)
#   RESULTS       the report to write (bench/RESULTS.md)
#   BASELINE      a git revision: its rapt is built too and runs in every
#                 scenario next to the current one, as "rapt@<revision>", to
#                 measure a change before and after (unset: no baseline)
#
# The report ends with bench/changes.md, the hand-kept record of what each
# kept change did to these figures.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD

SCENARIOS=${SCENARIOS:-"null tmpfs https throttled uneven limited small"}
RUNS=${RUNS:-5}
BIG_MB=${BIG_MB:-1024}
THROTTLED_MB=${THROTTLED_MB:-100}
SMALL_BYTES=${SMALL_BYTES:-1024}
RATE_MIB=${RATE_MIB:-20}
UNEVEN_MB=${UNEVEN_MB:-100}
SLOW_MIB=${SLOW_MIB:-2}
FAST_MIB=${FAST_MIB:-40}
RTT_MB=${RTT_MB:-20}
RTT_SMALL_MB=${RTT_SMALL_MB:-2}
RTT_RATE_MIB=${RTT_RATE_MIB:-10}
RTT_MS=${RTT_MS:-80}
STALL_MB=${STALL_MB:-100}
STALL_RATE_MIB=${STALL_RATE_MIB:-100}
STALL_AFTER=${STALL_AFTER:-1000000}
LIMITED_MB=${LIMITED_MB:-100}
LIMIT_MIB=${LIMIT_MIB:-20}
WIDE_MB=${WIDE_MB:-256}
WIDE_RATE_MIB=${WIDE_RATE_MIB:-2}
WIDE_MS=${WIDE_MS:-40}
WIDE_TOTAL_MIB=${WIDE_TOTAL_MIB:-48}
CAPPED_MB=${CAPPED_MB:-96}
CAPPED_AT=${CAPPED_AT:-6}
MIRRORS_MB=${MIRRORS_MB:-100}
MIRRORS_A_MIB=${MIRRORS_A_MIB:-4}
MIRRORS_B_MIB=${MIRRORS_B_MIB:-20}
# Half the file (empty, and refused below, when MIRRORS_MB is no number).
MIRRORS_FAIL_AFTER=${MIRRORS_FAIL_AFTER:-$([[ $MIRRORS_MB =~ ^[0-9]+$ ]] && echo $((MIRRORS_MB << 19)))}
MAX_CONNECTIONS=${MAX_CONNECTIONS:-64}
GROW_CONNECTIONS=${GROW_CONNECTIONS:-8}
TIMEOUT=${TIMEOUT:-300}
STALL_TIMEOUT=${STALL_TIMEOUT:-90}
RESULTS=${RESULTS:-bench/RESULTS.md}
BASELINE=${BASELINE:-}

all_scenarios=(null tmpfs https throttled uneven rtt rttsmall stall limited small pipe pipe-uneven checksum wide narrow
  capped mirrors mirrors-fail)
for v in RUNS BIG_MB THROTTLED_MB SMALL_BYTES RATE_MIB UNEVEN_MB SLOW_MIB FAST_MIB RTT_MB RTT_SMALL_MB \
  RTT_RATE_MIB RTT_MS STALL_MB STALL_RATE_MIB STALL_AFTER TIMEOUT STALL_TIMEOUT LIMITED_MB LIMIT_MIB WIDE_MB \
  WIDE_RATE_MIB WIDE_MS WIDE_TOTAL_MIB CAPPED_MB CAPPED_AT MIRRORS_MB MIRRORS_A_MIB MIRRORS_B_MIB MIRRORS_FAIL_AFTER \
  MAX_CONNECTIONS GROW_CONNECTIONS; do
  if ! [[ ${!v} =~ ^[1-9][0-9]*$ ]]; then
    echo "compare: $v must be a positive integer, not '${!v}'" >&2
    exit 2
  fi
done
scenarios=()
for s in "${all_scenarios[@]}"; do
  [[ " $SCENARIOS " == *" $s "* ]] && scenarios+=("$s")
done
for s in $SCENARIOS; do
  if [[ " ${all_scenarios[*]} " != *" $s "* ]]; then
    echo "compare: unknown scenario '$s' (known: ${all_scenarios[*]})" >&2
    exit 2
  fi
done
if ((${#scenarios[@]} == 0)); then
  echo "compare: SCENARIOS selects nothing" >&2
  exit 2
fi
wants() { [[ " ${scenarios[*]} " == *" $1 "* ]]; }
# Scenarios whose links come from the shaping proxy.
wants_links() {
  wants uneven || wants rtt || wants rttsmall || wants stall || wants pipe-uneven || wants wide || wants capped ||
    wants mirrors || wants mirrors-fail
}
# Scenarios with two sources, each behind a proxy of its own.
two_sources() { [[ $1 == mirrors || $1 == mirrors-fail ]]; }
# Scenarios served by the main nginx.
wants_main() { wants null || wants tmpfs || wants https || wants limited || wants small || wants pipe || wants checksum || wants narrow; }

# ---------------------------------------------------------------- set-up

# python3, not python3-minimal: the shaping proxy needs asyncio.
scripts/setup.sh curl wget2 aria2 axel python3
cmake --preset release >/dev/null
cmake --build --preset release --target rapt >&2
rapt=$root/build/release/cmd/quayc/rapt
python=/usr/bin/python3

# The baseline's sources are exported from git into build/ and built there
# with their own release preset; a second run reuses that build.
base_rev= base_rapt=
if [[ -n $BASELINE ]]; then
  if ! base_rev=$(git rev-parse --short "$BASELINE^{commit}" 2>/dev/null); then
    echo "compare: BASELINE '$BASELINE' names no commit" >&2
    exit 2
  fi
  base_dir=$root/build/baseline-$base_rev
  base_rapt=$base_dir/build/release/cmd/quayc/rapt
  if [[ ! -x $base_rapt ]]; then
    rm -rf "$base_dir"
    mkdir -p "$base_dir"
    git archive "$base_rev" | tar -x -C "$base_dir"
    (cd "$base_dir" && cmake --preset release >/dev/null && cmake --build --preset release --target rapt >&2)
  fi
fi

# Proxies would put a third process between client and server.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=$root/bench/work
source scripts/local_nginx.sh
stop_servers() {
  local_nginx_stop "$work/nginx-main"
  local_nginx_stop "$work/nginx-throttled"
  local_nginx_stop "$work/nginx-links"
  local_nginx_stop "$work/nginx-capped"
}
# shaper_start TAG ARGS...: starts a shaping proxy with ARGS, its log of
# connections in $work/links/TAG.log, and sets shaper_port once it listens.
# shaper_stop: stops every proxy started (SIGTERM closes every connection it
# holds, so nginx ends and logs their requests).
shaper_pids=()
shaper_start() {
  local tag=$1
  shift
  rm -f "$work/links/$tag.port" "$work/links/$tag.log"
  "$python" bench/shaper.py "$@" --port-file "$work/links/$tag.port" \
    --connections-log "$work/links/$tag.log" >/dev/null 2>>"$work/logs/shaper.log" &
  shaper_pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/links/$tag.port ]] && break
    sleep 0.05
  done
  if [[ ! -s $work/links/$tag.port ]]; then
    echo "compare: the shaping proxy did not start (log: $work/logs/shaper.log)" >&2
    exit 1
  fi
  shaper_port=$(<"$work/links/$tag.port")
}
shaper_stop() {
  local pid state
  for pid in "${shaper_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${shaper_pids[@]}"; do
    # Up to 5 s to exit (the third field of its stat is Z once it has).
    for _ in $(seq 50); do
      read -r _ _ state _ 2>/dev/null <"/proc/$pid/stat" || break
      [[ $state == Z ]] && break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  shaper_pids=()
}
# An earlier run that was killed may have left its servers behind.
stop_servers
rm -rf "$work"
mkdir -p "$work/home" "$work/run" "$work/raw" "$work/logs" "$work/links" "$work/rates"
shm=$(mktemp -d /dev/shm/rapt-bench.XXXXXX)
www=$shm/www
out=$shm/out
mkdir -p "$www" "$out"

cleanup() {
  shaper_stop
  stop_servers
  rm -rf "$shm"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

need_mb=$((2 * (BIG_MB + THROTTLED_MB + UNEVEN_MB + RTT_MB + RTT_SMALL_MB + STALL_MB + LIMITED_MB + WIDE_MB + CAPPED_MB +
  MIRRORS_MB) + 1))
avail_mb=$(df --output=avail -BM "$shm" | tail -1 | tr -dc 0-9)
if ((avail_mb < need_mb)); then
  echo "compare: /dev/shm has ${avail_mb} MiB free, the scenarios need ${need_mb} MiB" >&2
  exit 1
fi

# Times one command: spawns it (its own process group, stdin from the null
# device, stdout and stderr into a log), reaps it with wait4 and prints
# "wall user sys maxrss_kib exit_code". Leading NAME=VALUE arguments are added
# to the command's environment, as a shell would. A run past the timeout is
# killed and reports exit code -9. With --samples=FILE first, it writes to
# FILE, every 50 ms until the command ends, "seconds wchar": the time since
# the spawn and the bytes the command has written so far with write(2) and
# its kin (/proc/<pid>/io, summed over its threads; sends on sockets do not
# count).
cat >"$work/measure.py" <<'PY'
import os, signal, sys, time

timeout, log = float(sys.argv[1]), sys.argv[2]
args = sys.argv[3:]
samples = None
if args and args[0].startswith("--samples="):
    samples = args.pop(0).partition("=")[2]
env = dict(os.environ)
while args and "=" in args[0] and args[0].partition("=")[0].isidentifier():
    name, _, value = args.pop(0).partition("=")
    env[name] = value
stdin = os.open("/dev/null", os.O_RDONLY)
logfd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, logfd, 1),
           (os.POSIX_SPAWN_DUP2, logfd, 2)]
start = time.perf_counter()
pid = os.posix_spawnp(args[0], args, env, file_actions=actions, setpgroup=0)
interrupted = False

def stop(signum, frame):
    # The child has its own process group, so a Ctrl-C reaches it only here.
    global interrupted
    interrupted = signum != signal.SIGALRM
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass

for signum in (signal.SIGALRM, signal.SIGINT, signal.SIGTERM):
    signal.signal(signum, stop)
signal.setitimer(signal.ITIMER_REAL, timeout)
if samples is None:
    _, status, usage = os.wait4(pid, 0)
else:
    with open(samples, "w") as out:
        while True:
            done, status, usage = os.wait4(pid, os.WNOHANG)
            if done:
                break
            try:
                with open(f"/proc/{pid}/io") as io:
                    wchar = next(int(l.split()[1]) for l in io if l.startswith("wchar:"))
                out.write(f"{time.perf_counter() - start:.4f} {wchar}\n")
            except (OSError, StopIteration, ValueError):
                pass
            time.sleep(0.05)
wall = time.perf_counter() - start
signal.setitimer(signal.ITIMER_REAL, 0)
if interrupted:
    sys.exit(130)
print(f"{wall:.6f} {usage.ru_utime:.6f} {usage.ru_stime:.6f} {usage.ru_maxrss} "
      f"{os.waitstatus_to_exitcode(status)}")
PY

echo "compare: making the test files in $www" >&2
big_bytes=$((BIG_MB << 20))
thr_bytes=$((THROTTLED_MB << 20))
unv_bytes=$((UNEVEN_MB << 20))
rtt_bytes=$((RTT_MB << 20))
rtts_bytes=$((RTT_SMALL_MB << 20))
stall_bytes=$((STALL_MB << 20))
lim_bytes=$((LIMITED_MB << 20))
wide_bytes=$((WIDE_MB << 20))
capped_bytes=$((CAPPED_MB << 20))
mirrors_bytes=$((MIRRORS_MB << 20))
# The wide scenario's limit: the file over the rate all connections share;
# the capped one's: the file over what the connections the server takes
# bring together.
wide_limit=$(awk -v b="$WIDE_MB" -v t="$WIDE_TOTAL_MIB" 'BEGIN{printf "%.6f", b / t}')
capped_limit=$(awk -v b="$CAPPED_MB" -v n="$CAPPED_AT" -v r="$WIDE_RATE_MIB" 'BEGIN{printf "%.6f", b / (n * r)}')
wide_oneway=$(awk -v r="$WIDE_MS" 'BEGIN{printf "%g", r / 2}')
# The uneven scenario's best possible wall time: both connections busy at
# their own rates until the last byte.
unv_limit=$(awk -v b="$UNEVEN_MB" -v s="$SLOW_MIB" -v f="$FAST_MIB" 'BEGIN{printf "%.6f", b / (s + f)}')
# The mirrors scenarios' best possible wall times with 4 connections: all of
# them on source B; in mirrors-fail, all on B until it goes, then all on A.
mirrors_limit=$(awk -v b="$MIRRORS_MB" -v r="$MIRRORS_B_MIB" 'BEGIN{printf "%.6f", b / (4 * r)}')
mirrors_fail_limit=$(awk -v b="$mirrors_bytes" -v f="$MIRRORS_FAIL_AFTER" -v a="$MIRRORS_A_MIB" -v r="$MIRRORS_B_MIB" \
  'BEGIN{if (f > b) f = b; printf "%.6f", f / 1048576 / (4 * r) + (b - f) / 1048576 / (4 * a)}')
if wants null || wants tmpfs || wants https || wants pipe || wants checksum || wants narrow; then
  head -c "$big_bytes" /dev/urandom >"$www/big.bin"
fi
big_sha256=
if wants checksum; then big_sha256=$(sha256sum "$www/big.bin" | cut -d' ' -f1); fi
if wants throttled; then head -c "$thr_bytes" /dev/urandom >"$www/mid.bin"; fi
if wants uneven || wants pipe-uneven; then head -c "$unv_bytes" /dev/urandom >"$www/uneven.bin"; fi
if wants rtt; then head -c "$rtt_bytes" /dev/urandom >"$www/rtt.bin"; fi
if wants rttsmall; then head -c "$rtts_bytes" /dev/urandom >"$www/rttsmall.bin"; fi
if wants stall; then head -c "$stall_bytes" /dev/urandom >"$www/stall.bin"; fi
if wants limited; then head -c "$lim_bytes" /dev/urandom >"$www/limited.bin"; fi
if wants small; then head -c "$SMALL_BYTES" /dev/urandom >"$www/small.bin"; fi
if wants wide; then head -c "$wide_bytes" /dev/urandom >"$www/wide.bin"; fi
if wants capped; then head -c "$capped_bytes" /dev/urandom >"$www/capped.bin"; fi
if wants mirrors || wants mirrors-fail; then head -c "$mirrors_bytes" /dev/urandom >"$www/mirrors.bin"; fi

access_log=$work/access.log
: >"$access_log"
if wants_main; then
  LOCAL_NGINX_ACCESS_LOG=$access_log local_nginx_start "$work/nginx-main" "$www" 0 1
  port=$LOCAL_NGINX_PORT
  tls_port=$LOCAL_NGINX_TLS_PORT
  ca=$LOCAL_NGINX_CA
fi
if wants throttled; then
  LOCAL_NGINX_ACCESS_LOG=$access_log local_nginx_start "$work/nginx-throttled" "$www" "${RATE_MIB}m" 0
  thr_port=$LOCAL_NGINX_PORT
fi
if wants_links; then
  # The proxy's nginx, unthrottled. Its send buffer is small and fixed (no
  # autotuning), as is the proxy's receive buffer: the bytes nginx counts as
  # sent then stay close to what the proxy has taken, when a client closes a
  # connection before its answer ends. Not smaller: at 32k (which the kernel
  # doubles, still under one 64 KiB loopback segment) a sendfile connection
  # crawled at 1.4 MiB/s whenever the proxy's receive buffer was larger.
  LOCAL_NGINX_ACCESS_LOG=$access_log LOCAL_NGINX_LISTEN_OPTIONS="sndbuf=64k" \
    local_nginx_start "$work/nginx-links" "$www" 0 1
  links_port=$LOCAL_NGINX_PORT
  links_tls_port=$LOCAL_NGINX_TLS_PORT
  links_ca=$LOCAL_NGINX_CA
fi
if wants capped; then
  # Behind the proxy every connection comes from 127.0.0.1: one client.
  LOCAL_NGINX_ACCESS_LOG=$access_log LOCAL_NGINX_LISTEN_OPTIONS="sndbuf=64k" \
    LOCAL_NGINX_LIMIT_CONN=$CAPPED_AT local_nginx_start "$work/nginx-capped" "$www" 0 0
  capped_port=$LOCAL_NGINX_PORT
fi

# The rtt scenarios' limit: the file's size over the summed rates of a
# 2-connection client, plus the round trips before a new HTTPS connection's
# first byte: TCP 1 (the proxy holds a connection's first bytes for it), the
# TLS handshake (1 for TLS 1.3, 2 for TLS 1.2, as nginx negotiates it) and
# the request 1.
rtt_oneway=$(awk -v r="$RTT_MS" 'BEGIN{printf "%g", r / 2}')
tls_version='' tls_trips=''
if wants rtt || wants rttsmall; then
  tls_version=$(curl -sv --cacert "$links_ca" -o /dev/null "https://127.0.0.1:$links_tls_port/" 2>&1 |
    sed -n 's/^\* SSL connection using \(TLSv[0-9.]*\).*/\1/p' | head -1) || true
  case $tls_version in
  TLSv1.3) tls_trips=1 ;;
  TLSv1.2) tls_trips=2 ;;
  *)
    echo "compare: cannot tell the TLS version nginx negotiates ('$tls_version')" >&2
    exit 1
    ;;
  esac
fi
rtt_trips=$((1 + ${tls_trips:-0} + 1))
# rtt_limit MIB CONNECTIONS: the limit in seconds.
rtt_limit() {
  awk -v b="$1" -v n="$2" -v r="$RTT_RATE_MIB" -v t="$rtt_trips" -v ms="$RTT_MS" \
    'BEGIN{printf "%.6f", b / (n * r) + t * ms / 1000}'
}

# link_args SCENARIO: sets link, the shaping proxy's arguments for the
# scenario's runs (empty for a scenario served by nginx directly), and
# link_b, those of the second source's proxy (empty but in the mirrors
# scenarios). Every connection of uneven, stall and the mirrors scenarios has
# a 1 ms delay each way, the smallest a path between two machines would have.
link_args() {
  link_b=()
  if two_sources "$1"; then
    link=(--upstream "127.0.0.1:$links_port" --links "${MIRRORS_A_MIB}m@1ms")
    link_b=(--upstream "127.0.0.1:$links_port" --links "${MIRRORS_B_MIB}m@1ms")
    [[ $1 == mirrors-fail ]] && link_b+=(--not-found-after "$MIRRORS_FAIL_AFTER")
    return 0
  fi
  case $1 in
  uneven | pipe-uneven) link=(--upstream "127.0.0.1:$links_port" --links "${SLOW_MIB}m@1ms,${FAST_MIB}m@1ms") ;;
  rtt | rttsmall) link=(--upstream "127.0.0.1:$links_tls_port" --links "${RTT_RATE_MIB}m@${rtt_oneway}ms") ;;
  stall) link=(--upstream "127.0.0.1:$links_port" --links "${STALL_RATE_MIB}m@1ms" --stall-after "$STALL_AFTER") ;;
  nostall) link=(--upstream "127.0.0.1:$links_port" --links "${STALL_RATE_MIB}m@1ms") ;;
  wide) link=(--upstream "127.0.0.1:$links_port" --links "${WIDE_RATE_MIB}m@${wide_oneway}ms" --total "${WIDE_TOTAL_MIB}m") ;;
  capped) link=(--upstream "127.0.0.1:$capped_port" --links "${WIDE_RATE_MIB}m@${wide_oneway}ms") ;;
  *) link=() ;;
  esac
}

# ---------------------------------------------------------------- commands

# scenario_tools SCENARIO: the tools compared in it, rapt first (then the
# baseline build, when there is one). nostall is the stall scenario's download
# without the stall, run beside it.
scenario_tools() {
  local base=
  [[ -n $base_rev ]] && base=" base"
  case $1 in
  null | pipe) echo "rapt$base curl wget2" ;;
  uneven) echo "rapt raptgrow$base aria2c axel" ;;
  stall) echo "rapt raptgrow$base curl wget2 aria2c axel" ;;
  wide) echo "rapt rapt2cpu raptt$base aria2c axel" ;;
  narrow) echo "rapt raptt$base" ;;
  capped) echo "rapt raptt$base aria2c" ;;
  limited) echo "rapt curl aria2c" ;;
  pipe-uneven) echo "rapt$base raptfile curl wget2" ;;
  checksum) echo "rapt$base raptplain aria2c curl wget2" ;;
  mirrors) echo "rapt raptba$base raptb aria2c" ;;
  mirrors-fail) echo "rapt raptba$base aria2c" ;;
  *) echo "rapt$base curl wget2 aria2c axel" ;;
  esac
}

# tool_name TOOL [SCENARIO]: the name shown in the report.
tool_name() {
  if two_sources "${2:-}"; then
    case $1 in
    rapt) echo "rapt -u A -mirror B" && return 0 ;;
    base) echo "rapt@$base_rev -u A -mirror B" && return 0 ;;
    esac
  fi
  case $1 in
  base) echo "rapt@$base_rev" ;;
  raptba) echo "rapt -u B -mirror A" ;;
  raptb) echo "rapt -u B alone" ;;
  raptfile) echo "rapt into a file" ;;
  raptplain) echo "rapt without -checksum" ;;
  raptt) echo "rapt -t 2" ;;
  rapt2cpu) echo "rapt on 2 processors" ;;
  raptgrow) echo "rapt -max-connections $GROW_CONNECTIONS" ;;
  *) echo "$1" ;;
  esac
}
# pipes SCENARIO: the scenario's tools write into "| wc -c".
pipes() { [[ $1 == pipe || $1 == pipe-uneven ]]; }

# scenario_file SCENARIO: the served file's name and size in bytes.
scenario_file() {
  case $1 in
  null | tmpfs | https | pipe | checksum | narrow) echo "big.bin $big_bytes" ;;
  wide) echo "wide.bin $wide_bytes" ;;
  capped) echo "capped.bin $capped_bytes" ;;
  mirrors | mirrors-fail) echo "mirrors.bin $mirrors_bytes" ;;
  throttled) echo "mid.bin $thr_bytes" ;;
  uneven | pipe-uneven) echo "uneven.bin $unv_bytes" ;;
  rtt) echo "rtt.bin $rtt_bytes" ;;
  rttsmall) echo "rttsmall.bin $rtts_bytes" ;;
  stall | nostall) echo "stall.bin $stall_bytes" ;;
  limited) echo "limited.bin $lim_bytes" ;;
  small) echo "small.bin $SMALL_BYTES" ;;
  esac
}

# tool_command SCENARIO TOOL ROUND: sets cmd (the argument vector, leading
# NAME=VALUE words being environment) and dest (the output file, empty for
# the null device). The proxied scenarios' URLs name the running proxy's port
# (in the mirrors scenarios source A's, and source B's in url_b).
tool_command() {
  local scenario=$1 tool=$2 round=$3 name size url url_b tls=0 ca=${ca:-}
  read -r name size < <(scenario_file "$scenario")
  if two_sources "$scenario"; then
    url=http://127.0.0.1:$source_a_port/$name?run=$scenario.$tool.$round
    url_b=http://127.0.0.1:$source_b_port/$name?run=$scenario.$tool.$round
    dest=$out/$tool.bin
    case $tool in
    rapt | base) cmd=("$rapt" -u "$url" -mirror "$url_b" -t 4) ;;
    raptba) cmd=("$rapt" -u "$url_b" -mirror "$url" -t 4) ;;
    raptb) cmd=("$rapt" -u "$url_b" -t 4) ;;
    # Several URIs of one file: aria2c splits the file over them.
    aria2c) cmd=(aria2c -q -x4 -s4 -k1M --file-allocation=none -d "$out" -o "$tool.bin" "$url" "$url_b") ;;
    esac
    [[ $tool == base ]] && cmd[0]=$base_rapt
    [[ $tool == aria2c ]] || cmd+=(-o "$dest")
    return 0
  fi
  case $scenario in
  https) url=https://127.0.0.1:$tls_port/$name tls=1 ;;
  throttled) url=http://127.0.0.1:$thr_port/$name ;;
  uneven | pipe-uneven | stall | nostall | wide | capped) url=http://127.0.0.1:$shaper_port/$name ;;
  rtt | rttsmall) url=https://127.0.0.1:$shaper_port/$name tls=1 ca=$links_ca ;;
  *) url=http://127.0.0.1:$port/$name ;;
  esac
  url+="?run=$scenario.$tool.$round"
  dest=$out/$tool.bin
  [[ $scenario == null || $scenario == narrow ]] && dest=
  if pipes "$scenario" && [[ $tool != raptfile ]]; then
    pipe_command "$tool" "$url"
    return 0
  fi
  local target=${dest:-/dev/null}
  case $tool in
  rapt | base | raptfile | raptplain | raptt | rapt2cpu | raptgrow)
    cmd=("$rapt" -u "$url" -t 2)
    [[ $tool == base ]] && cmd[0]=$base_rapt
    # The scenarios of many connections: rapt grows, up to its option.
    if [[ $tool == rapt || $tool == rapt2cpu ]] && [[ $scenario == wide || $scenario == narrow || $scenario == capped ]]; then
      cmd+=(-max-connections "$MAX_CONNECTIONS")
    fi
    [[ $tool == raptgrow ]] && cmd+=(-max-connections "$GROW_CONNECTIONS")
    [[ $tool == rapt2cpu ]] && cmd=(taskset -c 0,1 "${cmd[@]}")
    [[ -n $dest ]] && cmd+=(-o "$dest")
    [[ $scenario == limited ]] && cmd+=(-limit-rate "${LIMIT_MIB}M")
    [[ $scenario == checksum && $tool != raptplain ]] && cmd+=(-checksum "sha256:$big_sha256")
    ((tls)) && cmd=("SSL_CERT_FILE=$ca" "${cmd[@]}")
    ;;
  curl)
    cmd=(curl -sS -f -o "$target")
    ((tls)) && cmd+=(--cacert "$ca")
    [[ $scenario == limited ]] && cmd+=(--limit-rate "${LIMIT_MIB}M")
    cmd+=("$url")
    [[ $scenario == checksum ]] && cmd=(bash -c 'f=$1; shift; "$@" && sha256sum -- "$f"' - "$target" "${cmd[@]}")
    ;;
  wget2)
    cmd=(wget2 -q -O "$target")
    ((tls)) && cmd+=("--ca-certificate=$ca")
    cmd+=("$url")
    [[ $scenario == checksum ]] && cmd=(bash -c 'f=$1; shift; "$@" && sha256sum -- "$f"' - "$target" "${cmd[@]}")
    ;;
  aria2c)
    cmd=(aria2c -q -x2 -s2 -k1M --file-allocation=none)
    # Its own most, as many connections as it allows.
    [[ $scenario == wide || $scenario == capped ]] && cmd=(aria2c -q -x16 -s16 -k1M --file-allocation=none)
    ((tls)) && cmd+=("--ca-certificate=$ca")
    [[ $scenario == limited ]] && cmd+=("--max-overall-download-limit=${LIMIT_MIB}M")
    [[ $scenario == checksum ]] && cmd+=("--checksum=sha-256=$big_sha256")
    cmd+=(-d "$out" -o "$tool.bin" "$url")
    ;;
  axel)
    # axel has no option naming a CA; OpenSSL's SSL_CERT_FILE reaches it.
    cmd=(axel -q -n 2 -o "$dest" "$url")
    [[ $scenario == wide ]] && cmd=(axel -q -n 16 -o "$dest" "$url")
    ((tls)) && cmd=("SSL_CERT_FILE=$ca" "${cmd[@]}")
    ;;
  esac
  return 0
}

# pipe_command TOOL URL: sets cmd, the tool writing to standard output into
# "| wc -c", through bash with pipefail, so a failing client fails the run.
pipe_command() {
  local tool=$1 url=$2 client
  case $tool in
  rapt) client=("$rapt" -u "$url" -t 2 -o -) ;;
  base) client=("$base_rapt" -u "$url" -t 2 -o -) ;;
  curl) client=(curl -sS -f "$url") ;;
  wget2) client=(wget2 -q -O - "$url") ;;
  esac
  cmd=(bash -c 'set -o pipefail; "$@" | wc -c' - "${client[@]}")
}

quote_command() {
  local s=
  for w in "$@"; do s+="$(printf '%q' "$w") "; done
  echo "${s% }"
}

# ---------------------------------------------------------------- runs

declare -A commands link_commands protocols notes failures source_lines

# run_tool SCENARIO TOOL ROUND: one timed run; ROUND 0 is the warm-up, whose
# copy is compared with the served file and whose requests show the protocol.
run_tool() {
  local scenario=$1 tool=$2 round=$3 name size timeout=$TIMEOUT
  read -r name size < <(scenario_file "$scenario")
  [[ $scenario == stall || $scenario == nostall ]] && timeout=$STALL_TIMEOUT
  # A proxied run gets a proxy of its own, so that its first connection is
  # the proxy's first.
  link_args "$scenario"
  if ((${#link[@]})); then
    shaper_start "$scenario.$tool.$round" "${link[@]}"
    link_commands[$scenario]=$(quote_command "$python" bench/shaper.py "${link[@]}")
  fi
  # The second source's proxy logs as TAG.b.
  if ((${#link_b[@]})); then
    source_a_port=$shaper_port
    shaper_start "$scenario.$tool.$round.b" "${link_b[@]}"
    source_b_port=$shaper_port
    link_commands[$scenario]+=$'\n'$(quote_command "$python" bench/shaper.py "${link_b[@]}")
  fi
  tool_command "$scenario" "$tool" "$round"
  commands[$scenario.$tool]=$(quote_command "${cmd[@]}")
  rm -rf "${out:?}"/*
  local log=$work/logs/$scenario-$tool.log
  local result wall user sys rss code problem= sampling=()
  [[ $scenario == limited ]] && sampling=("--samples=$work/rates/$scenario.$tool.$round")
  result=$(cd "$work/run" && HOME=$work/home "$python" "$work/measure.py" "$timeout" "$log" \
    "${sampling[@]}" "${cmd[@]}") || exit 130
  shaper_stop
  read -r wall user sys rss code <<<"$result"
  if [[ -z ${code:-} ]]; then
    problem="could not be started"
  elif ((code == -9)); then
    problem="killed after ${timeout}s"
  elif ((code != 0)); then
    problem="exit status $code"
  elif pipes "$scenario" && [[ $tool != raptfile ]] && ! grep -qx "$size" "$log"; then
    problem="the pipe did not carry $size bytes"
  elif [[ $scenario == checksum && $tool != raptplain && $tool != aria2c ]] &&
    ! grep -qE "^$big_sha256 |-checksum sha256 matches" "$log"; then
    problem="no sha256 check that matched"
  elif [[ -n $dest ]] && ! pipes "$scenario" && [[ ! -f $dest || $(stat -c %s "$dest") != "$size" ]]; then
    problem="output size $(stat -c %s "$dest" 2>/dev/null || echo missing), expected $size"
  elif [[ $tool == raptfile && ( ! -f $dest || $(stat -c %s "$dest") != "$size" ) ]]; then
    problem="output size $(stat -c %s "$dest" 2>/dev/null || echo missing), expected $size"
  elif [[ $tool == rapt* || $tool == base ]] && ! grep -qF "],[$size]" "$log"; then
    problem="no summary line reporting $size bytes"
  elif [[ $scenario == mirrors-fail && ( $tool == rapt* || $tool == base ) ]] &&
    ! grep -qE "\] source [0-9]+ .* brought .*, then was dropped: " "$log"; then
    problem="no line saying a source was dropped"
  elif ((round == 0)) && [[ -n $dest && -f $dest ]] && ! cmp -s "$dest" "$www/$name"; then
    problem="the copy differs from the served file"
  fi
  if [[ -n $problem ]]; then
    echo "compare: $scenario/$(tool_name "$tool") run $round failed: $problem (log: $log)" >&2
    failures[$scenario.$tool]=$((${failures[$scenario.$tool]:-0} + 1))
    notes[$scenario.$tool]="${notes[$scenario.$tool]:-}run $round: $problem; "
    tail -n 5 "$log" >&2 || true
    return 0
  fi
  printf '%-9s %-7s %-6s wall %8.3fs  cpu %7.3fs  rss %6.1f MiB\n' "$scenario" "$(tool_name "$tool")" \
    "$([[ $round == 0 ]] && echo warm || echo "#$round")" "$wall" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}')" \
    "$(awk -v r="$rss" 'BEGIN{print r/1024}')" >&2
  if ((round > 0)); then
    echo "$wall $user $sys $rss $round" >>"$work/raw/$scenario.$tool"
  fi
  # What rapt said each source brought, from the warm-up, without the time
  # stamp and with A and B for the proxies' ports.
  if ((round == 0)) && two_sources "$scenario" && [[ $tool == rapt* || $tool == base ]]; then
    source_lines[$scenario.$tool]=$(grep -oE '\] source [0-9]+ .* brought .*' "$log" | cut -c3- |
      sed -e "s|http://127.0.0.1:$source_a_port/[^ ]*|A|; s|http://127.0.0.1:$source_b_port/[^ ]*|B|") || true
  fi
}

# run_scenario SCENARIO: the warm-up round, then the counted ones. In the
# stall scenario each tool's run is followed by the same download without the
# stall (nostall).
run_scenario() {
  local scenario=$1 r i tools variants=("$1") v
  [[ $scenario == stall ]] && variants+=(nostall)
  read -r -a tools < <(scenario_tools "$scenario")
  local n=${#tools[@]}
  for tool in "${tools[@]}"; do
    for v in "${variants[@]}"; do
      : >"$work/raw/$v.$tool"
      run_tool "$v" "$tool" 0
    done
  done
  for ((r = 1; r <= RUNS; r++)); do
    for ((i = 0; i < n; i++)); do
      for v in "${variants[@]}"; do
        run_tool "$v" "${tools[$(((i + r) % n))]}" "$r"
      done
    done
  done
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for s in "${scenarios[@]}"; do
  echo "compare: scenario $s" >&2
  run_scenario "$s"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# nginx logs a request when it ends; a request whose client went away may end
# a little after the run. Stopping the servers ends every request.
stop_servers

# ---------------------------------------------------------------- access log

# Per run (the query's tag, "scenario.tool.round"): "tag body-bytes".
awk '$5 ~ /^run=/ { bytes[substr($5, 5)] += $3 }
  END { for (t in bytes) print t, bytes[t] }' "$access_log" >"$work/runs.txt"

declare -A served conns delivered refusals not_found
while read -r tag bytes; do
  served[$tag]=$bytes
done <"$work/runs.txt"
# Per run: the connections nginx saw (its serial numbers) and its 503
# answers; a run the proxy saw takes its connections from the proxy below.
awk '$5 ~ /^run=/ { t = substr($5, 5); tags[t] = 1; if (!seen[t " " $4]++) n[t]++; if ($2 == 503) busy[t]++ }
  END { for (t in tags) print t, n[t] + 0, busy[t] + 0 }' "$access_log" >"$work/conns.txt"
while read -r tag n busy; do
  conns[$tag]=$n refusals[$tag]=$busy
done <"$work/conns.txt"

# Per proxied run, from the proxy's log of connections (named after the run's
# tag): the bytes delivered to the client, and the connections the tool
# opened, as slow+fast in the uneven scenario (the first connection is the
# slow one), with the number the stall held in the stall scenario, else as a
# count. A mirrors run has two logs, TAG.log for source A and TAG.b.log for
# source B: its bytes are their sum, its connections A+B, its 404 answers
# those the proxies gave.
declare -A conns_b
for f in "$work"/links/*.log; do
  [[ -e $f ]] || continue
  tag=$(basename "$f" .log) side=a
  if [[ $tag == *.b ]]; then tag=${tag%.b} side=b; fi
  bytes=$(awk '$1 !~ /^#/ { n += $5 } END { printf "%d", n }' "$f")
  delivered[$tag]=$((${delivered[$tag]:-0} + bytes))
  not_found[$tag]=$((${not_found[$tag]:-0} + $(awk '$1 !~ /^#/ { n += $10 } END { printf "%d", n }' "$f")))
  n=$(awk -v scenario="${tag%%.*}" '
    $1 !~ /^#/ { opened++; if ($1 == 1) slow++; if ($7 == 1) held++ }
    END {
      if (scenario == "uneven") printf "%d+%d", slow, opened - slow
      else if (scenario == "stall") printf "%d (%d held)", opened, held
      else printf "%d", opened
    }' "$f")
  if [[ $side == b ]]; then conns_b[$tag]=$n; else conns[$tag]=$n; fi
done
for tag in "${!conns_b[@]}"; do
  conns[$tag]="${conns[$tag]:-0}+${conns_b[$tag]}"
done

# The warm-up's requests as "protocol status body-bytes"; many as counts.
for s in "${scenarios[@]}"; do
  for t in $(scenario_tools "$s"); do
    protocols[$s.$t]=$(awk -v tag="run=$s.$t.0" '$5 == tag' "$access_log" | awk '
      { line[NR] = $1 " " $2 " " $3; count[$1 " " $2]++ }
      END {
        if (NR <= 4) for (i = 1; i <= NR; i++) printf "%s%s", (i > 1 ? "; " : ""), line[i]
        else for (k in count) { printf "%s%s x%d", sep, k, count[k]; sep = "; " }
      }')
  done
done

# ---------------------------------------------------------------- report

# peak_rate SAMPLES: the largest rate over any one second, in MiB/s, from the
# "seconds bytes" samples of a run (each window from one sample to the first
# at least a second later).
peak_rate() {
  awk '{ t[NR] = $1; r[NR] = $2 }
    END {
      j = 1; best = 0
      for (i = 1; i <= NR; i++) {
        while (j <= NR && t[j] < t[i] + 1) j++
        if (j > NR) break
        v = (r[j] - r[i]) / (t[j] - t[i])
        if (v > best) best = v
      }
      printf "%.6f\n", best / 1048576
    }' "$1"
}

# median, minimum, maximum SCENARIO TOOL FIELD: over the counted runs that
# succeeded (FIELD: wall, cpu, cpugib (CPU seconds per GiB of the file), rss
# in MiB, served (body bytes served over the file's size), delivered (bytes
# the proxy delivered to the client over the file's size), rate (the file's
# MiB over the wall time), peak (the largest one-second rate in MiB/s, where
# the run was sampled)); empty when none.
column_of() {
  local file=$work/raw/$1.$2 name size round
  [[ -s $file ]] || return 0
  read -r name size < <(scenario_file "$1")
  case $3 in
  wall) awk '{print $1}' "$file" ;;
  cpu) awk '{printf "%.6f\n", $2 + $3}' "$file" ;;
  cpugib) awk -v b="$size" '{printf "%.6f\n", ($2 + $3) * 1073741824 / b}' "$file" ;;
  rss) awk '{printf "%.6f\n", $4 / 1024}' "$file" ;;
  rate) awk -v b="$size" '{printf "%.6f\n", b / 1048576 / $1}' "$file" ;;
  peak)
    while read -r _ _ _ _ round; do
      [[ -s $work/rates/$1.$2.$round ]] && peak_rate "$work/rates/$1.$2.$round"
    done <"$file"
    ;;
  served)
    while read -r _ _ _ _ round; do
      awk -v b="${served[$1.$2.$round]:-0}" -v s="$size" 'BEGIN{printf "%.6f\n", b / s}'
    done <"$file"
    ;;
  delivered)
    while read -r _ _ _ _ round; do
      awk -v b="${delivered[$1.$2.$round]:-0}" -v s="$size" 'BEGIN{printf "%.6f\n", b / s}'
    done <"$file"
    ;;
  refused) while read -r _ _ _ _ round; do echo "${refusals[$1.$2.$round]:-0}"; done <"$file" ;;
  notfound) while read -r _ _ _ _ round; do echo "${not_found[$1.$2.$round]:-0}"; done <"$file" ;;
  conns) while read -r _ _ _ _ round; do echo "${conns[$1.$2.$round]:-0}"; done <"$file" ;;
  esac
}
# median_of: the median of the numbers on standard input, one a line.
median_of() {
  sort -g | awk '{v[NR]=$1} END{if (NR==0) exit;
    if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}
median() { column_of "$@" | median_of; }
minimum() { column_of "$@" | sort -g | head -1; }
maximum() { column_of "$@" | sort -g | tail -1; }
# leanest SCENARIO TOOLS...: the tool with the lowest median CPU time.
leanest() {
  local scenario=$1 best='' best_cpu='' t c
  shift
  for t in "$@"; do
    c=$(median "$scenario" "$t" cpu)
    [[ -z $c ]] && continue
    if [[ -z $best_cpu ]] || le "$c" "$best_cpu"; then best=$t best_cpu=$c; fi
  done
  echo "$best"
}
# connections_of SCENARIO TOOL: the connection counts (as the proxy's log
# gave them) of the counted runs that succeeded, each distinct one with its
# number of runs.
connections_of() {
  local file=$work/raw/$1.$2 round
  [[ -s $file ]] || { echo "—"; return 0; }
  while read -r _ _ _ _ round; do echo "${conns[$1.$2.$round]:-?}"; done <"$file" |
    sort | uniq -c | awk '{n = $1; sub(/^ *[0-9]+ /, ""); printf "%s%s ×%d", sep, $0, n; sep = ", "}'
}
range_of() {
  local lo hi
  lo=$(minimum "$1" "$2" wall) hi=$(maximum "$1" "$2" wall)
  if [[ -n $lo ]]; then printf '%.3f–%.3f' "$lo" "$hi"; else echo "—"; fi
}
runs_ok() { if [[ -f $work/raw/$1.$2 ]]; then wc -l <"$work/raw/$1.$2"; else echo 0; fi; }

fmt() { [[ -n $2 ]] && awk -v v="$2" "BEGIN{printf \"$1\", v}" || echo "—"; }
ratio() { [[ -n $1 && -n $2 ]] && awk -v a="$1" -v b="$2" 'BEGIN{if (b>0) printf "%.2f", a/b; else print "—"}' || echo "—"; }
# le A B: A <= B (both numbers).
le() { awk -v a="$1" -v b="$2" 'BEGIN{exit !(a <= b)}'; }

# fastest SCENARIO TOOLS...: the tool with the lowest median wall time.
fastest() {
  local scenario=$1 best='' best_wall='' t w
  shift
  for t in "$@"; do
    w=$(median "$scenario" "$t" wall)
    [[ -z $w ]] && continue
    if [[ -z $best_wall ]] || le "$w" "$best_wall"; then best=$t best_wall=$w; fi
  done
  echo "$best"
}

version_of() {
  case $1 in
  rapt)
    local banner
    banner=$(grep -ho 'ver:[^]]*' "$work"/logs/*-rapt.log 2>/dev/null | head -1 | cut -d: -f2) || true
    echo "rapt ${banner:-?} (commit $(git rev-parse --short HEAD 2>/dev/null || echo ?)$(
      [[ -n $(git status --porcelain -- cmd util cmake CMakeLists.txt 2>/dev/null) ]] &&
        echo ", sources modified"))"
    ;;
  curl) curl --version | head -1 ;;
  wget2) wget2 --version | head -1 ;;
  aria2c) aria2c --version | head -1 ;;
  axel) axel --version | head -1 ;;
  nginx) nginx -v 2>&1 ;;
  openssl) openssl version ;;
  esac
}

goal_rows=()
goal() { goal_rows+=("| $1 | $2 | $3 | $4 |"); }
verdict() { if le "$1" "$2"; then echo met; else echo "**missed**"; fi; }

scenario_title() {
  case $1 in
  null) echo "null: $BIG_MB MiB into the null device, plain HTTP" ;;
  tmpfs) echo "tmpfs: $BIG_MB MiB into a file on /dev/shm, plain HTTP" ;;
  https) echo "https: $BIG_MB MiB into a file on /dev/shm, HTTPS (HTTP/2 offered)" ;;
  throttled) echo "throttled: $THROTTLED_MB MiB into a file on /dev/shm, nginx limit_rate ${RATE_MIB}m per connection" ;;
  uneven) echo "uneven: $UNEVEN_MB MiB into a file on /dev/shm, plain HTTP, the first connection at ${SLOW_MIB} MiB/s, later ones at ${FAST_MIB} MiB/s, 1 ms each way" ;;
  rtt) echo "rtt: $RTT_MB MiB into a file on /dev/shm, HTTPS (HTTP/2 offered), every connection ${RTT_RATE_MIB} MiB/s with a ${RTT_MS} ms round trip" ;;
  rttsmall) echo "rttsmall: $RTT_SMALL_MB MiB into a file on /dev/shm, HTTPS (HTTP/2 offered), every connection ${RTT_RATE_MIB} MiB/s with a ${RTT_MS} ms round trip" ;;
  stall) echo "stall: $STALL_MB MiB into a file on /dev/shm, plain HTTP, every connection ${STALL_RATE_MIB} MiB/s, 1 ms each way, the first ranged answer held after $STALL_AFTER bytes" ;;
  limited) echo "limited: $LIMITED_MB MiB into a file on /dev/shm, plain HTTP, every tool capped at ${LIMIT_MIB} MiB/s by its own option" ;;
  small) echo "small: $SMALL_BYTES bytes into a file on /dev/shm, plain HTTP" ;;
  pipe) echo "pipe: $BIG_MB MiB into a pipe to wc -c, plain HTTP" ;;
  pipe-uneven) echo "pipe-uneven: $UNEVEN_MB MiB into a pipe to wc -c, the uneven scenario's links (the first connection at ${SLOW_MIB} MiB/s, later ones at ${FAST_MIB} MiB/s)" ;;
  checksum) echo "checksum: $BIG_MB MiB into a file on /dev/shm with its sha256 checked, plain HTTP" ;;
  wide) echo "wide: $WIDE_MB MiB into a file on /dev/shm, plain HTTP, every connection ${WIDE_RATE_MIB} MiB/s with a ${WIDE_MS} ms round trip, ${WIDE_TOTAL_MIB} MiB/s in all" ;;
  narrow) echo "narrow: $BIG_MB MiB into the null device, plain HTTP, where more connections bring nothing" ;;
  capped) echo "capped: $CAPPED_MB MiB into a file on /dev/shm, plain HTTP, every connection ${WIDE_RATE_MIB} MiB/s with a ${WIDE_MS} ms round trip, the server answering 503 past $CAPPED_AT requests at once" ;;
  mirrors) echo "mirrors: $MIRRORS_MB MiB into a file on /dev/shm from two sources, plain HTTP, every connection to A at ${MIRRORS_A_MIB} MiB/s, to B at ${MIRRORS_B_MIB} MiB/s, 1 ms each way" ;;
  mirrors-fail) echo "mirrors-fail: as mirrors, source B closing its connections and answering 404 after $MIRRORS_FAIL_AFTER body bytes" ;;
  esac
}

# What "openssl speed -evp sha256" says hashing the big file costs on this
# machine, in seconds: its rate for 16 KiB blocks, the largest it measures
# by default. Empty when it cannot be told.
sha256_cost=
if wants checksum; then
  sha256_rate=$(openssl speed -evp sha256 -seconds 2 2>/dev/null |
    awk '$1 == "sha256" || $1 == "SHA256" { v = $NF; sub(/k$/, "", v); print v * 1000 }' | tail -1) || true
  if [[ -n ${sha256_rate:-} ]]; then
    sha256_cost=$(awk -v b="$big_bytes" -v r="$sha256_rate" 'BEGIN{printf "%.6f", b / r}')
  fi
fi

# What hashing the finished file costs a reader of the page cache: the median
# CPU time (user+sys) of "openssl dgst -sha256" over the big file, RUNS runs.
# Empty when it cannot be told.
dgst_cpu=
if wants checksum; then
  dgst_runs=()
  for ((i = 0; i < RUNS; i++)); do
    result=$("$python" "$work/measure.py" 120 "$work/logs/openssl-dgst.log" \
      openssl dgst -sha256 "$www/big.bin") || exit 130
    read -r _ user sys _ code <<<"$result"
    [[ ${code:-} == 0 ]] && dgst_runs+=("$(awk -v u="$user" -v s="$sys" 'BEGIN{print u + s}')")
  done
  if ((${#dgst_runs[@]})); then
    dgst_cpu=$(printf '%s\n' "${dgst_runs[@]}" | median_of)
  fi
fi

write_report() {
  local s t tools m
  echo "# Benchmark results"
  echo
  echo "Written by \`bench/compare.sh\` on $started (load average before: $load_before, after: $load_after)."
  echo "Scenarios: ${scenarios[*]}; $RUNS counted rounds each after one warm-up round."
  echo
  echo "## Machine"
  echo
  echo "- CPU: $(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo), $(nproc) cores available"
  echo "- Memory: $(awk '/^MemTotal/{printf "%.1f GiB", $2/1048576}' /proc/meminfo)"
  echo "- Kernel: $(uname -sr); Debian $(cat /etc/debian_version 2>/dev/null || echo ?)"
  echo "- /dev/shm: tmpfs, $(df -h --output=size /dev/shm | tail -1 | tr -d ' ')"
  for t in rapt curl wget2 aria2c axel nginx openssl; do
    echo "- $(version_of "$t")"
  done
  [[ -n $base_rev ]] && echo "- baseline: rapt built from commit $base_rev, shown as rapt@$base_rev"
  echo
  echo "## Method"
  echo
  echo "- nginx (2 worker processes, sendfile, access log on) serves random bytes from /dev/shm on"
  echo "  127.0.0.1: plain HTTP, and HTTPS (TLS 1.2 and 1.3, HTTP/2) under a certificate from a CA the script makes;"
  echo "  the throttled scenario uses a second nginx with \`limit_rate ${RATE_MIB}m\`. Server and clients"
  echo "  share the machine's $(nproc) cores."
  if wants_links; then
    echo "- The uneven, rtt, rttsmall, stall, wide and mirrors scenarios reach a third nginx, unthrottled, and"
    echo "  capped a fourth, which answers 503 past $CAPPED_AT requests of a client at once, through"
    echo "  \`bench/shaper.py\`, a proxy started afresh for each run (its command is shown with each"
    echo "  scenario; the script adds \`--port-file\` and \`--connections-log\`). It gives every"
    echo "  connection, in order of arrival, a rate from server to client, paced in 5 ms slices, and a"
    echo "  one-way delay that every byte waits in both directions; it holds a client's first bytes"
    echo "  one round trip more, for the TCP handshake that loopback skips. It does not model slow"
    echo "  start: a connection has its full rate from its first byte. The proxy runs on the same"
    echo "  cores. That nginx's send buffer is fixed at 64 KiB (\`listen ... sndbuf=64k\`), as is the"
    echo "  proxy's receive buffer, so little sits between them."
  fi
  if wants rtt || wants rttsmall; then
    echo "- nginx as configured here negotiates $tls_version, so a new HTTPS connection's first"
    echo "  answer byte comes $rtt_trips round trips after connect(): TCP 1, $tls_version $tls_trips, request 1."
  fi
  echo "- Each scenario runs every tool once as a warm-up; the warm-up copy is compared byte for byte"
  echo "  with the served file. Then $RUNS rounds run every tool once each, the order rotating by one"
  echo "  tool per round. Every run's exit status and output size are checked (and rapt's summary"
  echo "  line for the byte count); the output file is deleted before every run."
  echo "- Each run is timed from spawn to reap (posix_spawn and wait4): wall time, user+system CPU"
  echo "  time and peak resident memory (ru_maxrss) of the client. Tables show medians over the"
  echo "  counted runs; ratios are rapt's median over the peer's."
  echo "- MiB = 2^20 bytes throughout; nginx's \`limit_rate ${RATE_MIB}m\` is ${RATE_MIB} MiB/s per connection."
  echo "- Every client trusts the script's CA: curl \`--cacert\`, wget2 and aria2c"
  echo "  \`--ca-certificate\`, rapt and axel through \`SSL_CERT_FILE\` (axel has no CA option). axel"
  echo "  checks the host name against DNS names only, so the certificate carries 127.0.0.1 as both"
  echo "  an IP and a DNS name; no client runs with verification off."
  echo "- Runs happen in an empty directory with HOME pointing at an empty directory, so no"
  echo "  configuration file of any tool applies."
  echo "- Every URL carries the query \`run=<scenario>.<tool>.<round>\`, which nginx ignores when"
  echo "  serving a file and writes to its access log: \"served ÷ size\" is the sum of"
  echo "  \`\$body_bytes_sent\` over a run's requests divided by the file's size (the largest over"
  echo "  the counted runs)."
  if wants_links; then
    echo "  Through the proxy nginx counts what it handed to the proxy: when a client closes a"
    echo "  connection early, that exceeds what reached the client by what the proxy and the two"
    echo "  socket buffers held: about rate × (delay + 10 ms) and a few hundred KiB. \"delivered ÷"
    echo "  size\" is the bytes the proxy delivered to the client over the file's size (heads and TLS"
    echo "  records included), from its log, which also gives each run's connections: all the tool"
    echo "  opened, in uneven as slow (the run's first connection) + fast (the others), in stall with"
    echo "  how many the stall held."
  fi
  echo "  \"CPU/GiB\" is user+system CPU seconds per GiB of the file (not shown for the small file,"
  echo "  where start-up is all of it)."
  for s in "${scenarios[@]}"; do
    read -r -a tools < <(scenario_tools "$s")
    echo
    echo "## $(scenario_title "$s")"
    echo
    echo "Commands (ports are picked at random per invocation):"
    echo
    echo '```sh'
    for t in "${tools[@]}"; do echo "${commands[$s.$t]}"; done
    echo '```'
    echo
    if [[ -n ${link_commands[$s]:-} ]]; then
      if two_sources "$s"; then
        echo "The links, a proxy per source and run, A's first, then B's:"
      else
        echo "The link, one proxy per run$([[ $s == stall ]] && echo "; the runs without the stall drop \`--stall-after\`"):"
      fi
      echo
      echo '```sh'
      echo "${link_commands[$s]}"
      echo '```'
      echo
    fi
    local extra_head="" extra_rule="" limit=""
    if [[ $s == throttled ]]; then extra_head=" rate (MiB/s) |" extra_rule="---:|"; fi
    if [[ $s == limited ]]; then
      extra_head=" mean rate (MiB/s) | largest 1 s rate (MiB/s, max) |" extra_rule="---:|---:|"
      echo "Each tool's own cap: \`-limit-rate ${LIMIT_MIB}M\`, \`--limit-rate ${LIMIT_MIB}M\`,"
      echo "\`--max-overall-download-limit=${LIMIT_MIB}M\` (all three read M as MiB). The mean rate is"
      echo "the file's size over the median wall time; the largest 1 s rate is the most the client wrote"
      echo "in any second (its /proc/<pid>/io wchar, sampled every 50 ms: the file's bytes as they reach"
      echo "it, after the client's own buffering, and a few log lines), the largest over the counted runs."
      echo
    fi
    if [[ $s == uneven ]]; then
      extra_head=" wall ÷ limit | connections slow+fast (runs) |" extra_rule="---:|---|"
      echo "The limit: $UNEVEN_MB MiB ÷ ($SLOW_MIB + $FAST_MIB) MiB/s = $(fmt %.3f "$unv_limit") s, the"
      echo "file's size over the sum of the two connections' rates."
      echo
    fi
    if [[ $s == rtt || $s == rttsmall ]]; then
      local mb=$RTT_MB
      [[ $s == rttsmall ]] && mb=$RTT_SMALL_MB
      limit=$(rtt_limit "$mb" 2)
      extra_head=" wall ÷ limit | connections (runs) |" extra_rule="---:|---|"
      echo "The limit: $mb MiB ÷ (2 × $RTT_RATE_MIB MiB/s) + $rtt_trips × $RTT_MS ms = $(fmt %.3f "$limit") s, the"
      echo "file's size over the summed rates of the two connections a 2-connection client uses, plus"
      echo "the round trips before a new HTTPS connection's first byte (TCP 1, $tls_version $tls_trips, request 1)."
      echo "One connection alone (curl, wget2) is bound by $(fmt %.3f "$(rtt_limit "$mb" 1)") s."
      echo
    fi
    if [[ $s == wide ]]; then
      extra_head=" wall ÷ limit | connections (runs) |" extra_rule="---:|---|"
      echo "The limit: $WIDE_MB MiB ÷ $WIDE_TOTAL_MIB MiB/s = $(fmt %.3f "$wide_limit") s, the file's size over the rate"
      echo "all connections share. rapt grows up to \`-max-connections $MAX_CONNECTIONS\`, on all cores and under"
      echo "\`taskset -c 0,1\`; aria2c and axel run with 16 connections, the most aria2c allows."
      echo
    fi
    if [[ $s == capped ]]; then
      extra_head=" wall ÷ limit | connections (runs) | 503 answers (max) |" extra_rule="---:|---|---:|"
      echo "The limit: $CAPPED_MB MiB ÷ ($CAPPED_AT × $WIDE_RATE_MIB MiB/s) = $(fmt %.3f "$capped_limit") s, the file's size over what the"
      echo "$CAPPED_AT connections the server serves at once bring together; the server answers 503 to a"
      echo "request past them (nginx \`limit_conn\`, \`limit_conn_status 503\`). The 503 answers are"
      echo "counted from nginx's access log."
      echo
    fi
    if [[ $s == mirrors ]]; then
      extra_head=" wall ÷ limit | connections A+B (runs) |" extra_rule="---:|---|"
      echo "Two proxies in front of the same nginx: A, every connection $MIRRORS_A_MIB MiB/s, and B, every connection"
      echo "$MIRRORS_B_MIB MiB/s, 1 ms each way. The limit: $MIRRORS_MB MiB ÷ (4 × $MIRRORS_B_MIB MiB/s) = $(fmt %.3f "$mirrors_limit") s, the file over"
      echo "the 4 connections of \`-t 4\` all on B. The rapt/tool column's row for rapt -u A -mirror B reads"
      echo "rapt/aria2c and rapt/(rapt on B alone); the goals below give the other order's. Connections as the"
      echo "two proxies counted them (rapt's check of a mirror is a connection of its own, and goes on as a fifth)."
      echo
    fi
    if [[ $s == mirrors-fail ]]; then
      extra_head=" wall ÷ limit | connections A+B (runs) | 404 answers (max) |" extra_rule="---:|---|---:|"
      echo "The mirrors scenario's links, where B, once $MIRRORS_FAIL_AFTER body bytes have gone out through it in all"
      echo "(\`--not-found-after\`), closes every open connection and answers every later request 404 with an"
      echo "empty body. The limit: those bytes at $MIRRORS_B_MIB MiB/s and the rest at $MIRRORS_A_MIB MiB/s per connection, over any split of"
      echo "4 connections: $(fmt %.3f "$mirrors_fail_limit") s (rapt's check of a mirror is a connection of its own, which goes on as a"
      echo "fifth, so rapt may come in a little under it). Every rapt run counts as failed unless its copy is whole"
      echo "and its log says a source was dropped."
      echo
    fi
    if [[ $s == narrow ]]; then
      extra_head=" connections (runs) |" extra_rule="---|"
      echo "Loopback, where one connection brings what the link carries: rapt grows up to"
      echo "\`-max-connections $MAX_CONNECTIONS\` only while that pays. Connections as nginx counted them."
      echo
    fi
    if [[ $s == stall ]]; then
      limit=$(median nostall rapt wall)
      extra_head=" wall without the stall (s) | wall ÷ that | connections (held) (runs) |" extra_rule="---:|---:|---|"
      echo "The limit: rapt's median wall time for the same download through the same links without the"
      echo "stall, $(fmt %.3f "$limit") s; each stalled run is followed by its tool's run without the stall."
      echo "The stall holds the first connection whose first request carries a Range header once"
      echo "$STALL_AFTER bytes have gone through it; a tool that asks for no range (curl, wget2 here) or whose"
      echo "first ranged connection closes before that is not held. Runs of this scenario are killed"
      echo "after ${STALL_TIMEOUT} s (STALL_TIMEOUT), not ${TIMEOUT} s."
      echo
    fi
    # Beside nginx's count, what the proxy delivered: heads and TLS records
    # included, but not what sat in the proxy and the socket buffers when a
    # connection closed.
    local proxied=0
    if [[ -n ${link_commands[$s]:-} ]]; then
      proxied=1 extra_head=" delivered ÷ size (max) |$extra_head" extra_rule="---:|$extra_rule"
    fi
    echo "| tool | runs ok | wall (s) | wall min–max (s) | CPU user+sys (s) | CPU/GiB (s) | peak RSS (MiB) | served ÷ size (max) |$extra_head rapt/tool wall | rapt/tool CPU | rapt/tool RSS | warm-up requests: protocol status body bytes |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|$extra_rule---:|---:|---:|---|"
    local rw rc rr
    rw=$(median "$s" rapt wall) rc=$(median "$s" rapt cpu) rr=$(median "$s" rapt rss)
    for t in "${tools[@]}"; do
      local w c m g v extra=""
      w=$(median "$s" "$t" wall) c=$(median "$s" "$t" cpu) m=$(median "$s" "$t" rss)
      v=$(maximum "$s" "$t" served) g=
      # Start-up would swamp the figure for a file under 1 MiB.
      [[ $s != small ]] && g=$(median "$s" "$t" cpugib)
      if [[ $s == throttled ]]; then
        extra=" $([[ -n $w ]] && awk -v b="$thr_bytes" -v w="$w" 'BEGIN{printf "%.1f", b/1048576/w}' || echo —) |"
      fi
      if [[ $s == limited ]]; then
        extra=" $(fmt %.2f "$(median "$s" "$t" rate)") | $(fmt %.2f "$(maximum "$s" "$t" peak)") |"
      fi
      if [[ $s == uneven ]]; then
        extra=" $(ratio "$w" "$unv_limit") | $(connections_of "$s" "$t") |"
      fi
      if [[ $s == rtt || $s == rttsmall ]]; then
        extra=" $(ratio "$w" "$limit") | $(connections_of "$s" "$t") |"
      fi
      if [[ $s == wide ]]; then
        extra=" $(ratio "$w" "$wide_limit") | $(connections_of "$s" "$t") |"
      fi
      if [[ $s == capped ]]; then
        extra=" $(ratio "$w" "$capped_limit") | $(connections_of "$s" "$t") | $(maximum "$s" "$t" refused) |"
      fi
      if [[ $s == narrow ]]; then
        extra=" $(connections_of "$s" "$t") |"
      fi
      if [[ $s == mirrors ]]; then
        extra=" $(ratio "$w" "$mirrors_limit") | $(connections_of "$s" "$t") |"
      fi
      if [[ $s == mirrors-fail ]]; then
        local nf
        nf=$(maximum "$s" "$t" notfound)
        extra=" $(ratio "$w" "$mirrors_fail_limit") | $(connections_of "$s" "$t") | ${nf:-—} |"
      fi
      if [[ $s == stall ]]; then
        local n
        n=$(median nostall "$t" wall)
        extra=" $(fmt %.3f "$n") | $(ratio "$w" "$n") | $(connections_of "$s" "$t") |"
      fi
      ((proxied)) && extra=" $(fmt %.3f "$(maximum "$s" "$t" delivered)") |$extra"
      local rwt="—" rct="—" rrt="—"
      if [[ $t != rapt ]]; then rwt=$(ratio "$rw" "$w") rct=$(ratio "$rc" "$c") rrt=$(ratio "$rr" "$m"); fi
      echo "| $(tool_name "$t" "$s") | $(runs_ok "$s" "$t")/$RUNS | $(fmt %.3f "$w") | $(range_of "$s" "$t") | $(fmt %.3f "$c") | $(fmt %.3f "$g") | $(fmt %.1f "$m") | $(fmt %.3f "$v") |$extra $rwt | $rct | $rrt | ${protocols[$s.$t]:-—} |"
    done
    if [[ $s == https ]]; then
      echo
      echo "The last column shows the protocol each client spoke; rapt, aria2c and axel speak HTTP/1.1."
    fi
    if two_sources "$s"; then
      echo
      echo "What rapt said each source brought, in the warm-up:"
      echo
      for t in "${tools[@]}"; do
        [[ -n ${source_lines[$s.$t]:-} ]] || continue
        echo "- $(tool_name "$t" "$s"):"
        while IFS= read -r line; do echo "  - \`$line\`"; done <<<"${source_lines[$s.$t]}"
      done
    fi
    local any=0
    for t in "${tools[@]}"; do
      if [[ -n ${notes[$s.$t]:-} ]]; then
        ((any)) || echo
        any=1
        echo "- $(tool_name "$t" "$s") failed ${failures[$s.$t]} run(s), the warm-up counting as run 0: ${notes[$s.$t]%; }"
      fi
      if [[ $s == stall && -n ${notes[nostall.$t]:-} ]]; then
        ((any)) || echo
        any=1
        echo "- $(tool_name "$t") failed ${failures[nostall.$t]} run(s) without the stall: ${notes[nostall.$t]%; }"
      fi
    done
  done

  # Goals, on medians.
  local rw rc rr f fw fc
  if wants null; then
    rw=$(median null rapt wall) rc=$(median null rapt cpu) rr=$(median null rapt rss)
    f=$(fastest null curl wget2)
    if [[ -n $rw && -n $f ]]; then
      fw=$(median null "$f" wall) fc=$(median null "$f" cpu)
      goal "null: wall ≤ 1.0x the faster of curl and wget2 ($f)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$fw")"
      goal "null: CPU ≤ 1.2x that of $f" "$(fmt %.3f "$rc") s vs $(fmt %.3f "$fc") s" "$(ratio "$rc" "$fc")x" "$(verdict "$rc" "$(awk -v c="$fc" 'BEGIN{print 1.2*c}')")"
    fi
    m=$(median null curl rss)
    if [[ -n $rr && -n $m ]]; then
      goal "null: peak memory ≤ curl's" "$(fmt %.1f "$rr") MiB vs $(fmt %.1f "$m") MiB" "$(ratio "$rr" "$m")x" "$(verdict "$rr" "$m")"
    fi
  fi
  for s in null tmpfs; do
    wants "$s" || continue
    read -r -a tools < <(scenario_tools "$s")
    local peers=()
    for t in "${tools[@]}"; do [[ $t == rapt || $t == base ]] || peers+=("$t"); done
    f=$(leanest "$s" "${peers[@]}")
    rc=$(median "$s" rapt cpugib)
    if [[ -n $rc && -n $f ]]; then
      fc=$(median "$s" "$f" cpugib)
      goal "$s: CPU per GiB ≤ 1.1x the leanest peer's ($f)" "$(fmt %.3f "$rc") s vs $(fmt %.3f "$fc") s" "$(ratio "$rc" "$fc")x" "$(verdict "$rc" "$(awk -v c="$fc" 'BEGIN{print 1.1*c}')")"
    fi
  done
  for s in tmpfs https; do
    wants "$s" || continue
    rw=$(median "$s" rapt wall)
    f=$(fastest "$s" curl wget2 aria2c axel)
    if [[ -n $rw && -n $f ]]; then
      fw=$(median "$s" "$f" wall)
      goal "$s: wall ≤ 0.9x the fastest peer ($f)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.9*c}')")"
    fi
  done
  if wants https; then
    rr=$(median https rapt rss) m=$(median https curl rss)
    if [[ -n $rr && -n $m ]]; then
      goal "https: peak memory ≤ curl's" "$(fmt %.1f "$rr") MiB vs $(fmt %.1f "$m") MiB" "$(ratio "$rr" "$m")x" "$(verdict "$rr" "$m")"
    fi
  fi
  if wants throttled; then
    rw=$(median throttled rapt wall)
    if [[ -n $rw ]]; then
      local rate target
      rate=$(awk -v b="$thr_bytes" -v w="$rw" 'BEGIN{printf "%.2f", b/1048576/w}')
      target=$((2 * RATE_MIB))
      goal "throttled: rate ≥ 95% of 2 x $RATE_MIB MiB/s" "$rate MiB/s of $target MiB/s" "$(awk -v r="$rate" -v t="$target" 'BEGIN{printf "%.1f%%", 100*r/t}')" "$(verdict "$(awk -v t="$target" 'BEGIN{print 0.95*t}')" "$rate")"
    fi
  fi
  if wants uneven; then
    rw=$(median uneven rapt wall)
    fw=$(median uneven aria2c wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "uneven: wall ≤ 0.95x aria2c's" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.95*c}')")"
    fi
    fw=$(median uneven axel wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "uneven: wall against axel's (no goal)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "—"
    fi
    if [[ -n $rw ]]; then
      goal "uneven: wall within 10% of the limit" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$unv_limit") s" "$(ratio "$rw" "$unv_limit")x" "$(verdict "$rw" "$(awk -v c="$unv_limit" 'BEGIN{print 1.1*c}')")"
    fi
  fi
  for s in rtt rttsmall; do
    wants "$s" || continue
    local limit mb=$RTT_MB
    [[ $s == rttsmall ]] && mb=$RTT_SMALL_MB
    limit=$(rtt_limit "$mb" 2)
    rw=$(median "$s" rapt wall)
    f=$(fastest "$s" curl wget2 aria2c axel)
    if [[ -n $rw && -n $f ]]; then
      fw=$(median "$s" "$f" wall)
      goal "$s: wall ≤ 0.9x the fastest peer ($f)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.9*c}')")"
    fi
    if [[ -n $rw && $s == rtt ]]; then
      goal "rtt: wall within 15% of the limit" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$limit") s" "$(ratio "$rw" "$limit")x" "$(verdict "$rw" "$(awk -v c="$limit" 'BEGIN{print 1.15*c}')")"
    elif [[ -n $rw ]]; then
      goal "$s: wall against the limit (no goal)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$limit") s" "$(ratio "$rw" "$limit")x" "—"
    fi
  done
  if wants limited; then
    local mean peak
    mean=$(median limited rapt rate) peak=$(maximum limited rapt peak)
    if [[ -n $mean ]]; then
      goal "limited: mean rate within ±5% of $LIMIT_MIB MiB/s" "$(fmt %.2f "$mean") MiB/s" "$(ratio "$mean" "$LIMIT_MIB")x" "$(
        awk -v m="$mean" -v l="$LIMIT_MIB" 'BEGIN{d = m / l - 1; if (d < 0) d = -d; print (d <= 0.05 ? "met" : "**missed**")}')"
    fi
    if [[ -n $peak ]]; then
      goal "limited: largest one-second rate ≤ 1.1x $LIMIT_MIB MiB/s (rapt's largest run)" "$(fmt %.2f "$peak") MiB/s" "$(ratio "$peak" "$LIMIT_MIB")x" "$(verdict "$peak" "$(awk -v l="$LIMIT_MIB" 'BEGIN{print 1.1*l}')")"
    fi
    for t in curl aria2c; do
      mean=$(median limited "$t" rate) peak=$(maximum limited "$t" peak)
      if [[ -n $mean ]]; then
        goal "limited: $t's mean and largest one-second rate (no goal)" "$(fmt %.2f "$mean") MiB/s, $(fmt %.2f "$peak") MiB/s" "$(ratio "$mean" "$LIMIT_MIB")x" "—"
      fi
    done
  fi
  if wants pipe; then
    rw=$(median pipe rapt wall) rr=$(median pipe rapt rss)
    f=$(fastest pipe curl wget2)
    if [[ -n $rw && -n $f ]]; then
      fw=$(median pipe "$f" wall)
      goal "pipe: wall ≤ 0.9x the faster of curl and wget2 ($f)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.9*c}')")"
    fi
    # -t 2: a window of 2 x 8 MiB.
    if [[ -n $rr ]]; then
      goal "pipe: peak memory ≤ the window (16 MiB) + 16 MiB" "$(fmt %.1f "$rr") MiB" "$(ratio "$rr" 32)x" "$(verdict "$rr" 32)"
    fi
  fi
  if wants pipe-uneven; then
    rw=$(median pipe-uneven rapt wall) fw=$(median pipe-uneven raptfile wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "pipe-uneven: wall ≤ 1.15x rapt's into a file on the same links" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 1.15*c}')")"
    fi
    f=$(fastest pipe-uneven curl wget2)
    if [[ -n $rw && -n $f ]]; then
      fw=$(median pipe-uneven "$f" wall)
      goal "pipe-uneven: wall against the faster one-connection peer ($f) (no goal set)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "—"
    fi
  fi
  if wants checksum; then
    rw=$(median checksum rapt wall) rc=$(median checksum rapt cpu)
    f=$(fastest checksum aria2c curl wget2)
    if [[ -n $rw && -n $f ]]; then
      fw=$(median checksum "$f" wall)
      goal "checksum: wall ≤ 0.8x the fastest peer ($f)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.8*c}')")"
    fi
    fc=$(median checksum raptplain cpu)
    if [[ -n $rc && -n $fc && -n $sha256_cost ]]; then
      local bound
      bound=$(awk -v p="$fc" -v h="$sha256_cost" 'BEGIN{printf "%.6f", p + 1.1 * h}')
      goal "checksum: CPU ≤ CPU without the check + 1.1x openssl speed's sha256 cost ($(fmt %.3f "$sha256_cost") s)" "$(fmt %.3f "$rc") s vs $(fmt %.3f "$fc") s + $(fmt %.3f "$sha256_cost") s" "$(ratio "$rc" "$bound")x of the bound" "$(verdict "$rc" "$bound")"
    fi
    if [[ -n $rc && -n $fc && -n $dgst_cpu ]]; then
      local added
      added=$(awk -v a="$rc" -v b="$fc" 'BEGIN{printf "%.6f", a - b}')
      goal "checksum: CPU the check adds against openssl dgst -sha256 of the finished file (no goal)" "$(fmt %.3f "$added") s vs $(fmt %.3f "$dgst_cpu") s" "$(ratio "$added" "$dgst_cpu")x" "—"
    fi
  fi
  if wants stall; then
    local alone
    rw=$(median stall rapt wall) alone=$(median nostall rapt wall)
    if [[ -n $rw && -n $alone ]]; then
      goal "stall: wall ≤ rapt's without the stall + 3 s" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$alone") s + 3 s" "$(awk -v a="$rw" -v b="$alone" 'BEGIN{printf "%+.3f s", a-b}')" "$(verdict "$rw" "$(awk -v c="$alone" 'BEGIN{print c+3}')")"
    fi
    fw=$(median stall aria2c wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "stall: wall ≤ 0.5x aria2c's" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.5*c}')")"
    fi
  fi
  if wants uneven || wants stall; then
    for s in uneven stall; do
      wants "$s" || continue
      rw=$(median "$s" raptgrow wall)
      f=$(fastest "$s" curl wget2 aria2c axel)
      if [[ -n $rw && -n $f ]]; then
        fw=$(median "$s" "$f" wall)
        goal "$s: rapt -max-connections $GROW_CONNECTIONS ≤ 0.9x the fastest peer ($f)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.9*c}')")"
      fi
    done
  fi
  if wants stall; then
    rw=$(median stall rapt wall) fw=$(median nostall rapt wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "stall: rapt -t 2's wall ÷ its wall without the stall ≤ 1.4" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 1.4*c}')")"
    fi
  fi
  if wants wide; then
    for t in rapt rapt2cpu; do
      rw=$(median wide "$t" wall)
      [[ -n $rw ]] || continue
      goal "wide: $(tool_name "$t") within 1.2x the limit" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$wide_limit") s" "$(ratio "$rw" "$wide_limit")x" "$(verdict "$rw" "$(awk -v c="$wide_limit" 'BEGIN{print 1.2*c}')")"
      fw=$(median wide aria2c wall)
      if [[ -n $fw ]]; then
        goal "wide: $(tool_name "$t") ≤ 0.8x aria2c -x16's" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.8*c}')")"
      fi
    done
  fi
  if wants narrow; then
    rw=$(median narrow rapt wall) fw=$(median narrow raptt wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "narrow: rapt -max-connections $MAX_CONNECTIONS within 1.1x rapt -t 2" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 1.1*c}')")"
    fi
    m=$(maximum narrow rapt conns)
    if [[ -n $m ]]; then
      goal "narrow: at most 6 connections opened (rapt's largest run)" "$m" "—" "$(verdict "$m" 6)"
    fi
  fi
  if wants capped; then
    rw=$(median capped rapt wall)
    if [[ -n $rw ]]; then
      goal "capped: within 1.25x the limit of $CAPPED_AT connections" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$capped_limit") s" "$(ratio "$rw" "$capped_limit")x" "$(verdict "$rw" "$(awk -v c="$capped_limit" 'BEGIN{print 1.25*c}')")"
    fi
    m=$(maximum capped rapt refused)
    if [[ -n $m ]]; then
      goal "capped: at most 12 answers of 503 in a run (rapt's largest run)" "$m" "—" "$(verdict "$m" 12)"
    fi
  fi
  if wants mirrors; then
    for t in rapt raptba; do
      rw=$(median mirrors "$t" wall)
      fw=$(median mirrors aria2c wall)
      if [[ -n $rw && -n $fw ]]; then
        goal "mirrors: $(tool_name "$t" mirrors) ≤ 0.9x aria2c's, both URLs" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.9*c}')")"
      fi
      fw=$(median mirrors raptb wall)
      if [[ -n $rw && -n $fw ]]; then
        goal "mirrors: $(tool_name "$t" mirrors) ≤ rapt -u B alone" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$fw")"
      fi
    done
  fi
  if wants mirrors-fail; then
    for t in rapt raptba; do
      rw=$(median mirrors-fail "$t" wall)
      [[ -n $rw ]] || continue
      goal "mirrors-fail: $(tool_name "$t" mirrors-fail) against the limit (no goal)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$mirrors_fail_limit") s" "$(ratio "$rw" "$mirrors_fail_limit")x" "—"
      fw=$(median mirrors-fail aria2c wall)
      if [[ -n $fw ]]; then
        goal "mirrors-fail: $(tool_name "$t" mirrors-fail) against aria2c's (no goal)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "—"
      fi
    done
  fi
  if wants small; then
    rw=$(median small rapt wall) fw=$(median small curl wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "small: wall ≤ 1.5x curl's" "$(fmt %.4f "$rw") s vs $(fmt %.4f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 1.5*c}')")"
    fi
  fi
  # Behind the proxy, what reached rapt: nginx's count there also holds what
  # sat in the proxy and the socket buffers when a connection closed.
  for s in "${scenarios[@]}"; do
    local what="served" field=served
    if [[ -n ${link_commands[$s]:-} ]]; then what="delivered" field=delivered; fi
    m=$(maximum "$s" rapt "$field")
    if [[ -n $m ]]; then
      goal "$s: bytes $what ≤ 1.02x the file (rapt's largest run)" "$(fmt %.4f "$m")x" "$(fmt %.4f "$m")x" "$(verdict "$m" 1.02)"
    fi
  done
  echo
  echo "## Goals (medians)"
  echo
  if ((${#goal_rows[@]} == 0)); then
    echo "No goal could be evaluated (a tool failed every run)."
  else
    echo "| goal | measured | ratio | result |"
    echo "|---|---|---:|---|"
    printf '%s\n' "${goal_rows[@]}"
  fi
  if [[ -f bench/changes.md ]]; then
    echo
    cat bench/changes.md
  fi
}

mkdir -p "$(dirname "$RESULTS")"
write_report >"$RESULTS.tmp"
mv "$RESULTS.tmp" "$RESULTS"
echo "compare: wrote $RESULTS (raw figures in $work/raw)" >&2
