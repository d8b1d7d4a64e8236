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
#   uneven     as tmpfs, a mid-sized file from an nginx whose connections
#              alternate between a slow and a fast rate: rapt -t 2, aria2c
#              and axel with 2 connections (a one-connection tool would only
#              measure the rate its connection drew)
#   small      as tmpfs, a 1 KiB file: start-up, probe and first byte
#
# Every scenario runs each tool once as a warm-up (its copy is compared byte
# for byte with the served file), then RUNS counted rounds; each round runs
# every tool once, the order rotating by one tool per round. Each run is timed
# from spawn to reap: wall time, user and system CPU time and peak resident
# memory of the client (getrusage of the reaped child). Each request carries
# the query "run=<scenario>.<tool>.<round>" (nginx ignores it when serving a
# file), so the access log tells, per run, the body bytes served and the
# connections used, whenever nginx writes the line.
#
# Environment:
#   SCENARIOS     "null tmpfs https throttled uneven small" (default: all six)
#   RUNS          counted rounds per scenario (5)
#   BIG_MB        size of the big file in MiB (1024)
#   THROTTLED_MB  size of the throttled file in MiB (100)
#   SMALL_BYTES   size of the small file in bytes (1024)
#   RATE_MIB      nginx limit_rate per connection in the throttled scenario,
#                 in MiB/s (20)
#   UNEVEN_MB     size of the uneven scenario's file in MiB (100)
#   SLOW_MIB      rate of the uneven server's odd-numbered connections, in
#                 MiB/s (2)
#   FAST_MIB      rate of its even-numbered connections, in MiB/s (40)
#   TIMEOUT       seconds before a run is killed and counted as failed (300)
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

SCENARIOS=${SCENARIOS:-"null tmpfs https throttled uneven small"}
RUNS=${RUNS:-5}
BIG_MB=${BIG_MB:-1024}
THROTTLED_MB=${THROTTLED_MB:-100}
SMALL_BYTES=${SMALL_BYTES:-1024}
RATE_MIB=${RATE_MIB:-20}
UNEVEN_MB=${UNEVEN_MB:-100}
SLOW_MIB=${SLOW_MIB:-2}
FAST_MIB=${FAST_MIB:-40}
TIMEOUT=${TIMEOUT:-300}
RESULTS=${RESULTS:-bench/RESULTS.md}
BASELINE=${BASELINE:-}

all_scenarios=(null tmpfs https throttled uneven small)
for v in RUNS BIG_MB THROTTLED_MB SMALL_BYTES RATE_MIB UNEVEN_MB SLOW_MIB FAST_MIB TIMEOUT; do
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

# ---------------------------------------------------------------- set-up

scripts/setup.sh curl wget2 aria2 axel python3-minimal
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
  local_nginx_stop "$work/nginx-uneven"
}
# An earlier run that was killed may have left its servers behind.
stop_servers
rm -rf "$work"
mkdir -p "$work/home" "$work/run" "$work/raw" "$work/logs"
shm=$(mktemp -d /dev/shm/rapt-bench.XXXXXX)
www=$shm/www
out=$shm/out
mkdir -p "$www" "$out"

