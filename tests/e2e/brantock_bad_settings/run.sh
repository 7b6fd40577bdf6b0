# Settings that would leave a statistic or the covariance unset end the run
# with one line and status 1 before any result; so does a broken tree.
ctl() {
  printf 'seqfile six.phy\ntreefile trees\nmodel 4\nkappa 4\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
for kv in "nneg 2" "simwt 3" "simwt 5" "simwt 8" "simwt -1" "treefile broken.trees"; do
  ctl "$kv" >control; "$BIN/brantock" control; echo "$kv: status $?"
done
