# A symbolic link given as ocovfile is written through: the link stays and
# the file it points at gets the matrix, whether that file exists (it is
# replaced) or not yet (it is made, also at the end of a chain of relative
# links through another folder). A link into a folder that does not exist
# counts as a path that cannot be written (not given, like a missing
# folder), and so does a loop of links. A run that fails leaves the file
# behind a link whole.
ctl() {
  printf 'seqfile five.phy\nmodel 4\nkappa 4\nprobwt 0\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
ctl "ocovfile ref.cov" >control; "$BIN/skolvarfit" control >ref.out
run() {  # $1: the ocovfile path; the rest: extra control lines
  ctl "ocovfile $1" "${@:2}" >control; "$BIN/skolvarfit" control >out
  echo "ocovfile $1: status $?, $(cmp -s ref.out out && echo "the same lines" || cat out)," \
    "$([ -L "$1" ] && echo "still a link to $(readlink "$1")" || echo "no longer a link")"
}
holds() { echo "  $1 $(cmp -s ref.cov "$1" && echo "holds the matrix" || echo "holds: $(cat "$1")")"; }
printf 'old' >old.cov; ln -s old.cov to_old
run to_old; holds old.cov
ln -s new.cov to_new
run to_new; holds new.cov
mkdir sub; ln -s ../far.cov sub/hop; ln -s sub/hop to_far
run to_far; holds far.cov; echo "  sub/hop $([ -L sub/hop ] && echo "still a link")"
ln -s nowhere/x.cov to_nowhere
run to_nowhere; echo "  nowhere $([ -e nowhere ] && echo made || echo "not made")"
ln -s loop loop
run loop
printf 'kept' >kept.cov; ln -s kept.cov to_kept
head -c 800 /dev/zero >zero.cov
ctl "ocovfile to_kept" "covfile zero.cov" >control; "$BIN/skolvarfit" control >/dev/null
echo "failed run through to_kept: status $?, $([ -L to_kept ] && echo "still a link")"; holds kept.cov
echo "temporary files left: $(ls -A . sub | grep -c '^\.ocovfile')"
