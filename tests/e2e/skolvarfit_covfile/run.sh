# The binary covariance file: what one run writes, a later run reads in
# place of computing it, whatever its method number, with the same result
# lines; the file holds 8 x npairs^2 bytes; the default method (one
# covariance per candidate) neither reads nor writes it; a run that fails
# leaves an earlier file whole.
ctl() {
  printf 'seqfile five.phy\nmodel 4\nkappa 4\nntrees 3\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
ctl "probwt 0" "ocovfile out.cov" >control; "$BIN/skolvarfit" control >written
echo "written: status $?, $(wc -l <written) lines, out.cov $(wc -c <out.cov) bytes"
ctl "probwt 0" "covfile out.cov" "ocovfile copy.cov" >control; "$BIN/skolvarfit" control >read0
cmp -s written read0 && echo "read back: same lines"
cmp -s out.cov copy.cov && echo "ocovfile beside covfile: the matrix read"
ctl "probwt 3" "covfile out.cov" >control; "$BIN/skolvarfit" control >read3
cmp -s written read3 && echo "read with probwt 3: same lines"
ctl >control; "$BIN/skolvarfit" control >default
ctl "covfile out.cov" "ocovfile none.cov" >control; "$BIN/skolvarfit" control >default_files
cmp -s default default_files && echo "probwt 2: covfile ignored, none.cov $([ -e none.cov ] && echo created || echo not created)"
head -c 792 out.cov >short.cov
ctl "probwt 0" "covfile short.cov" >control; "$BIN/skolvarfit" control
echo "short covfile: status $?"
# A covariance that cannot be written is an error, not a silent success.
ctl "probwt 0" "ocovfile /dev/full" >control; "$BIN/skolvarfit" control
echo "full device: status $?"
# Runs that fail after the ocovfile line, before or after the covariance is
# made, leave the earlier file as it was.
cp out.cov earlier.cov
printf '((Ara,Bos),(Canis,Homo),Equus);\n' >bad.tree
ctl "probwt 0" "ocovfile earlier.cov" "treefile bad.tree" >control; "$BIN/skolvarfit" control
echo "bad start tree: status $?"
ctl "probwt 0" "ocovfile earlier.cov" "covfile short.cov" >control; "$BIN/skolvarfit" control >/dev/null
echo "short covfile: status $?"
# A covariance of zeros is read, then found unusable for the fits.
head -c 800 /dev/zero >zero.cov
ctl "probwt 0" "ocovfile earlier.cov" "covfile zero.cov" >control; "$BIN/skolvarfit" control
echo "unusable covariance: status $?"
cmp -s out.cov earlier.cov && echo "failed runs: earlier.cov whole"
echo "partial files left: $(ls -A | grep -c -e part -e '^\.ocovfile')"
