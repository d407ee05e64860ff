#!/usr/bin/env bash
# Checks that the real tier (scripts/real-cluster.sh run) and the soak (scripts/soak.sh) leave
# nothing behind however they end: no process, no mount, no network namespace.
#
#   scripts/check-leftovers.sh [CASE...]       all cases when none is named
#
# Each case starts a run whose every process can be told by a directory of its own (in its
# command line or its environment: the state dir, the kubeconfig, the out dir all lie under it),
# ends it in one way and waits (at most 120 s) until no process carries that directory, no
# process is in the run's network namespace, and no mount names the directory or the
# namespace. Cases:
#   fail              the command fails (exit 3), leaving a child of its own running
#   sigint sigterm sighup
#                     the signal to scripts/real-cluster.sh while its command runs
#   kill-script       SIGKILL to scripts/real-cluster.sh
#   kill-command      SIGKILL to the command (the test process), whose child keeps running
#   kill-launcher     SIGKILL to the launcher
#   ctest-timeout     the command as a ctest test whose time-out ctest enforces
#   soak-sigint soak-sigterm soak-kill
#                     scripts/soak.sh (kubesim) signalled once the operator runs
#   real-soak-sigint real-soak-sigterm real-soak-kill
#                     scripts/soak.sh --real-cluster signalled once the operator runs
# Prints PASS or FAIL per case, and what was left; exit status 1 if any case failed. Needs the
# built policy-warden and kubesim in build/ for the soak cases (scripts/soak.sh builds them).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

all=(fail sigint sigterm sighup kill-script kill-command kill-launcher ctest-timeout
     soak-sigint soak-sigterm soak-kill real-soak-sigint real-soak-sigterm real-soak-kill)
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=("${all[@]}")
for c in "${cases[@]}"; do
  [[ " ${all[*]} " == *" $c "* ]] || { echo "check-leftovers: unknown case $c (${all[*]})" >&2; exit 2; }
