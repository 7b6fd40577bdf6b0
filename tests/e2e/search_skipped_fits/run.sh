# The searches skip the fits of candidates that cannot win; the builds that
# fit every candidate in full must print the same lines and status, for both
# programs, every weighting and list length, from a distant start (so that
# the search improves many times) and from the neighbour-joining tree.
ctl() {
  printf 'seqfile carnivores_dna.phy\nmodel 4\nkappa 4\nalpha 0.5\nncatG 4\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
compare() {  # prog, then settings
  prog=$1; shift
  ctl "$@" >control
  "$BIN/$prog" control >skipping 2>/dev/null; s1=$?
  "$BIN/${prog}_full_fits" control >full 2>/dev/null; s2=$?
  if [ $s1 = $s2 ] && cmp -s skipping full; then
    echo "$prog $*: same, $(wc -l <full) lines, status $s1"
  else
    echo "$prog $*: differs (status $s1 and $s2)"
    diff skipping full | head -n 4
  fi
}
for nt in 1 3 -1; do
  for pw in 0 1 2; do compare skolvarfit "probwt $pw" "ntrees $nt" "treefile start.tree"; done
  compare skolvarfit "probwt 1" "ntrees $nt"
  compare skolvarfit "probwt 1" "ntrees $nt" "neig 20" "treefile start.tree"
  for pw in -1 0 1 2; do compare brantockfit "probwt $pw" "ntrees $nt" "treefile start.tree"; done
  compare brantockfit "probwt 1" "ntrees $nt"
done
