# The binary covariance file of brantock: the single covariance (simwt 0 or
# 1) is written when asked, and a later run that reads it prints the same
# lines whatever its simwt; the default (one covariance per tree) neither
# reads nor writes it; a file of the wrong size or a failed write ends the
# run with its message.
ctl() {
  printf 'seqfile six.phy\ntreefile trees\nmodel 4\nkappa 4\nntrees 2\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
run() { ctl "$@" >control; "$BIN/brantock" control; }
run "simwt 1" "ocovfile one.cov" >written
echo "written: status $?, $(wc -l <written) lines, one.cov $(wc -c <one.cov) bytes"
run "simwt 1" "covfile one.cov" "ocovfile copy.cov" >read1
cmp -s written read1 && echo "read back: same lines"
cmp -s one.cov copy.cov && echo "ocovfile beside covfile: the matrix read"
run "simwt 0" "covfile one.cov" >read0
cmp -s written read0 && echo "read with simwt 0: same lines"
run "simwt 0" "pvalue 0" "ocovfile obs.cov" >/dev/null
echo "pvalue 0: obs.cov $(wc -c <obs.cov) bytes"
run "simwt 0" >obs; run "simwt 1" "covfile obs.cov" >obs_read
cmp -s obs obs_read && echo "observed-pattern covariance read back: same lines"
run >default; run "covfile one.cov" "ocovfile none.cov" >default_files
cmp -s default default_files && echo "simwt 2: covfile ignored, none.cov $([ -e none.cov ] && echo created || echo not created)"
# A run that does not write the covariance leaves an earlier file as it was.
cp one.cov kept.cov; run "ocovfile kept.cov" >/dev/null
cmp -s one.cov kept.cov && echo "simwt 2: an earlier kept.cov left whole"
head -c 1792 one.cov >short.cov
run "simwt 1" "covfile short.cov"; echo "short covfile: status $?"
cat one.cov one.cov >long.cov
run "simwt 1" "covfile long.cov"; echo "long covfile: status $?"
run "simwt 1" "ocovfile /dev/full"; echo "full device: status $?"
# A write that fails midway (the file-size limit stops it after 1 KB) names
# the file, leaves the earlier one whole and no partial file beside it.
cp one.cov earlier.cov
ctl "simwt 1" "ocovfile earlier.cov" >control
( ulimit -f 1; trap '' XFSZ; exec "$BIN/brantock" control ) | cat; echo "size limit: status ${PIPESTATUS[0]}"
cmp -s one.cov earlier.cov && echo "size limit: earlier.cov whole"
echo "partial files left: $(ls -A | grep -c -e part -e '^\.ocovfile')"
