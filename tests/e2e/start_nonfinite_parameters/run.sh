# A shape or a kappa of NaN or infinity has no model behind it: one line,
# status 1, in every program.
for prog in skolvar brantock skolvarfit brantockfit; do
  for kv in "alpha nan" "alpha inf" "kappa inf" "ttratio nan"; do
    printf 'seqfile seq.phy\ntreefile trees\nmodel 4\nkappa 2\n%s\n' "$kv" >control
    "$BIN/$prog" control; echo "$prog $kv: status $?"
  done
done
