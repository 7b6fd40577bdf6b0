# Thirty sites of ten taxa hold 28 distinct patterns, so the covariance from
# the observed patterns (probwt 0) has rank 27 of 45: rounding leaves its last
# 18 eigenvalues at about 1e-16 of the largest, some of them positive. They
# count as zero, so the message names eigenvalue 28, and keeping the 27 that
# it leaves gives finite statistics.
ctl() {
  printf 'seqfile ten.phy\ntreefile trees\nntrees 2\nmodel 4\nkappa 4\nprobwt 0\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
ctl >control; "$BIN/skolvar" control; echo "skolvar: status $?"
ctl "neig 28" >control; "$BIN/skolvar" control; echo "skolvar neig 28: status $?"
ctl "neig 27" >control; "$BIN/skolvar" control; echo "skolvar neig 27: status $?"
ctl >control; "$BIN/skolvarfit" control; echo "skolvarfit: status $?"
ctl "neig 27" >control; "$BIN/skolvarfit" control >out; echo "skolvarfit neig 27: status $?, $(wc -l <out) lines, nan lines $(grep -c nan out)"
