#!/usr/bin/env bash
# Endurance run of the built policy-warden against kubesim or a real control plane, outside CI.
#
#   scripts/soak.sh [--real-cluster] [--minutes N] [--out DIR] [--interval S] [--warmup S]
#                   [--checkpoint S] [--steady S] [--converge-timeout S] [--event-window N]
#                   [--seed N] [--heap] [--faults F1,F2,...]
#
# For N minutes (default 30) OpaPolicies are created and deleted and the tuning ConfigMaps
# (policy-settings, kvt-feature-flags, policy-warden-dependent-images) changed, each change
# paired with a fault in turn: watches closed, watches failing while more changes go by than
# kubesim's event window holds (so resumed watches get 410 Gone), bursts of 429 and of 500/503/504,
# an API server restart, a conflict on a Gatekeeper deployment. After every fault the run waits
# (at most --converge-timeout, default 180 s) until Gatekeeper is installed, tuned and reported
# Ready for exactly the policies' kinds, or removed when no policy is left, and records how long
# that took.
#
# Every --interval seconds (default 60) it samples the operator's resident memory, descriptors,
# threads and TCP connections. Every --checkpoint seconds (default 300; the first at the end of
# the --warmup, default 300) it brings the cluster back to one reference state, waits until the
# operator has settled (every watch open again, no request for 5 s) and reads the same figures
# there, where readings compare. At the end it settles once more, checks the final state and
# counts the API requests of --steady seconds (default 60) of steady state.
#
# With --real-cluster the same churn runs on the real Kubernetes control plane of
# scripts/real-cluster.sh (the driver and the operator inside its network namespace; the
# operator as its service account with deploy/operator's rights), and the faults are that
# control plane's own, in turn: kube-apiserver killed (SIGKILL) and started again, between
# reconciles and during an installation's batch; etcd stopped for 20 s; etcd compacted and
# kube-apiserver restarted behind it (resumed watches get 410 Gone); kube-controller-manager
# stopped during a removal (Gatekeeper's namespace stays Terminating); the API server's port
# silent (packets dropped) for 60 s; the operator's ClusterRoleBinding deleted for 30 s;
# Gatekeeper's controller-manager pods deleted. The operator's requests are counted from the
# API server's audit log by its user agent; each step reports its peak requests per second.
#
# --faults plays only the faults named, in that order: close-watches, burst-429, restart,
# watch-expiry, burst-5xx, conflict on kubesim; apiserver-kill, etcd-stop, compaction,
# manager-stop-removal, apiserver-kill-install, silent-traffic, binding-deleted,
# gatekeeper-pods-deleted on the real control plane.
#
# Targets (PASS/FAIL, exit status 1 on any FAIL): resident memory grows by at most 1024 kB from
# the warm-up checkpoint on; descriptors, threads and TCP connections vary by at most 2 over
# those checkpoints; every fault is followed by convergence; nothing the platform owns changed
# (OpaPolicy, DetachConfig and Extension objects, the three ConfigMaps outside the operator's
# own status entry, byte for byte, after every step); the final state is right; the operator
# stops cleanly on SIGTERM; on the real control plane, no request but reopened watches in the
# idle minute at the end. Readings taken in the middle of a fault or an installation
# vary with it and are shown, not judged.
#
# With --heap, glibc's account of the operator's heap is read at every checkpoint, once its
# figures are taken (heap.csv, heap-NN.xml: malloc_info called through gdb attached for a moment;
# the process pauses for well under a second, after the readings, so nothing measured changes):
# what the program holds apart from what the allocator keeps free, to tell a leak from the
# allocator settling. Once the steady state has been measured and before SIGTERM, heap.txt
# records /proc/PID/smaps_rollup and status, malloc_stats and malloc_info.
#
# Out directory (default /tmp/policy-warden-soak-<time>): samples.csv, checkpoints.csv,
# faults.csv, summary.txt, steady-requests.json, soak.png (gnuplot), policy-warden.log,
# kubesim.log. Everything started here is stopped when the run ends, also on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '4,5p' "$0" | sed 's/^# *//' >&2; exit 2; }
minutes=30 out="" interval=60 warmup=300 checkpoint=300 steady=60 converge="" window=50 seed=1 heap=0
real=0 inside=0 faults=""
args=("$@")
while (($#)); do
  case "$1" in
    --real-cluster) real=1; shift ;;
    # Set by this script when it runs itself inside scripts/real-cluster.sh.
    --inside-real-cluster) real=1; inside=1; shift ;;
    --minutes) minutes="${2:?}"; shift 2 ;;
    --out) out="${2:?}"; shift 2 ;;
    --interval) interval="${2:?}"; shift 2 ;;
    --warmup) warmup="${2:?}"; shift 2 ;;
    --checkpoint) checkpoint="${2:?}"; shift 2 ;;
    --steady) steady="${2:?}"; shift 2 ;;
    --converge-timeout) converge="${2:?}"; shift 2 ;;
    --event-window) window="${2:?}"; shift 2 ;;
    --seed) seed="${2:?}"; shift 2 ;;
    --heap) heap=1; shift ;;
    --faults) faults="${2:?}"; shift 2 ;;
    -h|--help) usage ;;
    *) echo "soak: unknown argument $1" >&2; usage ;;
  esac
