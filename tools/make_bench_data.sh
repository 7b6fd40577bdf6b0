#!/usr/bin/env bash
# Generates the benchmark inputs into bench/data/ (git-ignored): for 20, 50,
# 100 and 200 taxa a random tree (true_N.tre), an alignment of 1000 DNA sites
# simulated on it with gamma shape 0.5 (dna_N.phy) and a tree file to test
# (trees_N.tre: the true tree; for 50 taxa also 9 random trees, 10 in all),
# and 500 amino acids simulated under WAG with gamma shape 0.5 on the 50-taxon
# tree (protein_50.phy). WAG comes from the published data file that
# WAG_DATA names, by default shared/data/aa-models/wag.txt beside the
# repository. At 200 taxa (19900 pairs) one covariance of the distances takes
# 3.2 GB.
# Usage: tools/make_bench_data.sh [OUTDIR]   (fixed seeds: reruns are identical)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/../bench/data"}
mkdir -p "$out"
sites=1000
alpha=0.5
aa_sites=500
export WAG_DATA=${WAG_DATA:-"$here/../../shared/data/aa-models/wag.txt"}
if [ ! -r "$WAG_DATA" ]; then
    echo "make_bench_data.sh: cannot read the WAG data file $WAG_DATA (set WAG_DATA)" >&2
    exit 1
fi

# Random unrooted tree on taxa t001..tNNN: joins of two random clusters until
# three are left, which form the basal trifurcation.
random_tree() {
    python3 - "$1" "$2" <<'PY'
import random, sys
n, seed = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(seed)
nodes = [f"t{i + 1:03d}" for i in range(n)]
length = lambda: f"{rng.uniform(0.01, 0.08):.5f}"
while len(nodes) > 3:
    a, b = rng.sample(range(len(nodes)), 2)
    joined = f"({nodes[a]}:{length()},{nodes[b]}:{length()})"
    nodes = [x for k, x in enumerate(nodes) if k not in (a, b)] + [joined]
print("(" + ",".join(f"{x}:{length()}" for x in nodes) + ");")
PY
}

for n in 20 50 100 200; do
    tree=$(random_tree "$n" "$n")
    echo "$tree" > "$out/true_$n.tre"
    python3 "$here/simulate_alignment.py" dna "$tree" "$sites" "$((1000 + n))" "$alpha" > "$out/dna_$n.phy"
    cp "$out/true_$n.tre" "$out/trees_$n.tre"
    if [ "$n" = 50 ]; then
        for k in $(seq 1 9); do random_tree "$n" "$((5000 + k))" >> "$out/trees_$n.tre"; done
    fi
    echo "wrote $out/dna_$n.phy, $out/trees_$n.tre ($(wc -l < "$out/trees_$n.tre") trees)"
done
python3 "$here/simulate_alignment.py" protein "$(cat "$out/true_50.tre")" "$aa_sites" 1550 "$alpha" > "$out/protein_50.phy"
echo "wrote $out/protein_50.phy"