done

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# What is left of the run under $base, one line each: processes carrying $base in their
# command line or environment or in the network namespace $netns, mounts naming either.
leftovers() {
  local base=$1 netns=$2 p pid
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] || continue
    if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qF "$base" ||
       tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qF "$base"; then
      echo "process $pid: $(tr '\0' ' ' 2>/dev/null <"$p/cmdline" | cut -c1-160)"
    elif [ -n "$netns" ] && [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$netns" ]; then
      echo "process $pid in $netns: $(tr '\0' ' ' 2>/dev/null <"$p/cmdline" | cut -c1-160)"
    fi
  done
  local m
  for m in /proc/self/mountinfo /proc/1/mountinfo; do
    grep -F "$base" "$m" 2>/dev/null | sed "s|^|mount ($m): |" || true
    [ -z "$netns" ] || grep -F "$netns" "$m" 2>/dev/null | sed "s|^|mount ($m): |" || true
  done
  if [ -n "$netns" ] && [ -d /run/netns ]; then
    local f ino=${netns#net:[}
    ino=${ino%]}
    for f in /run/netns/*; do
      [ -e "$f" ] && [ "$(stat -L -c %i "$f" 2>/dev/null)" = "$ino" ] && echo "named namespace $f is $netns"
    done
  fi
  return 0
}

nothing_left() { [ -z "$(leftovers "$1" "$2")" ]; }

# The network namespace of the first process found under $1 (by command line) that is not in
# this script's own.
netns_of() {
  local base=$1 p own
  own=$(readlink /proc/self/ns/net)
  for p in /proc/[0-9]*; do
    if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qF "$base"; then
      local ns
      ns=$(readlink "$p/ns/net" 2>/dev/null) || continue
      [ "$ns" != "$own" ] && { echo "$ns"; return 0; }
    fi
  done
  return 1
}

# Runs start in a session of their own, as from a terminal: with SIGINT and SIGQUIT at their
# defaults (a background command of a script would otherwise start with both ignored, and a
# shell cannot trap a signal ignored on entry).
start=(setsid env --default-signal=INT,QUIT)

failed=0
report() {
  local name=$1 base=$2 netns=$3 began=$4 rc=$5 expect=$6
  local status="PASS" why=""
  if ! wait_for 120 nothing_left "$base" "$netns"; then
    status="FAIL"
    why=$'\n'"$(leftovers "$base" "$netns" | sed 's/^/      left: /')"
  fi
  if [ -n "$expect" ] && [ "$rc" != "$expect" ]; then
    status="FAIL"
    why+=$'\n'"      exit status $rc, want $expect"
  fi
  [ "$status" = PASS ] || failed=1
  printf '%s  %-18s ended with status %s; nothing left %d s after the kill%s\n' \
    "$status" "$name" "$rc" $((SECONDS - began)) "$why"
  [ "$status" = FAIL ] || rm -rf "$base"
}

# A real-tier run whose command writes its pid, starts a child of its own and waits.
real_case() {
  local name=$1 base
  base=$(mktemp -d /tmp/pw-leftovers.XXXXXX)
  mkdir -p "$base/tmp"
  local marker="$base/command.pid"
  # The command writes its pid, its parent's (the launcher's) and its network namespace.
  local note="echo \$\$ \$PPID \$(readlink /proc/\$\$/ns/net) >$marker.tmp && mv $marker.tmp $marker"
  local script="$note; sleep 1000 & wait"
  [ "$name" = fail ] && script="$note; sleep 1000 & exit 3"
  local pid rc=0 netns="" began
  if [ "$name" = ctest-timeout ]; then
    mkdir -p "$base/ctest"
    cat >"$base/ctest/CTestTestfile.cmake" <<EOF
add_test(leftovers "$repo/scripts/real-cluster.sh" "run" "--" "sh" "-c" "$script; sleep 1000")
set_tests_properties(leftovers PROPERTIES TIMEOUT 40 ENVIRONMENT "TMPDIR=$base/tmp")
EOF
    ctest --test-dir "$base/ctest" --output-on-failure >"$base/ctest.log" 2>&1 &
    pid=$!
  else
    TMPDIR="$base/tmp" "${start[@]}" "$repo/scripts/real-cluster.sh" run -- sh -c "$script" \
      </dev/null >"$base/run.log" 2>&1 &
    pid=$!
  fi
  if ! wait_for 120 test -s "$marker"; then
    echo "FAIL  $name: the command did not start; see $base"
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    failed=1
    return
  fi
  local command_pid launcher_pid
  read -r command_pid launcher_pid netns <"$marker"
  began=$SECONDS
  case "$name" in
    sigint) kill -INT "$pid" ;;
    sigterm) kill -TERM "$pid" ;;
    sighup) kill -HUP "$pid" ;;
    kill-script) kill -KILL "$pid" ;;
    kill-command) kill -KILL "$command_pid" ;;
    kill-launcher) kill -KILL "$launcher_pid" ;;
  esac
  wait "$pid" 2>/dev/null || rc=$?
  local expect=""
  case "$name" in
    fail) expect=3 ;;
    kill-command) expect=137 ;;
    ctest-timeout) grep -q "Timeout" "$base/ctest.log" || { echo "      (ctest reported no time-out)"; rc="no-timeout"; expect=8; } ;;
  esac
  report "$name" "$base" "$netns" "$began" "$rc" "$expect"
}

# A soak run, ended by a signal once the operator is running.
soak_case() {
  local name=$1 base sig
  base=$(mktemp -d /tmp/pw-leftovers.XXXXXX)
  mkdir -p "$base/tmp"
  local -a args=(--minutes 30 --out "$base/out")
  [[ $name == real-* ]] && args=(--real-cluster "${args[@]}")
  case "$name" in
    *-sigint) sig=INT ;;
    *-sigterm) sig=TERM ;;
    *-kill) sig=KILL ;;
  esac
  TMPDIR="$base/tmp" "${start[@]}" "$repo/scripts/soak.sh" "${args[@]}" </dev/null >"$base/soak.log" 2>&1 &
  local pid=$! rc=0 netns=""
  # Running: the driver has taken its first sample.
  if ! wait_for 300 grep -q '^\[' "$base/soak.log"; then
    echo "FAIL  $name: the soak did not start; see $base"
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
    failed=1
    return
  fi
  [[ $name == real-* ]] && netns=$(netns_of "$base/out")
  local began=$SECONDS
  kill -"$sig" "$pid"
  wait "$pid" 2>/dev/null || rc=$?
  report "$name" "$base" "$netns" "$began" "$rc" ""
}

for c in "${cases[@]}"; do
  case "$c" in
    soak-*|real-soak-*) soak_case "$c" ;;
    *) real_case "$c" ;;
  esac
done
exit "$failed"