done
# The real control plane's faults last longer (a removal waits for its controller manager).
[ -n "$converge" ] || { converge=180; ((real)) && converge=300; }
number='^[0-9]+([.][0-9]+)?$'
for v in "$minutes" "$interval" "$warmup" "$checkpoint" "$steady" "$converge"; do
  [[ $v =~ $number ]] || { echo "soak: not a number of minutes or seconds: $v" >&2; exit 2; }
done
[[ $window =~ ^[0-9]+$ && $seed =~ ^[0-9]+$ ]] || { echo "soak: --event-window and --seed take whole numbers" >&2; exit 2; }
awk -v m="$minutes" -v w="$warmup" -v i="$interval" -v c="$checkpoint" \
  'BEGIN { exit !(w < m * 60 && i > 0 && c > 0) }' ||
  { echo "soak: the warm-up must end before the run does, and the intervals must be positive" >&2; exit 2; }

python=/usr/bin/python3
warden=build/warden/policy-warden
kubesim=build/tools/kubesim/kubesim
if [[ ! -x $warden || ! -x $kubesim ]]; then
  echo "==> building policy-warden and kubesim"
  ./scripts/install-deps.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target policy-warden kubesim
fi

# gnuplot draws the figures at the end, and gdb reads the heap's account (--heap); installed
# first, so that a missing package shows before the run rather than after it.
need() {
  command -v "$1" >/dev/null && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "==> installing $2"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends "$2" >/dev/null ||
    { $sudo apt-get update -qq >/dev/null && $sudo apt-get install -y -qq --no-install-recommends "$2" >/dev/null; } ||
    { echo "soak: could not install $2" >&2; exit 1; }
}
need gnuplot gnuplot-nox
((heap)) && need gdb gdb

out="${out:-/tmp/policy-warden-soak-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"


# Everything this script starts runs under a parent-death signal: should the script itself
# be killed (SIGKILL), its children get SIGTERM from the kernel and stop as on Ctrl-C.
child=(setpriv --pdeathsig TERM --)
pids=()
# Seconds each child may take to stop after SIGTERM before SIGKILL: 10, and for the real
# control plane, whose components each have 15 s, until it has stopped.
grace=10
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq $((grace * 10))); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'echo; echo "==> stopping"; exit 130' INT TERM

