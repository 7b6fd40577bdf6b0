# Rate matrices and rate classes the models cannot use end the run with one
# line: a Qfile whose rows do not sum to 0 (exchangeabilities written with a
# zero diagonal), with a negative or zero rate, a number that is not
# finite, or rates that are not reversible (the first pair of states named);
# rate classes whose probabilities or mean rate are not 1 (within
# 1e-6); more than 10000 classes, refused before anything is sized by them.
run() {
  { printf 'seqfile seq.phy\ntreefile trees\n'; printf '%s\n' "$@"; } >control
  "$BIN/brantock" control | awk '/^[0-9]/ { $0 = "(a result line)" } { print }'
  echo "status ${PIPESTATUS[0]}"
}
for q in exchange negative zero inf nonrev good; do run "model 7" "Qfile $q.q"; done
run "model 0" "ratefile half.rates"
run "model 0" "ratefile huge.rates" "nrate 2"
run "model 0" "ratefile thirds.rates" "nrate 3"
run "model 0" "ratefile thirds.rates" "nrate 2000000000"
run "model 0" "alpha 0.5" "ncatG 1000000000"
