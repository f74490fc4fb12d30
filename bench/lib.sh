# Helpers shared by the benchmark scripts, sourced once $sim and $work are set.

# Waits until the file holds the text; ends the script, showing the file, when
# the process has gone or 30 s have passed.
wait_for() { # file, text, pid
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  echo "not ready: $2" >&2
  cat "$1" >&2
  exit 1
}

# Starts the simulator with the options given, its output in $work/sim.out;
# sets sim_pid at once (for the caller's cleanup), then tcp and udp to its
# ports once it listens.
start_sim() { # options...
  "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  wait_for "$work/sim.out" '^listening ' "$sim_pid"
  read -r tcp udp < <(sed -n 's/^listening tcp=\([0-9]*\) udp=\([0-9]*\).*/\1 \2/p' "$work/sim.out")
}