if ((real && !inside)); then
  # The rest runs inside the control plane's network namespace, which scripts/real-cluster.sh
  # creates and tears down; it keeps the control plane's state dir (its logs and the audit
  # log) when the soak fails.
  echo "==> starting the real control plane; output in $out"
  grace=300
  # The churn tunes Gatekeeper's image (soak.py's image_of): the pod runner plays those
  # references as Gatekeeper's own.
  export PW_REAL_CLUSTER_GATEKEEPER_IMAGES="${PW_REAL_CLUSTER_GATEKEEPER_IMAGES:-} registry.example.com/soak/gatekeeper:*"
  "${child[@]}" ./scripts/real-cluster.sh run -- "$0" --inside-real-cluster "${args[@]}" --out "$out" 0<&0 &
  pids=($!)
  status=0
  wait "${pids[0]}" || status=$?
  pids=()
  exit "$status"
fi

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

if ((real)); then
  url="${PW_REAL_CLUSTER_APISERVER:?}"
  echo "==> the real control plane at $url (state in ${PW_REAL_CLUSTER_DIR:-?}); output in $out"
  "$python" scripts/soak.py setup --url "$url" --real-cluster --out "$out"
  kubeconfig="$out/operator.kubeconfig"
else
echo "==> starting kubesim (event window $window) with the platform's definitions; output in $out"
crds=deploy/crds/intents.zarn.halden.io_opapolicies.yaml,deploy/crds/intents.zarn.halden.io_detachconfigs.yaml
crds+=,deploy/crds/clusters.zarn.halden.io_extensions.yaml,deploy/crds/clusters.zarn.halden.io_extensionintegrations.yaml
"${child[@]}" "$kubesim" --port 0 --kubeconfig "$out/kubeconfig" --gatekeeper --gatekeeper-delay 1s \
  --namespace-termination 500ms --event-window "$window" --load "$crds" >"$out/kubesim.log" 2>&1 &
kubesim_pid=$!
pids+=("$kubesim_pid")
wait_for 20 grep -q '^kubesim listening on ' "$out/kubesim.log" || { cat "$out/kubesim.log" >&2; exit 1; }
url="$(sed -n 's/^kubesim listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$out/kubesim.log")"
[ -n "$url" ] || { echo "soak: kubesim does not serve plain HTTP on 127.0.0.1:" >&2; cat "$out/kubesim.log" >&2; exit 1; }
"$python" scripts/soak.py setup --url "$url"
kubeconfig="$out/kubeconfig"
fi

echo "==> starting policy-warden (its log: $out/policy-warden.log)"
"${child[@]}" "$warden" --kubeconfig "$kubeconfig" >"$out/policy-warden.log" 2>&1 &
warden_pid=$!
pids=("$warden_pid" "${pids[@]}")

# The driver runs in the background so that a signal to this script ends the wait at once.
"${child[@]}" "$python" scripts/soak.py run --url "$url" --warden-pid "$warden_pid" --log "$out/policy-warden.log" \
  --out "$out" --minutes "$minutes" --interval "$interval" --warmup "$warmup" --checkpoint "$checkpoint" \
  --steady "$steady" --converge-timeout "$converge" --event-window "$window" --seed "$seed" \
  --faults "$faults" $( ((real)) && echo --real-cluster) $( ((heap)) && echo --heap) &
driver_pid=$!
pids=("$driver_pid" "${pids[@]}")
status=0
wait "$driver_pid" || status=$?
pids=("${pids[@]:1}")

