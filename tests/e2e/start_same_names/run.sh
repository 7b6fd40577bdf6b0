# Two taxa of the same name would print as two leaves of that name, and no
# tree file could name both: every program stops with one line naming the
# name and both taxa.
for prog in skolvar brantock skolvarfit brantockfit; do
  printf 'seqfile five.phy\ntreefile five.tre\nmodel 4\nkappa 4\n' >control
  "$BIN/$prog" control
  echo "$prog: status $?"
done
