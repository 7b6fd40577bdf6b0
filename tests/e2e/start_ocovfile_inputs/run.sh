# An ocovfile that is the same file as an input of the run ends the run with
# one line naming both, before anything is written, whichever line comes
# first and however the path is spelt (another spelling, a hard or a
# symbolic link); the input stays whole. A run that never writes the
# covariance leaves the path as it was.
printf '0.5 0.5\n2.0 0.5\n' >rates
printf '1 1 1 1 1 1\n' >qmatrix
head -c 800 /dev/zero >cov.bin
ln five.phy hard.phy
ln -s five.phy soft.phy
sum() { cksum <"$1"; }
try() {  # $1: the file that must stay whole; the rest: extra control lines
  victim=$1; shift
  { printf 'model 4\nkappa 4\nprobwt 0\n'; printf '%s\n' "$@"; } >control
  before=$(sum "$victim")
  "$BIN/skolvarfit" control
  echo "status $?, $victim $([ "$(sum "$victim")" = "$before" ] && echo whole || echo changed)"
}
try five.phy "seqfile five.phy" "ocovfile five.phy"
try five.phy "ocovfile five.phy" "seqfile five.phy"
try five.phy "seqfile five.phy" "ocovfile ./five.phy"
try five.phy "seqfile five.phy" "ocovfile hard.phy"
try five.phy "seqfile five.phy" "ocovfile soft.phy"
try start.tree "seqfile five.phy" "treefile start.tree" "ocovfile start.tree"
try start.tree "seqfile five.phy" "covtree start.tree" "ocovfile start.tree"
try cov.bin "seqfile five.phy" "covfile cov.bin" "ocovfile cov.bin"
try qmatrix "seqfile five.phy" "Qfile qmatrix" "ocovfile qmatrix"
try rates "seqfile five.phy" "ratefile rates" "ocovfile rates"
try control "seqfile five.phy" "ocovfile control"
# Also in a program that would not write it.
{ printf 'model 4\nkappa 4\nseqfile five.phy\ntreefile start.tree\nocovfile hard.phy\n'; } >control
"$BIN/skolvar" control; echo "skolvar: status $?"
# Runs that never write the covariance leave an earlier file whole.
printf 'earlier' >kept.cov
{ printf 'model 4\nkappa 4\nseqfile five.phy\ntreefile start.tree\nocovfile kept.cov\n'; } >control
"$BIN/skolvar" control >/dev/null; echo "skolvar: status $?, kept.cov holds $(cat kept.cov)"
"$BIN/brantockfit" control >/dev/null; echo "brantockfit: status $?, kept.cov holds $(cat kept.cov)"
"$BIN/skolvarfit" control >/dev/null; echo "skolvarfit probwt 2: status $?, kept.cov holds $(cat kept.cov)"
