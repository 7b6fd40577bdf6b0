# 3000 sites simulated under HKY85 (kappa 4) on the first tree of "trees":
# that tree must rank first under every covariance method, and the printed
# p-values must be the chi-square upper tails with neig - (2n-3) degrees of
# freedom (even here, so the closed form below is exact).
ctl() {
  printf 'seqfile six.phy\ntreefile trees\nntrees 4\nmodel 4\nkappa 4\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
# Line checks: ascending statistics, p = upper tail with df, no negative length.
check() {
  awk -v df="$1" '
    function q(x, df,   s, t, k) { t = 1; s = 1; for (k = 1; k < df / 2; k++) { t *= x / 2 / k; s += t }; return exp(-x / 2) * s }
    { if (NR > 1 && $1 < prev) bad = bad " unsorted"; prev = $1
      d = $2 - q($1, df); if (d < 0) d = -d; if (d > 1.5e-6) bad = bad " p" NR
      if ($3 ~ /:-/) bad = bad " negative" }
    END { printf "%d lines, first index %s%s\n", NR, first, bad ? ", bad:" bad : "" }
    NR == 1 { first = $4 }'
}
for pw in 2 0 1 3 5; do
  ctl "probwt $pw" >control
  echo "probwt $pw: $("$BIN/skolvar" control | check 6)"
done
ctl "probwt 1" "covtree covtree" >control
echo "probwt 1 with covtree: $("$BIN/skolvar" control | check 6)"
# Fewer eigen-components: fewer degrees of freedom and no larger a minimum.
ctl "probwt 0" "neig 13" >control
"$BIN/skolvar" control >few
echo "probwt 0 neig 13: $(check 4 <few)"
ctl "probwt 0" >control
"$BIN/skolvar" control >all
awk 'NR == FNR { s[$4] = $1; next } s[$4] > $1 + 1e-6 { bad = 1 } END { print bad ? "neig 13 above neig 15" : "neig 13 at most neig 15" }' few all
# Without covtree, method 1 takes the neighbour-joining tree with
# least-squares lengths, which for this alignment is the first tree: its
# covariance is then the one that method 2 makes from that tree.
ctl "probwt 1" >control; s1=$("$BIN/skolvar" control | awk '$4 == 0 { print $1 }')
ctl "probwt 2" >control; s2=$("$BIN/skolvar" control | awk '$4 == 0 { print $1 }')
[ "$s1" = "$s2" ] && echo "tree 0: method 1 equals method 2" || echo "tree 0: $s1 vs $s2"
