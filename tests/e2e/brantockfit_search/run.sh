# The SPR search under WLS. Checked by properties: the p-value is the
# chi-square tail with npairs - (2n-3) = 6 degrees of freedom, in closed form
# exp(-x/2) (1 + x/2 + x^2/8); the best tree tested by brantock gets the same
# statistic; the start tree from a file leads to the same best tree.
ctl() {
  printf 'seqfile six.phy\nmodel 4\nkappa 4\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
run() { ctl "$@" >control; "$BIN/brantockfit" control; }
echo "defaults:"; run | tee best
awk '{ x = $1; printf "p-value by hand: %f\n", exp(-x / 2) * (1 + x / 2 + x * x / 8) }' best
cut -d' ' -f3 best >best.tree
printf 'seqfile six.phy\ntreefile best.tree\nmodel 4\nkappa 4\npvalue 0\n' >control
"$BIN/brantock" control | awk '{ printf "brantock on that tree: %s\n", $1 }'
grep -c ' $' best | awk '{ printf "lines ending in a blank: %s\n", $1 }'
run "ntrees -1" >all
echo "ntrees -1: $(wc -l <all) lines"
cut -d' ' -f1 all | sort -c -g && echo "ascending statistics"
awk '{ x = $1; if (sprintf("%f", exp(-x / 2) * (1 + x / 2 + x * x / 8)) != $2) bad++ } END { print "p-values off: " bad + 0 }' all
head -n 3 all >top3; run "ntrees 3" >three; cmp -s top3 three && echo "ntrees 3: the first three of them"
run "ntrees 100000" >many; cmp -s all many && echo "ntrees above the count: every tree evaluated"
echo "ntrees 0: $(run "ntrees 0" | wc -l) lines, ntrees -2: $(run "ntrees -2" | wc -l) lines"
run "treefile start.tree" >from_file; cmp -s best from_file && echo "start tree from the file: same best tree"
run "nneg 0" >u0; run "nneg -1" >um1; cmp -s u0 um1 && echo "nneg -1 fits like nneg 0"
cat u0
run "neig 12" >n12; cut -d' ' -f1,3 n12 >a; cut -d' ' -f1,3 best >b
cmp -s a b && ! cmp -s n12 best && echo "neig 12: the same fit, another p-value"
echo "probwt 0:"; run "probwt 0"
echo "probwt 2:"; run "probwt 2"
run "nneg 2"; echo "nneg 2: status $?"
run "treefile broken.tree"; echo "broken start tree: status $?"
