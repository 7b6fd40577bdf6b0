# One site in one state under observed frequencies: the distances have no
# finite positive variance, so both weighted programs stop with one line.
for prog in brantock brantockfit; do
  for pw in 0 1 2; do
    printf 'seqfile seq.phy\ntreefile trees\nmodel 2\nprobwt %s\n' "$pw" >control
    "$BIN/$prog" control; echo "$prog probwt $pw: status $?"
  done
done
