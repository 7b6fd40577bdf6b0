# A regular file given as ocovfile is replaced only by a run that succeeds,
# also when its name is as long as a name may be (250 and 255 characters:
# the new file beside it has a short name of its own). A run that fails
# after the covariance is ready (here a covfile with no positive eigenvalue)
# leaves the user's text as it was; the replaced file keeps its permissions.
ctl() {
  printf 'seqfile five.phy\nmodel 4\nkappa 4\nprobwt 0\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
ctl "ocovfile short.cov" >control; "$BIN/skolvarfit" control >short.out
head -c 800 /dev/zero >zero.cov
for len in 250 255; do
  name=$(printf "%${len}s" "" | tr ' ' n)
  printf 'notes of the user\n' >"$name"
  chmod 640 "$name"
  ctl "ocovfile $name" "covfile zero.cov" >control; "$BIN/skolvarfit" control
  echo "$len characters, failed run: status $?, the file holds: $(cat "$name")"
  ctl "ocovfile $name" >control; "$BIN/skolvarfit" control >long.out
  echo "$len characters: status $?, $(cmp -s short.out long.out && echo "the same lines")," \
    "$(cmp -s short.cov "$name" && echo "the matrix written"), mode $(stat -c %a "$name")"
  rm "$name"
done
echo "temporary files left: $(ls -A | grep -c '^\.ocovfile')"
