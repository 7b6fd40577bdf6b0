# A run ended by SIGTERM, SIGINT or SIGHUP while its new covariance file
# waits beside the path removes that file and still ends by the signal
# (status 128 + its number), with no result line; the earlier file stays
# whole. The run is caught mid-way: it writes the matrix within a second
# and its 2000 trees take many more. A signal that is ignored when the run
# starts (SIGHUP under nohup) stays ignored. Every wait is bounded.
set -m  # each run and each watchdog in a process group of its own
yes "$(cat thirty.tree)" | head -n 2000 >trees
printf 'seqfile thirty.phy\ntreefile trees\nntrees 2000\nmodel 4\nkappa 4\nsimwt 1\nocovfile kept.cov\n' >control
printf 'earlier' >kept.cov
size=$((8 * 435 * 435))  # 30 taxa, 435 pairs
written() {
  for f in .ocovfile-*; do [ -f "$f" ] && [ "$(stat -c %s "$f")" = "$size" ] && return 0; done
  return 1
}
kill_midway() {  # $1: the signals sent, in order; the rest: how env sets them up
  local sigs=$1 i status; shift
  env "$@" "$BIN/brantock" control >out 2>/dev/null &
  local pid=$!
  for ((i = 0; i < 1200; i++)); do
    written || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.05
  done
  written && echo "${sigs// /, then }: the new file waits beside kept.cov"
  for s in $sigs; do kill -"$s" "$pid"; done
  (sleep 120; kill -KILL "$pid") 2>/dev/null & local watchdog=$!
  wait "$pid"; status=$?
  kill -- -"$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null
  echo "  status $status, $(wc -l <out) result lines, kept.cov holds: $(cat kept.cov)," \
    "temporary files left: $(ls -A | grep -c '^\.ocovfile')"
}
# A shell without job control starts background commands with SIGINT
# ignored, and the run may inherit other signals ignored: env gives them
# their default actions first.
kill_midway TERM --default-signal=INT,TERM,HUP
kill_midway INT --default-signal=INT,TERM,HUP
kill_midway HUP --default-signal=INT,TERM,HUP
kill_midway "HUP TERM" --default-signal=INT,TERM --ignore-signal=HUP
