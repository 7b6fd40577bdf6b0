# The shipped brantock example (HKY85, simwt 2) under a continuous gamma of
# ever larger shape: every shape prints the results of no gamma at all. The
# shape 1e12 used to print 5.189996 for 5.186090, and 1e16 and 1e20 a
# statistic of 0 with every length 0.05.
for alpha in -1 1e8 1e12 1e16 1e20; do
  printf 'seqfile carnivores_dna.phy\ntreefile carnivores.trees\nntrees 5\nnchar 4\nmodel 4\nkappa 4\nalpha %s\nsimwt 2\n' \
    "$alpha" >control
  echo "alpha $alpha"
  "$BIN/brantock" control; echo "status $?"
done
