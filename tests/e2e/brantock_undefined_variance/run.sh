# One site under a single rate class of rate 0: nothing can change, the
# distances have no finite positive variance, and both weighted programs stop
# with one line.
for prog in brantock brantockfit; do
  for pw in 0 1 2; do
    printf 'seqfile seq.phy\ntreefile trees\nmodel 0\nratefile rates\nnrate 1\nprobwt %s\n' "$pw" >control
    "$BIN/$prog" control; echo "$prog probwt $pw: status $?"
  done
done