cleanup() {
  stop_servers
  rm -rf "$shm"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

need_mb=$((2 * BIG_MB + 2 * THROTTLED_MB + 2 * UNEVEN_MB + 1))
avail_mb=$(df --output=avail -BM "$shm" | tail -1 | tr -dc 0-9)
if ((avail_mb < need_mb)); then
  echo "compare: /dev/shm has ${avail_mb} MiB free, the scenarios need ${need_mb} MiB" >&2
  exit 1
fi

# Times one command: spawns it (its own process group, stdin from the null
# device, stdout and stderr into a log), reaps it with wait4 and prints
# "wall user sys maxrss_kib exit_code". Leading NAME=VALUE arguments are added
# to the command's environment, as a shell would. A run past the timeout is
# killed and reports exit code -9.
cat >"$work/measure.py" <<'PY'
import os, signal, sys, time

timeout, log = float(sys.argv[1]), sys.argv[2]
args = sys.argv[3:]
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
_, status, usage = os.wait4(pid, 0)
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
# The uneven scenario's best possible wall time: both connections busy at
# their own rates until the last byte.
unv_limit=$(awk -v b="$UNEVEN_MB" -v s="$SLOW_MIB" -v f="$FAST_MIB" 'BEGIN{printf "%.6f", b / (s + f)}')
if wants null || wants tmpfs || wants https; then
  head -c "$big_bytes" /dev/urandom >"$www/big.bin"
fi
if wants throttled; then head -c "$thr_bytes" /dev/urandom >"$www/mid.bin"; fi
if wants uneven; then head -c "$unv_bytes" /dev/urandom >"$www/uneven.bin"; fi
if wants small; then head -c "$SMALL_BYTES" /dev/urandom >"$www/small.bin"; fi

access_log=$work/access.log
: >"$access_log"
if wants null || wants tmpfs || wants https || wants small; then
  LOCAL_NGINX_ACCESS_LOG=$access_log local_nginx_start "$work/nginx-main" "$www" 0 1
  port=$LOCAL_NGINX_PORT
  tls_port=$LOCAL_NGINX_TLS_PORT
  ca=$LOCAL_NGINX_CA
fi
if wants throttled; then
  LOCAL_NGINX_ACCESS_LOG=$access_log local_nginx_start "$work/nginx-throttled" "$www" "${RATE_MIB}m" 0
  thr_port=$LOCAL_NGINX_PORT
fi
if wants uneven; then
  # nginx numbers connections over all its workers, so a tool's consecutive
  # connections alternate between the two rates. /connection answers the
  # number of the connection it came on, unthrottled and unlogged.
  LOCAL_NGINX_ACCESS_LOG=$access_log \
    LOCAL_NGINX_HTTP_CONF="map \$connection \$uneven_rate { \"~[13579]\$\" ${SLOW_MIB}m; default ${FAST_MIB}m; }" \
    LOCAL_NGINX_SERVER_CONF="location = /connection { access_log off; limit_rate 0; default_type text/plain; return 200 \"\$connection\\n\"; }" \
    local_nginx_start "$work/nginx-uneven" "$www" "\$uneven_rate" 0
  unv_port=$LOCAL_NGINX_PORT
fi

# align_uneven: makes the uneven server's next connection an odd-numbered
# (slow) one, so that every tool's first connection is the slow one in every
# run and the runs compare alike.
align_uneven() {
  local n
  for _ in 1 2 3; do
    n=$(curl -sS "http://127.0.0.1:$unv_port/connection") || return 1
    ((n % 2 == 0)) && return 0
  done
  return 1
}

# ---------------------------------------------------------------- commands

# scenario_tools SCENARIO: the tools compared in it, rapt first (then the
# baseline build, when there is one).
scenario_tools() {
  local base=
  [[ -n $base_rev ]] && base=" base"
  case $1 in
  null) echo "rapt$base curl wget2" ;;
  uneven) echo "rapt$base aria2c axel" ;;
  *) echo "rapt$base curl wget2 aria2c axel" ;;
  esac
}

# tool_name TOOL: the name shown in the report.
tool_name() { if [[ $1 == base ]]; then echo "rapt@$base_rev"; else echo "$1"; fi; }

# scenario_file SCENARIO: the served file's name and size in bytes.
scenario_file() {
  case $1 in
  null | tmpfs | https) echo "big.bin $big_bytes" ;;
  throttled) echo "mid.bin $thr_bytes" ;;
  uneven) echo "uneven.bin $unv_bytes" ;;
  small) echo "small.bin $SMALL_BYTES" ;;
  esac
}

# tool_command SCENARIO TOOL ROUND: sets cmd (the argument vector, leading
# NAME=VALUE words being environment) and dest (the output file, empty for
# the null device).
tool_command() {
  local scenario=$1 tool=$2 round=$3 name size url tls=0
  read -r name size < <(scenario_file "$scenario")
  case $scenario in
  https) url=https://127.0.0.1:$tls_port/$name tls=1 ;;
  throttled) url=http://127.0.0.1:$thr_port/$name ;;
  uneven) url=http://127.0.0.1:$unv_port/$name ;;
  *) url=http://127.0.0.1:$port/$name ;;
  esac
  url+="?run=$scenario.$tool.$round"
  dest=$out/$tool.bin
  [[ $scenario == null ]] && dest=
  local target=${dest:-/dev/null}
  case $tool in
  rapt | base)
    cmd=("$rapt" -u "$url" -t 2)
    [[ $tool == base ]] && cmd[0]=$base_rapt
    [[ -n $dest ]] && cmd+=(-o "$dest")
    ((tls)) && cmd=("SSL_CERT_FILE=$ca" "${cmd[@]}")
    ;;
  curl)
    cmd=(curl -sS -f -o "$target")
    ((tls)) && cmd+=(--cacert "$ca")
    cmd+=("$url")
    ;;
  wget2)
    cmd=(wget2 -q -O "$target")
    ((tls)) && cmd+=("--ca-certificate=$ca")
    cmd+=("$url")
    ;;
  aria2c)
    cmd=(aria2c -q -x2 -s2 -k1M --file-allocation=none)
    ((tls)) && cmd+=("--ca-certificate=$ca")
    cmd+=(-d "$out" -o "$tool.bin" "$url")
    ;;
  axel)
    # axel has no option naming a CA; OpenSSL's SSL_CERT_FILE reaches it.
    cmd=(axel -q -n 2 -o "$dest" "$url")
    ((tls)) && cmd=("SSL_CERT_FILE=$ca" "${cmd[@]}")
    ;;
  esac
  return 0
}

