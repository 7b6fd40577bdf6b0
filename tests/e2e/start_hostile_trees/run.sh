# Tree text that once took the reader quadratic time or flooded the screen.
# Nesting deeper than the taxa allow fails at once, in tree files, covtree
# and start trees alike; a tree of 46341 taxa nested to the full depth, with
# long lengths, is read in time linear in its 2.5 MB (a quadratic reader
# needs most of a minute, hence the timeouts); a long label is shown cut to
# its first 40 characters.
deep=300000
awk -v d=$deep 'BEGIN { for (i = 0; i <= d; i++) printf "("; printf "Ara,Bos)"
  for (i = 1; i < d; i++) printf ",X)"; printf ",Canis,Dama);\n" }' >deep.tre
awk 'BEGIN { s = "x"; while (length(s) < 1000000) s = s s; printf "((Ara,Bos),Canis,(Dama,%s));\n", s }' >label.tre
n=46341
awk -v n=$n 'BEGIN { printf "%d 1\n", n; for (i = 1; i <= n; i++) printf "t%-9d%s\n", i, (i % 2 ? "A" : "C") }' >many.phy
awk -v n=$n 'BEGIN { len = ":0.12345678901234567890"
  for (i = 1; i < n; i++) printf "("; printf "t1%s,t2%s)", len, len
  for (i = 3; i <= n; i++) printf "%s,t%d%s)", len, i, len
  printf ";\n(t1,t2,Homo);\n" }' >many.tre
run() {
  prog=$1; shift
  { printf 'model 4\nkappa 4\n'; printf '%s\n' "$@"; } >control
  timeout 10 "$BIN/$prog" control
  echo "status $?"
}
run skolvar "seqfile five.phy" "treefile deep.tre"
run brantock "seqfile five.phy" "treefile deep.tre"
run skolvar "seqfile five.phy" "treefile five.tre" "probwt 1" "covtree deep.tre"
run skolvarfit "seqfile five.phy" "treefile deep.tre"
run brantockfit "seqfile five.phy" "treefile deep.tre"
run skolvar "seqfile five.phy" "treefile label.tre"
run skolvar "seqfile many.phy" "treefile many.tre" "ntrees 2"
