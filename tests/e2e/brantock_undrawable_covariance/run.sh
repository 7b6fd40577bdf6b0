# Covariances that brantock cannot draw its simulated distances from end the
# run with one line, whether simwt 0 or 1 reads them: minus the identity
# (no normal draws have a negative variance), and every entry 1e306 (its
# draws are not finite numbers). Both used to print p 0.000000 for every
# tree with status 0. Without p-values no draws are made and the trees are
# fitted as before.
npairs=28
matrix() {  # matrix <diagonal entry> <other entry>, 8-byte doubles, little-endian
  for ((i = 0; i < npairs; i++)); do
    for ((j = 0; j < npairs; j++)); do
      if ((i == j)); then printf "$1"; else printf "$2"; fi
    done
  done
}
matrix '\x00\x00\x00\x00\x00\x00\xf0\xbf' '\x00\x00\x00\x00\x00\x00\x00\x00' >minus_identity.cov
matrix '\x29\x90\x23\xca\xe5\xc8\x76\x7f' '\x29\x90\x23\xca\xe5\xc8\x76\x7f' >huge.cov
ctl() {
  printf 'seqfile carnivores_dna.phy\ntreefile carnivores.trees\nntrees 5\nmodel 4\nkappa 4\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
for cov in minus_identity.cov huge.cov; do
  for simwt in 0 1; do
    ctl "simwt $simwt" "covfile $cov" >control
    "$BIN/brantock" control; echo "$cov simwt $simwt: status $?"
  done
  ctl "simwt 1" "covfile $cov" "pvalue 0" >control
  "$BIN/brantock" control | cut -d' ' -f1; echo "$cov pvalue 0: status ${PIPESTATUS[0]}"
done
