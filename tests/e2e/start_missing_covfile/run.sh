"$BIN/skolvarfit" control
rc=$?
# The ocovfile line before the failing one creates nothing.
[ -e out.cov ] && echo "out.cov created" || echo "out.cov not created"
exit $rc
