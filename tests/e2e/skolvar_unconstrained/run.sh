# Unconstrained against non-negative fits on the same trees: a minimum
# without constraints is never above the constrained one, it reaches
# negative lengths on a wrong tree, and on the true tree (whose lengths are
# all positive) both fits agree.
for nneg in 1 0; do
  printf 'seqfile six.phy\ntreefile trees\nntrees 4\nmodel 4\nkappa 4\nprobwt 0\nnneg %s\n' $nneg >control
  "$BIN/skolvar" control >fit$nneg
done
awk 'NR == FNR { s[$4] = $1; next }
     { if ($1 > s[$4] + 1e-6) bad = 1; if ($3 ~ /:-/) neg++; if ($4 == 0) d0 = $1 - s[0] }
     END { print bad ? "unconstrained above constrained" : "unconstrained at most constrained"
           print neg ? "negative lengths: yes" : "negative lengths: none"
           print (d0 < 1e-6 && d0 > -1e-6) ? "true tree: same statistic" : "true tree: statistics differ" }' fit1 fit0
echo "negative lengths of the non-negative fits: $(grep -c ':-' fit1)"
