# The result lines of brantock and how the settings shape them. The default
# lines are checked by hand: the first tree has every length positive, so the
# unconstrained fit gives it the same statistic; the others are properties.
ctl() {
  printf 'seqfile six.phy\ntreefile trees\nmodel 4\nkappa 4\nntrees 4\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
run() { ctl "$@" >control; "$BIN/brantock" control; }
echo "defaults:"; run | tee default
run >again; cmp -s default again && echo "two runs: identical lines"
echo "nneg 0:"; run "nneg 0" | tee nneg0
echo "nneg -1:"; run "nneg -1" | tee nnegm1
# Without trees the lines keep the statistic, the p-value and the index.
cut -d' ' -f1,2,4 nneg0 >a; cut -d' ' -f1,2,4 nnegm1 >b
cmp -s a b && echo "nneg -1: the fits of nneg 0"
echo "pvalue 0:"; run "pvalue 0" | tee pv0
cut -d' ' -f1,3,4 default >a; cmp -s a pv0 && echo "pvalue 0: the lines without their p-value"
run "pvalue 0" "nneg -1"
run "simwt 0" >s0; run "simwt 6" >s6; cmp -s s0 s6 && echo "simwt 0 and 6 alike"
run "simwt 1" >s1; run "simwt 7" >s7; cmp -s s1 s7 && echo "simwt 1 and 7 alike"
run "simwt 1" "covtree trees" >ct; cmp -s s1 ct || echo "simwt 1 with covtree: its own covariance"
cut -d' ' -f1,3,4 s0 >a; cut -d' ' -f1,3,4 default >b; cmp -s a b && echo "simwt changes only the p-values"
run "probwt 1" >p1; run "probwt 2" >p2; cmp -s p1 p2 && cmp -s p1 default && echo "probwt 1 and 2 alike"
run "probwt 0" "pvalue 0"
run "ntrees 0"; echo "ntrees 0: status $?"
# One random stream for the run: the same tree twice gets the same statistic
# and, from draws made anew per tree, a different p-value; draws shared by all
# trees (simwt 1) give it the same p-value twice.
head -n 1 trees >twice; head -n 1 trees >>twice
ctl "treefile twice" "ntrees 2" | sed '2d' >control; "$BIN/brantock" control | cut -d' ' -f1,2,4
ctl "treefile twice" "ntrees 2" "simwt 1" | sed '2d' >control; "$BIN/brantock" control | cut -d' ' -f1,2,4
