# Rate classes with a negative or non-finite rate or probability end the run
# with one line naming the ratefile and the class.
for f in negrate negprob nanprob infrate; do
  printf 'seqfile seq.phy\ntreefile trees\nmodel 0\nnrate 2\nratefile %s\n' "$f" >control
  "$BIN/brantock" control; echo "$f: status $?"
done
