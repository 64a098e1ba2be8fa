# Sourced by scripts/test.sh: a GoogleTest program under Wine run in a few
# processes (GoogleTest's own sharding), each with a short bound, where only
# a process that stalled or crashed runs again, once. Under qemu-user a
# 32-bit Wine process now and then stops for good (every thread asleep) or
# dies; this keeps what that costs to one shard's time.
#
#   bounded_run LOG IDLE MAX COMMAND...
#       runs COMMAND with its output in LOG and ends it, with every process
#       it started, when none of them used any CPU for IDLE seconds (a stall)
#       or after MAX seconds. Returns COMMAND's status, or 124 when ended;
#       bounded_why says why it was ended (empty when it was not).
#   gtest_results LOG...
#       one line per test, "NAME OK" or "NAME FAILED": of the logs that
#       reached a test, the last one decides.
#   gtest_sharded NAME PREFIX SHARDS LOADER EXE [GTEST ARGS...]
#       runs EXE under LOADER in the Wine prefix PREFIX, in SHARDS processes
#       one after the other; a shard that ends without GoogleTest's summary
#       (stalled, crashed, past its bound) runs once more. Logs in
#       build/NAME-tests.K.log (and .K.again.log). Sets shard_passed,
#       shard_failed (each test once, and one failure for each shard that
#       never ended with its summary) and appends to shard_notes one line
#       for each shard that ran again. Bounds: shard_idle (default 60 s)
#       and shard_timeout (default 600 s).
# Needs wineserver and wine_kill_rest (tests/shell_e2e/wine_session.sh).

