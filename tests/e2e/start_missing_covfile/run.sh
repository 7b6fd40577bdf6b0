"$BIN/skolvarfit" control
rc=$?
[ -f out.cov ] && echo "out.cov created"
exit $rc
