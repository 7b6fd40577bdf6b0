# The per-site score covariance (probwt 5) with its inverse-information
# diagonal need not be positive definite: on these proteins under WAG its
# smallest of the 15 eigenvalues is negative, so keeping all 15 has no real
# transform and must end with a message, while keeping 14 gives finite lines.
ctl() {
  printf 'seqfile six.phy\ntreefile one.tree\nnchar 20\nmodel 2\naaRatefile wag.dat\nprobwt 5\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
ctl >control; "$BIN/skolvar" control; echo "skolvar: status $?"
ctl "treefile one.tree" >control; "$BIN/skolvarfit" control; echo "skolvarfit: status $?"
ctl "neig 14" >control; "$BIN/skolvar" control >out; echo "skolvar neig 14: status $?, nan lines $(grep -c nan out)"
ctl "neig 14" >control; "$BIN/skolvarfit" control >out; echo "skolvarfit neig 14: status $?, nan lines $(grep -c nan out)"
