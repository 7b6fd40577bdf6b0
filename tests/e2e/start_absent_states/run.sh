# States that never occur in the alignment are never entered: the runs give
# results, and a clear line where no model can be made.
# recode FROM TO FILE: the alignment with every FROM changed to TO (the names
# of the first block left alone).
recode() {
  awk -v from="$1" -v to="$2" -v n="$(head -n 1 "$3" | awk '{print $1}')" '
    NR == 1 { print; next }
    NR <= n + 1 { name = substr($0, 1, 10); rest = substr($0, 11); gsub(from, to, rest); print name rest; next }
    { gsub(from, to); print }' "$3"
}
ctl() { printf 'seqfile %s\ntreefile %s\nntrees 3\n' "$1" "$2"; shift 2; for kv in "$@"; do printf '%s\n' "$kv"; done; }
run() { prog=$1; shift; ctl "$@" >control; "$BIN/$prog" control; echo "status $?"; }

# The simulated vertebrate proteins with every W changed to A, WAG with the
# observed frequencies.
recode W A proteins.phy >noW.phy
for prog in skolvar brantock; do
  echo "$prog, proteins without W:"; run "$prog" noW.phy proteins.trees "nchar 20" "model 3" "aaRatefile wag.dat"
done
# Without A (state 0) the observed frequencies are used all the same, not
# the table's own.
recode A S proteins.phy >noA.phy
echo "skolvar, proteins without A:"; run skolvar noA.phy proteins.trees "nchar 20" "model 3" "aaRatefile wag.dat" | tee observed
run skolvar noA.phy proteins.trees "nchar 20" "model 2" "aaRatefile wag.dat" >own
cmp -s observed own || echo "without A: not the table's own frequencies"

# Carnivore DNA without G under HKY85.
recode G A dna.phy >noG.phy
echo "skolvar, DNA without G:"; run skolvar noG.phy dna.trees "model 4" "kappa 4"
# With C and T alone F81, F84 and HKY85 are one model, whatever K or kappa.
recode '[AG]' C dna.phy >CT.phy
echo "skolvar, DNA of C and T alone:"; run skolvar CT.phy dna.trees "model 2" | tee f81
run skolvar CT.phy dna.trees "model 3" "kappa 2" >f84
run skolvar CT.phy dna.trees "model 4" "kappa 7" >hky
cmp -s f81 f84 && cmp -s f81 hky && echo "F84 and HKY85: the lines of F81"
# No transversion can happen, so no ts/tv ratio can be met.
run skolvar CT.phy dna.trees "model 4" "ttratio 2"
# One state: no substitution at all.
recode '[CGT]' A dna.phy >A.phy
run brantock A.phy dna.trees "model 2"
