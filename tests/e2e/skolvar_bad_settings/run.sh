# Settings outside what the fits support: one line, status 1, before any
# result line.
run() {
  { printf 'seqfile four.phy\ntreefile four.trees\nntrees 2\nkappa 4\n'; printf '%s\n' "$@"; } >control
  "$BIN/skolvar" control
  echo "status $?"
}
run "model 4" "probwt 7"
run "model 4" "probwt -1"
run "model 4" "neig 0"
run "model 4" "neig 7"
run "model 4" "nneg 0" "neig 4"
run "model 4" "ntrees -1"
run "probwt 0"
