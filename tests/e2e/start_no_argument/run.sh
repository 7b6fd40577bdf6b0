BIN=${BIN:?}
"$BIN/brantockfit"
