# ocovfile naming the file that standard output or standard error goes to
# is refused before anything is written, like the other same-file cases
# (the matrix would mix with the result lines or the notes), however the
# path is spelt: the log keeps what it held and gets the one line. A device
# that a standard stream goes to (/dev/null) is written as before, and so is
# a file that no standard stream goes to.
ctl() {
  printf 'seqfile five.phy\nmodel 4\nkappa 4\nprobwt 0\nsimwt 1\ntreefile start.tree\n'
  for kv in "$@"; do printf '%s\n' "$kv"; done
}
printf 'earlier run\n' >log.txt
ln -s log.txt link.txt
ctl "ocovfile log.txt" >control
"$BIN/skolvarfit" control >>log.txt; echo "skolvarfit >>log.txt: status $?"
"$BIN/brantock" control >>log.txt; echo "brantock >>log.txt: status $?"
ctl "ocovfile link.txt" >control
"$BIN/skolvarfit" control >>log.txt; echo "ocovfile link.txt, skolvarfit >>log.txt: status $?"
echo "log.txt:"; cat log.txt
ctl "ocovfile log.txt" >control
"$BIN/skolvarfit" control >log.txt 2>&1; echo "skolvarfit >log.txt 2>&1: status $?, log.txt: $(cat log.txt)"
printf 'earlier notes\n' >err.txt
ctl "ocovfile err.txt" >control
"$BIN/skolvarfit" control 2>>err.txt; echo "skolvarfit 2>>err.txt: status $?, err.txt: $(cat err.txt)"
ctl "ocovfile /dev/null" >control
"$BIN/skolvarfit" control >/dev/null; echo "ocovfile /dev/null, skolvarfit >/dev/null: status $?"
ctl "ocovfile out.cov" >control
"$BIN/skolvarfit" control >>log.txt; echo "ocovfile out.cov, skolvarfit >>log.txt: status $?, out.cov $(wc -c <out.cov) bytes"
