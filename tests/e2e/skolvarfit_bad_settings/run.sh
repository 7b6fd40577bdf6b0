# Settings the search does not support and faulty start trees: one line,
# status 1, no result line.
run() {
  { printf 'seqfile five.phy\nmodel 4\nkappa 4\n'; printf '%s\n' "$@"; } >control
  "$BIN/skolvarfit" control
  echo "status $?"
}
run "nneg 2" "neig 6"
run "probwt 4"
run "probwt 6"
run "neig 11"
run "nneg 0" "neig 6"
run "treefile bad.tree"
run "treefile empty.tree"
