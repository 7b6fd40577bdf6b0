# Every fault of a tree file ends the run with one line naming the file, the
# tree (counted from 1) and the problem, status 1, and nothing else.
run() {
  { printf 'seqfile four.phy\nmodel 4\nkappa 4\n'; printf '%s\n' "$@"; } >control
  "$BIN/skolvar" control
  echo "status $?"
}
run "treefile label.trees" "ntrees 2"
run "treefile leaves.trees"
run "treefile repeat.trees"
run "treefile group.trees"
run "treefile few.trees" "ntrees 3"
run "treefile eof.trees" "ntrees 2"
run "treefile four.trees" "probwt 1" "covtree bad.covtree"
