# Three taxa: the tree fits the three distances exactly and there is no
# residual space, so every simulated residual sum of squares is 0 and the
# simulated p-value is 0 (no sum is strictly greater than the statistic).
ctl() {
  printf 'seqfile three.phy\ntreefile trees\nmodel 0\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
for kv in "simwt 2" "simwt 0" "simwt 1" "nneg 0"; do
  ctl "$kv" >control; "$BIN/brantock" control | cut -d' ' -f1,2,4; echo "$kv: status $?"
done
