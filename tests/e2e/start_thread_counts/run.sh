# OMP_NUM_THREADS far above the processors (65536 and more once overflowed
# the OpenMP runtime's stack) is cut to the processors the process may run
# on: the results are those of one thread.
export LC_ALL=C
[ -d "${SKOLVAR_EXAMPLES:-}" ] || { echo "SKOLVAR_EXAMPLES names no folder"; exit 2; }
cp -r "$SKOLVAR_EXAMPLES" examples
for ctl in examples/skolvar_carnivores.ctl examples/brantock_vertebrates.ctl; do
  prog=$(basename "$ctl" | cut -d_ -f1)
  OMP_NUM_THREADS=1 timeout 60 "$BIN/$prog" "$ctl" >one 2>/dev/null
  for t in 70000 65536 300; do
    OMP_NUM_THREADS=$t timeout 60 "$BIN/$prog" "$ctl" >out 2>/dev/null
    rc=$?
    if cmp -s one out; then
      echo "$ctl, OMP_NUM_THREADS=$t: status $rc, the lines of one thread"
    else
      echo "$ctl, OMP_NUM_THREADS=$t: status $rc, other lines:"
      head -n 5 out
    fi
  done
done
