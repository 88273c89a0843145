# shellcheck shell=bash
# The benchmark drivers' shared part, sourced by each: starting what a run
# needs, waiting for what it shows, stopping it on a signal, cleaning up on
# every path, and the place scheduler of the sets that run side by side.
#
#   HARNESS_NAME=trace_set.sh; source "$(dirname "$0")/harness.sh"
#
# A driver starts its processes with harness_start (or registers one it
# started itself with harness_own) and what it makes outside its own folder
# with harness_on_exit; harness_cleanup, run on EXIT, ends every process it
# owns (TERM, then KILL after a second) and then runs the registered steps in
# the reverse order. INT and TERM end the driver through the same cleanup,
# with 130 and 143. Nothing here asks for root or touches what the driver did
# not register.

HARNESS_NAME=${HARNESS_NAME:-$(basename "$0")}
harness_pids=()
harness_steps=()
harness_cleaned=0

# harness_fail MESSAGE [STATUS]: the message under the driver's name, then the exit (default 1).
harness_fail() {
  echo "$HARNESS_NAME: $1" >&2
  exit "${2:-1}"
}

harness_need_root() {
  [ "$(id -u)" -eq 0 ] || harness_fail "needs root for network namespaces"
}

# harness_need_tools TOOL...: each on the PATH or executable where named.
harness_need_tools() {
  local tool
  for tool in "$@"; do
    if [[ $tool == */* ]]; then
      [ -x "$tool" ] || harness_fail "$tool is not built"
    else
      command -v "$tool" >/dev/null || harness_fail "$tool is missing (scripts/install-deps.sh)"
    fi
  done
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# alive PID: true while it runs; one that has ended but is not yet reaped (as
# in a trap, where bash reaps later) has ended.
alive() {
  local stat=""
  # read, not $(<...): a process that ends while it is read fails the read,
  # which under set -e must not end the driver
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || [ -n "$stat" ] || return 1
  [[ ${stat##*) } != Z* ]]
}
dead() { ! alive "$1"; }
all_dead() {
  local p
  for p in "$@"; do alive "$p" && return 1; done
  return 0
}

# wait_until MS COMMAND...: polls COMMAND every 50 ms until it succeeds or MS pass.
wait_until() {
  local deadline=$(($(now_ms) + $1)) i
  shift
  for ((i = 0; i < 100000; i++)); do
    "$@" && return 0
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  return 1
}

# sleep_until MS: until that CLOCK_REALTIME millisecond. The sleep runs in the
# background, so that a signal's trap runs at once and not after it.
sleep_until() {
  local left=$(($1 - $(now_ms)))
  if [ "$left" -gt 0 ]; then
    sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))" &
    wait $!
  fi
  return 0
}

# harness_own PID: a process that the cleanup ends.
harness_own() { harness_pids+=("$1"); }

# harness_start VAR COMMAND...: COMMAND in the background, owned; its pid in
# VAR. Redirections belong to the caller: harness_start pid cmd >log 2>&1.
harness_start() {
  local -n harness_pid_var=$1
  shift
  "$@" &
  harness_pid_var=$!
  harness_pids+=("$harness_pid_var")
}

# harness_stop PID SIGNAL MS: the signal, then SIGKILL if it outlives MS; reaps it.
harness_stop() {
  if alive "$1"; then kill "-$2" "$1" 2>/dev/null || true; fi
  wait_until "$3" dead "$1" || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# harness_forget: the processes owned so far have been stopped and reaped.
harness_forget() { harness_pids=(); }

# harness_on_exit COMMAND...: a step of the cleanup, run after the processes
# have ended (namespaces, temporary folders), the last registered first.
harness_on_exit() {
  local step
  printf -v step '%q ' "$@"
  harness_steps+=("$step")
}

harness_cleanup() {
  [ "$harness_cleaned" -eq 0 ] || return 0
  harness_cleaned=1
  set +e
  local p i
  for p in "${harness_pids[@]}"; do alive "$p" && kill -TERM "$p" 2>/dev/null; done
  # a second for all of them together, then SIGKILL
  if ! wait_until 1000 all_dead "${harness_pids[@]}"; then
    for p in "${harness_pids[@]}"; do alive "$p" && kill -KILL "$p" 2>/dev/null; done
  fi
  for p in "${harness_pids[@]}"; do wait "$p" 2>/dev/null; done
  for ((i = ${#harness_steps[@]} - 1; i >= 0; i--)); do eval "${harness_steps[$i]}" 2>/dev/null; done
  return 0
}
trap harness_cleanup EXIT
trap 'harness_cleanup; exit 130' INT
trap 'harness_cleanup; exit 143' TERM

# harness_commit DIR: the checkout's short commit, and whether source/ has
# uncommitted changes: what a result file names as the korvanta it measured.
# A copy of bench/ run outside the checkout (so that the checkout's scripts
# can change meanwhile) names it in BENCH_COMMIT.
harness_commit() {
  local commit
  if [ -n "${BENCH_COMMIT:-}" ]; then
    echo "$BENCH_COMMIT"
    return 0
  fi
  commit=$(git -C "$1" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$1" diff --quiet HEAD -- source 2>/dev/null || commit="$commit with uncommitted changes in source/"
  echo "$commit"
}

# run_in_places JOBS FIRST_SLOT RUN_FUNCTION ITEM...: runs RUN_FUNCTION ITEM
# SLOT in the background for every item, at most JOBS at once, each in a
# place of its own whose slot (FIRST_SLOT + place) no run beside it has.
# An item's id is its text up to the first "|". On return place_status[ID]
# holds each run's exit status and places_elapsed the seconds they took. A
# signal stops every run (each run's own trap cleans up after it) and ends the
# driver. RUN_FUNCTION should exec its command, so that the signal reaches it.
declare -A place_status=()
places_elapsed=0
run_in_places() {
  local jobs=$1 first=$2 run=$3
  shift 3
  local -a items=("$@") free=() runs=()
  local -A slot_of=() id_of=()
  local s next=0 round slot item done_pid rc started
  for ((s = 0; s < jobs; s++)); do free+=("$((first + s))"); done
  trap 'set +e; for p in "${runs[@]}"; do kill -TERM "$p" 2>/dev/null; done; wait
        echo "$HARNESS_NAME: stopped; the runs have ended" >&2; exit 1' INT TERM
  started=$(date +%s)
  # one pass per start or finish: bounded by twice the runs
  for ((round = 0; round < 2 * ${#items[@]} + 2; round++)); do
    if [ "$next" -lt "${#items[@]}" ] && [ "${#free[@]}" -gt 0 ]; then
      slot=${free[0]}
      free=("${free[@]:1}")
      item=${items[$next]}
      echo "$(date -u +%H:%M:%S) start ${item%%|*} in slot $slot"
      "$run" "$item" "$slot" &
      runs+=($!)
      slot_of[$!]=$slot
      id_of[$!]=${item%%|*}
      next=$((next + 1))
      continue
    fi
    [ "${#slot_of[@]}" -gt 0 ] || break
    done_pid=""
    rc=0
    wait -n -p done_pid "${!slot_of[@]}" || rc=$?
    [ -n "$done_pid" ] || continue
    place_status[${id_of[$done_pid]}]=$rc
    echo "$(date -u +%H:%M:%S) end ${id_of[$done_pid]} status $rc"
    free+=("${slot_of[$done_pid]}")
    unset "slot_of[$done_pid]" "id_of[$done_pid]"
  done
  trap 'harness_cleanup; exit 130' INT
  trap 'harness_cleanup; exit 143' TERM
  places_elapsed=$(($(date +%s) - started))
}

# run_seconds OPTIONS: the -t of a bitrate_link.sh option string (default 60).
run_seconds() {
  if [[ " $1 " =~ \ -t\ ([0-9]+)\  ]]; then echo "${BASH_REMATCH[1]}"; else echo 60; fi
}
