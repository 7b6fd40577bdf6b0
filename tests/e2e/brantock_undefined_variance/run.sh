# One site under a continuous gamma of shape 1e-300 (nearly every site has
# rate 0): nothing can change, the distances have no finite positive
# variance, and both weighted programs stop with one line.
for prog in brantock brantockfit; do
  for pw in 0 1 2; do
    printf 'seqfile seq.phy\ntreefile trees\nmodel 0\nalpha 1e-300\nprobwt %s\n' "$pw" >control
    "$BIN/$prog" control; echo "$prog probwt $pw: status $?"
  done
done
