# 3000 sites simulated on true.tree: the search must find that tree from the
# neighbour-joining start and from a distant start, with the statistic that
# skolvar gives the true tree under the same covariance method.
ctl() {
  printf 'seqfile six.phy\nmodel 4\nkappa 4\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
stat_of_true() {  # skolvar's statistic of true.tree under method $1
  ctl "treefile true.tree" "probwt $1" >control
  "$BIN/skolvar" control | awk '{ print $1 }'
}
best() { ctl "$@" >control; "$BIN/skolvarfit" control | awk 'NR == 1 { print $1 }'; }
s2=$(stat_of_true 2); s0=$(stat_of_true 0)
[ "$(best)" = "$s2" ] && echo "NJ start finds the true tree" || echo "NJ start: $(best) vs $s2"
[ "$(best "treefile start.tree")" = "$s2" ] && echo "distant start finds the true tree" || echo "distant start differs"
[ "$(best "probwt 0")" = "$s0" ] && echo "probwt 0 finds the true tree" || echo "probwt 0 differs"
# The best tree printed is read back by skolvar with the same statistic.
ctl "ntrees 1" >control
"$BIN/skolvarfit" control | awk '{ print $3 }' >best.tree
ctl "treefile best.tree" >control
[ "$("$BIN/skolvar" control | awk '{ print $1 }')" = "$s2" ] && echo "best tree read back: same statistic"
u=$(best "nneg 0" "probwt 0")
awk -v u="$u" -v c="$s0" 'BEGIN { print (u <= c + 1e-6) ? "unconstrained best at most constrained" : "unconstrained above" }'
# Line counts and order: every evaluated tree, the best few, none.
for nt in -1 3 1000 0 -2; do
  ctl "ntrees $nt" >control
  "$BIN/skolvarfit" control >fit$nt
  echo "ntrees $nt: status $?"
done
awk '
  function q(x, df,   s, t, k) { t = 1; s = 1; for (k = 1; k < df / 2; k++) { t *= x / 2 / k; s += t }; return exp(-x / 2) * s }
  { if (NR > 1 && $1 < prev) bad = bad " unsorted"; prev = $1
    d = $2 - q($1, 6); if (d < 0) d = -d; if (d > 1.5e-6) bad = bad " p" NR
    if ($0 !~ /; $/) bad = bad " end" NR }
  END { print (NR > 10 ? "ntrees -1: many lines" : "ntrees -1: few lines") (bad ? ", bad:" bad : ", ascending, p-values, trailing blanks") }' fit-1
head -n 3 fit-1 | cmp -s - fit3 && echo "ntrees 3: the first three"
cmp -s fit-1 fit1000 && echo "ntrees 1000: every evaluated tree"
echo "ntrees 0 and -2: $(cat fit0 fit-2 | wc -c) bytes"