# What the heap holds at the end, read before the operator is stopped.
heap_report() {
  local pid=$1 file=$2
  {
    echo "== /proc/$pid/smaps_rollup"; cat "/proc/$pid/smaps_rollup"
    echo; echo "== /proc/$pid/status"; grep -E '^(Vm|Rss|Threads)' "/proc/$pid/status"
    echo; echo "== glibc malloc_stats (per arena; 'in use' is what the program holds)"
  } >"$file" 2>&1
  if command -v gdb >/dev/null; then
    local xml="$file.xml"
    rm -f "$xml"
    # malloc_stats writes to the process's standard error, the operator's log: the lines it adds
    # there are moved into the report. malloc_info writes XML to a file the process opens.
    local before; before=$(wc -l <"$out/policy-warden.log")
    timeout 60 gdb -p "$pid" -batch -nx \
      -ex 'call (void)malloc_stats()' \
      -ex "call (void*)fopen(\"$xml\", \"w\")" \
      -ex 'call (int)malloc_info(0, $1)' \
      -ex 'call (int)fclose($1)' >"$file.gdb" 2>&1 || echo "(gdb failed: see $file.gdb)" >>"$file"
    sleep 0.2
    tail -n +"$((before + 1))" "$out/policy-warden.log" | grep -vE '^\{' >>"$file" || true
    if [ -s "$xml" ]; then
      echo; echo "== glibc malloc_info (XML: $xml); totals"
      grep -E '^<(total|system)' "$xml" | tail -n 8
    fi >>"$file"
  else
    echo "(gdb is not installed)" >>"$file"
  fi
}
if ((heap)) && kill -0 "$warden_pid" 2>/dev/null; then
  heap_report "$warden_pid" "$out/heap.txt"
  echo "==> heap at the end: $out/heap.txt"
fi

# The operator must stop cleanly on SIGTERM.
kill -TERM "$warden_pid" 2>/dev/null || true
stopped=0
for _ in $(seq 300); do kill -0 "$warden_pid" 2>/dev/null || { stopped=1; break; }; sleep 0.1; done
warden_status=0
if ((stopped)); then wait "$warden_pid" || warden_status=$?; else warden_status=timeout; fi
pids=("${pids[@]:1}")
if [ "$warden_status" = 0 ]; then
  echo "PASS  operator stopped on SIGTERM: exit status 0" | tee -a "$out/summary.txt"
else
  echo "FAIL  operator stopped on SIGTERM: exit status $warden_status" | tee -a "$out/summary.txt"
  status=1
fi

cluster=kubesim
((real)) && cluster="the real control plane"
if [ "$(wc -l <"$out/samples.csv")" -gt 1 ]; then
  terminal="pngcairo size 1000,1200 font ',10'"
  gnuplot -e "set terminal pngcairo" 2>/dev/null || terminal="png size 1000,1200"
  gnuplot <<EOF || echo "soak: gnuplot failed" >&2
set terminal $terminal
set output "$out/soak.png"
set datafile separator ","
set key top left
set grid
set xlabel "minutes"
set arrow 1 from $warmup / 60.0, graph 0 to $warmup / 60.0, graph 1 nohead dashtype 2
set multiplot layout 4,1 title "policy-warden soak on $cluster: samples every $interval s (lines), checkpoints in the reference state (points); dashed: end of warm-up"
set ylabel "RSS MB"
plot "$out/samples.csv" using (\$1/60):(\$2/1024) skip 1 with linespoints pt 7 ps 0.4 title "RSS", \
     "$out/checkpoints.csv" using (\$1/60):(\$3/1024) skip 1 with points pt 5 ps 1.2 title "checkpoint"
set ylabel "descriptors"
plot "$out/samples.csv" using (\$1/60):3 skip 1 with linespoints pt 7 ps 0.4 title "fds", \
     "$out/checkpoints.csv" using (\$1/60):4 skip 1 with points pt 5 ps 1.2 title "checkpoint"
set ylabel "threads"
plot "$out/samples.csv" using (\$1/60):4 skip 1 with linespoints pt 7 ps 0.4 title "threads", \
     "$out/checkpoints.csv" using (\$1/60):5 skip 1 with points pt 5 ps 1.2 title "checkpoint"
set ylabel "TCP connections"
plot "$out/samples.csv" using (\$1/60):5 skip 1 with linespoints pt 7 ps 0.4 title "tcp", \
     "$out/checkpoints.csv" using (\$1/60):6 skip 1 with points pt 5 ps 1.2 title "checkpoint"
unset multiplot
EOF
fi

echo
echo "==> results in $out: summary.txt, samples.csv, checkpoints.csv, faults.csv, soak.png, policy-warden.log"
if ((status == 0)); then echo "==> soak PASSED"; else echo "==> soak FAILED"; fi
exit "$status"