# tree_scan PID: tree_pids, PID and every process below it; tree_ticks,
# the CPU ticks they used so far (with those of children already waited
# for).
tree_scan() {
  local root=$1 pid line rest f
  local -A kids=()
  for f in /proc/[0-9]*/stat; do
    { read -r line <"$f"; } 2>/dev/null || continue
    pid=${f#/proc/}; pid=${pid%/stat}
    rest=${line##*) }
    # shellcheck disable=SC2086
    set -- $rest
    kids[$2]+=" $pid"
  done
  local -a todo=("$root")
  tree_pids=() tree_ticks=0
  while [ ${#todo[@]} -gt 0 ]; do
    pid=${todo[0]}; todo=("${todo[@]:1}")
    { read -r line <"/proc/$pid/stat"; } 2>/dev/null || continue
    tree_pids+=("$pid")
    rest=${line##*) }
    # shellcheck disable=SC2086
    set -- $rest
    # utime stime cutime cstime
    tree_ticks=$((tree_ticks + ${12} + ${13} + ${14} + ${15}))
    # shellcheck disable=SC2206
    todo+=(${kids[$pid]:-})
  done
}

bounded_run() {
  local log=$1 idle=$2 max=$3; shift 3
  bounded_why=
  "$@" >"$log" 2>&1 &
  local pid=$!
  # The shell's own note on a job killed by a signal ("Killed") stays out:
  # the caller says how the process ended.
  bounded_watch "$pid" "$idle" "$max" 2>/dev/null
}

bounded_watch() {
  local pid=$1 idle=$2 max=$3 t0 now last_change last=-1 n=0
  t0=$(date +%s); last_change=$t0
  while kill -0 "$pid"; do
    sleep 1
    n=$((n + 1))
    [ $((n % 5)) = 0 ] || continue
    now=$(date +%s)
    tree_scan "$pid"
    if [ "$tree_ticks" != "$last" ]; then last=$tree_ticks; last_change=$now; fi
    if [ $((now - last_change)) -ge "$idle" ]; then
      bounded_why="stalled: no CPU used for $idle s"
    elif [ $((now - t0)) -ge "$max" ]; then
      bounded_why="past its bound of $max s"
    fi
    if [ -n "$bounded_why" ]; then
      kill -9 "${tree_pids[@]}"
      wait "$pid"
      return 124
    fi
  done
  wait "$pid"
}

gtest_results() {
  # "[       OK ] Suite.Name (3 ms)", "[  FAILED  ] Suite.Name, where
  # GetParam() = 2 (3 ms)"; the list after the summary has no time. Lines
  # from Wine end in CR LF.
  awk '
    { sub(/\r$/, "") }
    /^\[       OK \] [^ ]+ \([0-9]+ ms\)$/ { r[$4] = "OK"; if (!($4 in seen)) { seen[$4] = 1; order[n++] = $4 } }
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ {
      name = $4; sub(/,$/, "", name); r[name] = "FAILED"
      if (!(name in seen)) { seen[name] = 1; order[n++] = name }
    }
    END { for (i = 0; i < n; i++) print order[i], r[order[i]] }
  ' "$@"
}

# The test a log was in when it stopped: its last "[ RUN ]" without a result.
gtest_last_started() {
  awk '{ sub(/\r$/, "") } /^\[ RUN      \] / { t = $4 } /^\[       OK \] |^\[  FAILED  \] |^\[  SKIPPED \] / { if ($4 == t || $4 == t ",") t = "" } END { print t }' "$1"
}

# shard_sums LOG...: "N passed, N failed", each test once.
shard_sums() {
  gtest_results "$@" | awk '$2 == "OK" { o++ } $2 == "FAILED" { f++ } END { printf "%d passed, %d failed\n", o, f }'
}

gtest_has_summary() { grep -qE '^\[==========\] [0-9]+ tests? from .* ran' "$1"; }

# shard_try NAME PREFIX SHARDS K LOG LOADER EXE [GTEST ARGS...]: one run of
# shard K; 0 when it ended with its summary, else shard_why says how it
# ended and where, and nothing of it is left in the prefix.
shard_try() {
  local name=$1 prefix=$2 shards=$3 k=$4 log=$5 rc at; shift 5
  WINEPREFIX=$prefix GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$((k - 1)) \
    bounded_run "$log" "${shard_idle:-60}" "${shard_timeout:-600}" "$@"
  rc=$?
  gtest_has_summary "$log" && return 0
  shard_why=${bounded_why:-"ended without its summary, exit status $rc"}
  at=$(grep -m1 -oE '\*\*\* stack smashing detected \*\*\*|qemu: uncaught target signal [0-9]+' "$log")
  [ -z "$at" ] || shard_why+="; $at"
  at=$(gtest_last_started "$log")
  [ -z "$at" ] || shard_why+=", in $at"
  # Whatever is left of it (a process still starting, a debugger it
  # started) goes before anything else runs in the prefix.
  WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1
  wine_kill_rest "$prefix"
  return 1
}

gtest_sharded() {
  local name=$1 prefix=$2 shards=$3; shift 3
  local k log again t0 t1 first_why ok bad _
  local -a logs=() mine
  shard_passed=0 shard_failed=0
  for k in $(seq 1 "$shards"); do
    log=build/$name-tests.$k.log again=build/$name-tests.$k.again.log
    rm -f "$log" "$again"
    mine=("$log")
    t0=$(date +%s)
    if ! shard_try "$name" "$prefix" "$shards" "$k" "$log" "$@"; then
      first_why=$shard_why
      echo "$name: shard $k/$shards $first_why; running it again"
      mine+=("$again")
      t1=$(date +%s)
      if shard_try "$name" "$prefix" "$shards" "$k" "$again" "$@"; then
        shard_notes+=("$name shard $k/$shards ran again ($first_why); the second run ended in $(($(date +%s) - t1)) s: $(shard_sums "$again")")
      else
        shard_notes+=("$name shard $k/$shards ran again ($first_why); the second run failed too ($shard_why)")
        shard_failed=$((shard_failed + 1))
      fi
    fi
    logs+=("${mine[@]}")
    echo "$name: shard $k/$shards: $(shard_sums "${mine[@]}") ($(($(date +%s) - t0)) s)"
  done
  WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1
  read -r ok _ bad _ < <(shard_sums "${logs[@]}")
  shard_passed=$ok
  shard_failed=$((shard_failed + bad))
  gtest_results "${logs[@]}" | awk '$2 == "FAILED" { print "[  FAILED  ] " $1 }'
}
