# nneg 1 fits non-negative lengths; every other value fits unconstrained
# ones, the same search as nneg 0. Some of the trees the search evaluates
# need negative lengths, so the two fits tell apart.
for nneg in 0 2 7 -3 1; do
  printf 'seqfile six.phy\nmodel 4\nkappa 4\nprobwt 0\nntrees -1\nnneg %s\n' $nneg >control
  "$BIN/skolvarfit" control >fit$nneg
  echo "nneg $nneg: status $?, $(wc -l <fit$nneg) trees, $(grep -c ':-' fit$nneg) with negative lengths"
done
for nneg in 2 7 -3 1; do
  cmp -s fit0 fit$nneg && echo "nneg $nneg: the lines of nneg 0" || echo "nneg $nneg: lines unlike those of nneg 0"
done
