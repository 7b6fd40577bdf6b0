# A directory opens for reading but reads as nothing; named as such, with
# its key, rather than as an empty or malformed file.
mkdir -p folder
"$BIN/skolvar" folder; echo "control file: status $?"
try() {
  { printf 'model 4\nkappa 4\nprobwt 0\n'; printf '%s\n' "$@"; } >control
  "$BIN/skolvarfit" control; echo "status $?"
}
try "seqfile folder"
try "seqfile four.phy" "treefile folder"
try "seqfile four.phy" "covfile folder"
