# A covariance that holds a number that is not finite, read or computed, ends
# the run with one line naming where it came from, before it is decomposed,
# used or written; a fit whose weights overflow prints no infinite statistic.
ctl() {
  printf 'seqfile five.phy\nmodel 4\nkappa 4\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
cp tiny.cov earlier.cov
# nan.cov: a NaN in one element of a covariance of these data.
ctl "probwt 0" "covfile nan.cov" "ocovfile earlier.cov" >control; "$BIN/skolvarfit" control
echo "skolvarfit, NaN in covfile: status $?"
ctl "simwt 1" "covfile nan.cov" "treefile big.tre" "ocovfile earlier.cov" >control; "$BIN/brantock" control
echo "brantock, NaN in covfile: status $?"
# A branch of length 1000 on the covtree leaves no defined pattern probability.
ctl "simwt 1" "covtree big.tre" "treefile big.tre" "ocovfile earlier.cov" >control; "$BIN/brantock" control
echo "brantock, covtree with a length of 1000: status $?"
ctl "probwt 1" "covtree big.tre" "treefile big.tre" >control; "$BIN/skolvar" control
echo "skolvar, covtree with a length of 1000: status $?"
cmp -s tiny.cov earlier.cov && echo "earlier.cov whole"
# tiny.cov: variances of 1e-320, finite, but weights beyond the doubles.
ctl "probwt 0" "covfile tiny.cov" >control; "$BIN/skolvarfit" control
echo "skolvarfit, variances of 1e-320: status $?"
# One site under a continuous gamma of shape 1e-300: the start tree's own
# covariance is undefined.
printf 'seqfile one_site.phy\nmodel 0\nalpha 1e-300\n' >control; "$BIN/skolvarfit" control 2>/dev/null
echo "skolvarfit, undefined covariance at the start tree: status $?"
