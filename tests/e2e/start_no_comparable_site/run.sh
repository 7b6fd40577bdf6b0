# Pan and Gorilla share no comparable site: every program ends with the one
# line that says so, and standard error (shown here too) carries no note
# calling that pair's distance, the start value 0.1, saturated.
for prog in skolvar brantock skolvarfit brantockfit; do
  printf 'seqfile seq.phy\nmodel 0\n' >control
  case $prog in skolvar | brantock) printf 'treefile trees\n' >>control ;; esac
  "$BIN/$prog" control 2>&1; echo "$prog: status $?"
done
