# Settings that end a run after the distances or after the covariance, and an
# empty tree list: status 0 and no output at all.
for kv in "nneg 2" "nneg 3" "nneg 3|probwt 0" "probwt 4" "ntrees 0" "ntrees 0|probwt 5"; do
  { printf 'seqfile four.phy\ntreefile four.trees\nntrees 2\nmodel 4\nkappa 4\n'; printf '%s\n' "$kv" | tr '|' '\n'; } >control
  "$BIN/skolvar" control >out
  echo "$kv: status $?, $(wc -c <out) bytes"
done
