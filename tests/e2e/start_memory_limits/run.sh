# The shipped examples under address-space limits (ulimit -v), as batch
# systems set them: the threads, their stacks and their BLAS buffers must fit
# the limit. Under 1 GB every example prints exactly what it prints without
# a limit, and so it does under 4 GB when OMP_NUM_THREADS asks for 70000 or
# 300 threads, or OMP_STACKSIZE for stacks of 1 GB; under 500 MB and 150 MB
# it prints that or only "not enough memory for a run of this size" (status
# 1). The timeout turns a hang into a failure. The sanitizers reserve
# terabytes of address space: their build skips the case.
if [ "${SKOLVAR_SANITIZED:-0}" = 1 ]; then
  echo "skipped: no address-space limit under the sanitizers"
  exit 77
fi
export LC_ALL=C
[ -d "${SKOLVAR_EXAMPLES:-}" ] || { echo "SKOLVAR_EXAMPLES names no folder"; exit 2; }
cp -r "$SKOLVAR_EXAMPLES" examples
short="not enough memory for a run of this size"
# limited KB [VAR=value...]: the example's run under a limit of KB kB.
limited() {
  local kb=$1
  shift
  (ulimit -v "$kb" && exec env "$@" timeout 60 "$BIN/$prog" "$ctl") >out 2>/dev/null
}
for ctl in examples/*.ctl; do
  prog=$(basename "$ctl" | cut -d_ -f1)
  timeout 60 "$BIN/$prog" "$ctl" >free 2>/dev/null
  echo "$ctl: status $? without a limit"
  for setting in "1000000" "4000000 OMP_NUM_THREADS=70000" "4000000 OMP_NUM_THREADS=300" \
                 "4000000 OMP_NUM_THREADS=8 OMP_STACKSIZE=1G"; do
    # shellcheck disable=SC2086 # the limit, then the settings
    set -- $setting
    limited "$@"
    rc=$?
    kb=$1
    shift
    if cmp -s free out; then
      echo "  under $kb kB${*:+ with $*}: status $rc, the same lines"
    else
      echo "  under $kb kB${*:+ with $*}: status $rc, other lines:"
      head -n 5 out
    fi
  done
  for kb in 500000 150000; do
    limited "$kb"
    rc=$?
    if { [ "$rc" = 0 ] && cmp -s free out; } || { [ "$rc" = 1 ] && [ "$(cat out)" = "$short" ]; }; then
      echo "  under $kb kB: the same lines, or the one line"
    else
      echo "  under $kb kB: status $rc:"
      head -n 5 out
    fi
  done
done
