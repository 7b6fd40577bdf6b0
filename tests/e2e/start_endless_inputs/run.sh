# Inputs that never end (/dev/zero) end the run with a message instead of
# hanging or growing without bound: as the control file once a line passes
# 1 MB, as the covfile after the bytes needed and one more. The timeout
# turns a regression into a failure rather than a hang.
timeout 120 "$BIN/skolvar" /dev/zero; echo "skolvar, control /dev/zero: status $?"
ctl() { printf 'seqfile five.phy\ntreefile trees\nmodel 4\nkappa 4\ncovfile /dev/zero\n%s\n' "$1" >control; }
ctl "probwt 0"; timeout 120 "$BIN/skolvarfit" control; echo "skolvarfit, covfile /dev/zero: status $?"
ctl "simwt 1"; timeout 120 "$BIN/brantock" control; echo "brantock, covfile /dev/zero: status $?"