quote_command() {
  local s=
  for w in "$@"; do s+="$(printf '%q' "$w") "; done
  echo "${s% }"
}

# ---------------------------------------------------------------- runs

declare -A commands protocols notes failures

# run_tool SCENARIO TOOL ROUND: one timed run; ROUND 0 is the warm-up, whose
# copy is compared with the served file and whose requests show the protocol.
run_tool() {
  local scenario=$1 tool=$2 round=$3 name size
  read -r name size < <(scenario_file "$scenario")
  tool_command "$scenario" "$tool" "$round"
  commands[$scenario.$tool]=$(quote_command "${cmd[@]}")
  rm -rf "${out:?}"/*
  local log=$work/logs/$scenario-$tool.log
  if [[ $scenario == uneven ]] && ! align_uneven; then
    echo "compare: cannot reach the uneven server's /connection" >&2
    exit 1
  fi
  local result wall user sys rss code problem=
  result=$(cd "$work/run" && HOME=$work/home "$python" "$work/measure.py" "$TIMEOUT" "$log" "${cmd[@]}") ||
    exit 130
  read -r wall user sys rss code <<<"$result"
  if [[ -z ${code:-} ]]; then
    problem="could not be started"
  elif ((code == -9)); then
    problem="killed after ${TIMEOUT}s"
  elif ((code != 0)); then
    problem="exit status $code"
  elif [[ -n $dest ]] && [[ ! -f $dest || $(stat -c %s "$dest") != "$size" ]]; then
    problem="output size $(stat -c %s "$dest" 2>/dev/null || echo missing), expected $size"
  elif [[ $tool == rapt || $tool == base ]] && ! grep -qF "],[$size]" "$log"; then
    problem="no summary line reporting $size bytes"
  elif ((round == 0)) && [[ -n $dest ]] && ! cmp -s "$dest" "$www/$name"; then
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
}

run_scenario() {
  local scenario=$1 r i tools
  read -r -a tools < <(scenario_tools "$scenario")
  local n=${#tools[@]}
  for tool in "${tools[@]}"; do
    : >"$work/raw/$scenario.$tool"
    run_tool "$scenario" "$tool" 0
  done
  for ((r = 1; r <= RUNS; r++)); do
    for ((i = 0; i < n; i++)); do
      run_tool "$scenario" "${tools[$(((i + r) % n))]}" "$r"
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

# Per run (the query's tag, "scenario.tool.round"): "tag body-bytes slow fast",
# slow and fast counting the connections that carried body bytes by the
# parity of their number (only meaningful in the uneven scenario).
awk '$5 ~ /^run=/ {
    tag = substr($5, 5); bytes[tag] += $3
    if ($3 > 0 && !seen[tag " " $4]++) { if ($4 % 2) slow[tag]++; else fast[tag]++ }
  }
  END { for (t in bytes) print t, bytes[t], slow[t] + 0, fast[t] + 0 }' "$access_log" >"$work/runs.txt"

declare -A served conns
while read -r tag bytes slow fast; do
  served[$tag]=$bytes conns[$tag]="$slow+$fast"
done <"$work/runs.txt"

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

# median, minimum, maximum SCENARIO TOOL FIELD: over the counted runs that
# succeeded (FIELD: wall, cpu, cpugib (CPU seconds per GiB of the file), rss
# in MiB, served (body bytes served over the file's size)); empty when none.
column_of() {
  local file=$work/raw/$1.$2 name size round
  [[ -s $file ]] || return 0
  read -r name size < <(scenario_file "$1")
  case $3 in
  wall) awk '{print $1}' "$file" ;;
  cpu) awk '{printf "%.6f\n", $2 + $3}' "$file" ;;
  cpugib) awk -v b="$size" '{printf "%.6f\n", ($2 + $3) * 1073741824 / b}' "$file" ;;
  rss) awk '{printf "%.6f\n", $4 / 1024}' "$file" ;;
  served)
    while read -r _ _ _ _ round; do
      awk -v b="${served[$1.$2.$round]:-0}" -v s="$size" 'BEGIN{printf "%.6f\n", b / s}'
    done <"$file"
    ;;
  esac
}
median() {
  column_of "$@" | sort -g | awk '{v[NR]=$1} END{if (NR==0) exit;
    if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}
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
# connections_of SCENARIO TOOL: the slow+fast connection counts of the
# counted runs that succeeded, each distinct one with its number of runs.
connections_of() {
  local file=$work/raw/$1.$2 round
  [[ -s $file ]] || { echo "—"; return 0; }
  while read -r _ _ _ _ round; do echo "${conns[$1.$2.$round]:-0+0}"; done <"$file" |
    sort | uniq -c | awk '{printf "%s%s ×%d", sep, $2, $1; sep = ", "}'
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
  uneven) echo "uneven: $UNEVEN_MB MiB into a file on /dev/shm, nginx limit_rate ${SLOW_MIB}m on odd-numbered connections, ${FAST_MIB}m on even ones" ;;
  small) echo "small: $SMALL_BYTES bytes into a file on /dev/shm, plain HTTP" ;;
  esac
}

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
  echo "  127.0.0.1: plain HTTP, and HTTPS with HTTP/2 under a certificate from a CA the script makes;"
  echo "  the throttled scenario uses a second nginx with \`limit_rate ${RATE_MIB}m\`, the uneven one a"
  echo "  third whose \`limit_rate\` comes from a \`map\` of \`\$connection\` (nginx's serial number of the"
  echo "  connection, counted over its workers): ${SLOW_MIB} MiB/s when it is odd, ${FAST_MIB} MiB/s when even."
  echo "  Before each uneven run the script makes one or two requests of its own so that the tool's"
  echo "  first connection is an odd (slow) one. Server and clients share the machine's $(nproc) cores."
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
  echo "  the counted runs), and the uneven scenario counts each run's connections that carried"
  echo "  body bytes as slow (odd number) + fast (even number). \"CPU/GiB\" is user+system CPU"
  echo "  seconds per GiB of the file (not shown for the small file, where start-up is all of it)."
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
    local extra_head="" extra_rule=""
    if [[ $s == throttled ]]; then extra_head=" rate (MiB/s) |" extra_rule="---:|"; fi
    if [[ $s == uneven ]]; then
      extra_head=" wall ÷ limit | connections slow+fast (runs) |" extra_rule="---:|---|"
      echo "The limit: $UNEVEN_MB MiB ÷ ($SLOW_MIB + $FAST_MIB) MiB/s = $(fmt %.3f "$unv_limit") s, the"
      echo "file's size over the sum of the two connections' rates."
      echo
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
      if [[ $s == uneven ]]; then
        extra=" $(ratio "$w" "$unv_limit") | $(connections_of "$s" "$t") |"
      fi
      local rwt="—" rct="—" rrt="—"
      if [[ $t != rapt ]]; then rwt=$(ratio "$rw" "$w") rct=$(ratio "$rc" "$c") rrt=$(ratio "$rr" "$m"); fi
      echo "| $(tool_name "$t") | $(runs_ok "$s" "$t")/$RUNS | $(fmt %.3f "$w") | $(range_of "$s" "$t") | $(fmt %.3f "$c") | $(fmt %.3f "$g") | $(fmt %.1f "$m") | $(fmt %.3f "$v") |$extra $rwt | $rct | $rrt | ${protocols[$s.$t]:-—} |"
    done
    if [[ $s == https ]]; then
      echo
      echo "The last column shows the protocol each client spoke; aria2c and axel do not offer HTTP/2."
    fi
    local any=0
    for t in "${tools[@]}"; do
      if [[ -n ${notes[$s.$t]:-} ]]; then
        ((any)) || echo
        any=1
        echo "- $(tool_name "$t") failed ${failures[$s.$t]} run(s), the warm-up counting as run 0: ${notes[$s.$t]%; }"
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
      goal "uneven: wall ≤ 0.9x aria2c's" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 0.9*c}')")"
    fi
    fw=$(median uneven axel wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "uneven: wall against axel's (no goal)" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$fw") s" "$(ratio "$rw" "$fw")x" "—"
    fi
    if [[ -n $rw ]]; then
      goal "uneven: wall within 15% of the limit" "$(fmt %.3f "$rw") s vs $(fmt %.3f "$unv_limit") s" "$(ratio "$rw" "$unv_limit")x" "$(verdict "$rw" "$(awk -v c="$unv_limit" 'BEGIN{print 1.15*c}')")"
    fi
  fi
  if wants small; then
    rw=$(median small rapt wall) fw=$(median small curl wall)
    if [[ -n $rw && -n $fw ]]; then
      goal "small: wall ≤ 1.5x curl's" "$(fmt %.4f "$rw") s vs $(fmt %.4f "$fw") s" "$(ratio "$rw" "$fw")x" "$(verdict "$rw" "$(awk -v c="$fw" 'BEGIN{print 1.5*c}')")"
    fi
  fi
  for s in "${scenarios[@]}"; do
    m=$(maximum "$s" rapt served)
    if [[ -n $m ]]; then
      goal "$s: bytes served ≤ 1.02x the file (rapt's largest run)" "$(fmt %.4f "$m")x" "$(fmt %.4f "$m")x" "$(verdict "$m" 1.02)"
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
