# Shared by the window suites: result counting, Big5 texts, and running the
# patch stub under Wine in the background. Expects $wine, $driver and $work
# (tests/shell_e2e/wine_session.sh); the stub runs under $stub_wine, by
# default $wine, so an i686 stub can be driven by an x86_64 driver.

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1${2:+: $2}"; }
# check NAME COMMAND...: one result line per check.
check() {
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

# UTF-8 text -> code page 950 bytes.
big5() { printf '%s' "$1" | iconv -f UTF-8 -t CP950; }

drive() { wine_step "driver step '$*'" "$wine" "$driver" "$@"; }

# start_stub DIR EXE [ARGS...]: runs the patch in DIR in the background.
start_stub() {
  local dir=$1; shift
  (cd "$dir" && exec "${stub_wine:-$wine}" "$@") >>"$work/stub.log" 2>&1 &
  stub_pid=$!
}
# stub_wait: waits (at most wine_step_timeout) for the stub; its exit code
# in stub_rc.
# Runs in the calling shell, the stub's parent, so that wait can reap it.
stub_wait() {
  local i
  stub_rc=timeout
  for i in $(seq $((${wine_step_timeout:-60} * 10))); do
    if ! kill -0 "$stub_pid" 2>/dev/null ||
       [ "$(cut -d' ' -f3 "/proc/$stub_pid/stat" 2>/dev/null)" = Z ]; then
      wait "$stub_pid"
      stub_rc=$?
      return
    fi
    sleep 0.1
  done
  echo "  the stub did not end within ${wine_step_timeout:-60} s" >&2
  kill "$stub_pid" 2>/dev/null
  wait "$stub_pid" 2>/dev/null
}
# Ends a stub that a failed test left running.
stop_stub() {
  if kill -0 "$stub_pid" 2>/dev/null; then
    kill "$stub_pid" 2>/dev/null
    wait "$stub_pid" 2>/dev/null
  fi
  return 0
}
# exit_is CODE: the stub ended with CODE.
exit_is() {
  stub_wait
  [ "$stub_rc" = "$1" ] && return 0
  echo "  exit code $stub_rc, expected $1" >&2
  return 1
}

# log_lines DUMP: the log list, one line each, as code page 950 bytes.
log_lines() { grep -a '^line=' "$1" | cut -d= -f2-; }
# expect_lines DUMP UTF8-LINES...: the log is exactly these lines.
expect_lines() {
  local dump=$1; shift
  local want=$work/want.txt got=$work/got.txt l
  : >"$want"
  for l in "$@"; do big5 "$l" >>"$want"; printf '\n' >>"$want"; done
  log_lines "$dump" >"$got"
  cmp -s "$want" "$got" && return 0
  echo "  log differs; got:" >&2
  iconv -f CP950 -t UTF-8 "$got" | sed 's/^/    | /' >&2
  return 1
}
# expect_box FILE CAPTION TEXT: a box's exact texts, as the driver dumps them
# ("caption=...\ntext=..." in code page 950; TEXT in UTF-8, may hold \r).
expect_box() {
  local want=$work/want-box.txt
  { printf 'caption='; big5 "$2"; printf '\ntext='; big5 "$3"; printf '\n'; } >"$want"
  cmp -s "$want" "$1" && return 0
  echo "  box differs; got:" >&2
  iconv -f CP950 -t UTF-8 "$1" | cat -A | sed 's/^/    | /' >&2
  return 1
}
no_staging_left() { ! ls -d "$1"/PATCH*.TMP >/dev/null 2>&1; }
