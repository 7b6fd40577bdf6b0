# Eee differs from every other taxon at every site where it can: its
# distances have no finite estimate. Every program says so on standard error
# and goes on as specified; the GLS programs' message names the pairs too.
for prog in brantockfit skolvarfit; do
  printf 'seqfile sat40.phy\nmodel 4\nkappa 2\n' >control
  [ "$prog" = skolvarfit ] && printf 'treefile t40.tre\n' >>control
  "$BIN/$prog" control 2>&1; echo "$prog: status $?"
done
for prog in brantock skolvar; do
  printf 'seqfile sat40.phy\nmodel 4\nkappa 2\ntreefile t40.tre\n' >control
  "$BIN/$prog" control 2>&1; echo "$prog: status $?"
done
