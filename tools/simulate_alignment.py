#!/usr/bin/env python3
"""Simulates an interleaved alignment on a known tree, for the shipped examples.

Usage: simulate_alignment.py dna|protein TREE SITES SEED [ALPHA]

TREE is Newick with branch lengths in expected substitutions per site. DNA is
simulated under HKY85 (kappa 4, unequal base frequencies), protein under WAG
(exchangeabilities and frequencies read from the published data file named by
the environment variable WAG_DATA). Rates vary across sites by a gamma
distribution of shape ALPHA (default: no variation). Pure Python: the
transition matrices come from scaling and squaring of the Taylor series.
"""
import os
import random
import sys


def parse_newick(text):
    """Returns (children, lengths, names) with node 0 the root."""
    children, lengths, names = [[]], [0.0], [None]
    pos = 0

    def node(parent):
        nonlocal pos
        idx = len(children)
        children.append([])
        lengths.append(0.0)
        names.append(None)
        children[parent].append(idx)
        if text[pos] == "(":
            pos += 1
            while True:
                node(idx)
                if text[pos] == ",":
                    pos += 1
                    continue
                pos += 1  # ")"
                break
        start = pos
        while text[pos] not in ":,);":
            pos += 1
        if pos > start:
            names[idx] = text[start:pos]
        if text[pos] == ":":
            pos += 1
            start = pos
            while text[pos] not in ",);":
                pos += 1
            lengths[idx] = float(text[start:pos])

    text = "".join(text.split())
    assert text[0] == "("
    pos = 1
    while True:
        node(0)
        if text[pos] == ",":
            pos += 1
            continue
        break
    return children, lengths, names


def matmul(a, b):
    n = len(a)
    return [[sum(a[i][k] * b[k][j] for k in range(n)) for j in range(n)] for i in range(n)]


def expm(q, t):
    n = len(q)
    norm = max(sum(abs(x) for x in row) for row in q) * t
    squarings = 0
    while norm > 0.1:
        norm /= 2
        squarings += 1
    scale = t / (2 ** squarings)
    a = [[q[i][j] * scale for j in range(n)] for i in range(n)]
    result = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    term = [row[:] for row in result]
    for k in range(1, 12):
        term = matmul(term, a)
        term = [[x / k for x in row] for row in term]
        result = [[result[i][j] + term[i][j] for j in range(n)] for i in range(n)]
    for _ in range(squarings):
        result = matmul(result, result)
    return result


def hky_model():
    freq = [0.3, 0.2, 0.25, 0.25]
    kappa = 4.0
    q = [[0.0] * 4 for _ in range(4)]
    for i in range(4):
        for j in range(4):
            if i != j:
                transition = {i, j} in ({0, 2}, {1, 3})
                q[i][j] = freq[j] * (kappa if transition else 1.0)
    return "ACGT", freq, q


def wag_model(path):
    rows = []
    with open(path) as fh:
        for line in fh:
            if line.startswith("#") or not line.strip():
                continue
            rows.append([float(x) for x in line.split()])
    exch, freq = rows[:19], rows[19]
    total = sum(freq)
    freq = [f / total for f in freq]
    s = [[0.0] * 20 for _ in range(20)]
    for i in range(1, 20):
        for j in range(i):
            s[i][j] = s[j][i] = exch[i - 1][j]
    q = [[s[i][j] * freq[j] if i != j else 0.0 for j in range(20)] for i in range(20)]
    return "ARNDCQEGHILKMFPSTWYV", freq, q


def normalise(freq, q):
    n = len(q)
    for i in range(n):
        q[i][i] = -sum(q[i][j] for j in range(n) if j != i)
    mean = -sum(freq[i] * q[i][i] for i in range(n))
    return [[x / mean for x in row] for row in q]


def draw(rng, probs):
    u = rng.random()
    acc = 0.0
    for k, p in enumerate(probs):
        acc += p
        if u < acc:
            return k
    return len(probs) - 1


def main():
    kind, tree_text, sites, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    alpha = float(sys.argv[5]) if len(sys.argv) > 5 else None
    rng = random.Random(seed)
    if kind == "dna":
        letters, freq, q = hky_model()
    else:
        letters, freq, q = wag_model(os.environ["WAG_DATA"])
    q = normalise(freq, q)
    children, lengths, names = parse_newick(tree_text)
    # Site rates in a few discrete classes so the matrices can be cached.
    ncls = 8 if alpha else 1
    cls_rates = [1.0]
    if alpha:
        draws = sorted(rng.gammavariate(alpha, 1.0 / alpha) for _ in range(20000))
        chunk = len(draws) // ncls
        cls_rates = [sum(draws[c * chunk:(c + 1) * chunk]) / chunk for c in range(ncls)]
    pmats = {}
    leaves = [i for i in range(len(children)) if not children[i]]
    seqs = {i: [] for i in leaves}
    for _ in range(sites):
        c = rng.randrange(ncls)
        state = {0: draw(rng, freq)}
        stack = [0]
        while stack:
            v = stack.pop()
            for w in children[v]:
                key = (w, c)
                if key not in pmats:
                    pmats[key] = expm(q, lengths[w] * cls_rates[c])
                state[w] = draw(rng, pmats[key][state[v]])
                stack.append(w)
        for i in leaves:
            seqs[i].append(letters[state[i]])
    print(f"{len(leaves)} {sites}")
    width = 60
    for start in range(0, sites, width):
        for i in leaves:
            chunk = "".join(seqs[i][start:start + width])
            prefix = names[i].ljust(10) if start == 0 else ""
            print(prefix + chunk)
        if start + width < sites:
            print()


if __name__ == "__main__":
    main()
