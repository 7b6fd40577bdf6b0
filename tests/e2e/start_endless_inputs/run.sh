# Inputs that never end end the run with one line instead of hanging or
# growing without bound: a control file at its first NUL byte (/dev/zero,
# /dev/urandom), at a line of more than 1 MB or after 4 MB in all (`yes`); a
# covfile after the bytes needed and one more; a tree file or covtree at its
# first NUL byte (/dev/zero, a 2 GB sparse file, which takes no disk space)
# or when 64 MB bring no ";" (`yes`). The timeouts turn a regression into a
# failure rather than a hang.
timeout 20 "$BIN/skolvar" /dev/zero; echo "skolvar, control /dev/zero: status $?"
timeout 20 "$BIN/skolvar" /dev/urandom; echo "skolvar, control /dev/urandom: status $?"
yes | timeout 20 "$BIN/skolvar" /dev/stdin; echo "skolvar, control yes: status ${PIPESTATUS[1]}"
yes | tr -d '\n' | timeout 20 "$BIN/brantock" /dev/stdin; echo "brantock, control of one endless line: status ${PIPESTATUS[2]}"
ctl() { printf 'seqfile five.phy\ntreefile trees\nmodel 4\nkappa 4\ncovfile /dev/zero\n%s\n' "$1" >control; }
ctl "probwt 0"; timeout 120 "$BIN/skolvarfit" control; echo "skolvarfit, covfile /dev/zero: status $?"
ctl "simwt 1"; timeout 120 "$BIN/brantock" control; echo "brantock, covfile /dev/zero: status $?"

truncate -s 2G sparse
# A program, then the settings after the sequences' (key=value); /dev/fd/3 is
# a pipe from `yes`.
while read -r prog settings; do
  { printf 'seqfile five.phy\nmodel 4\nkappa 4\n'; printf '%s\n' $settings | tr '=' ' '; } >control
  timeout 20 "$BIN/$prog" control 3< <(yes); echo "$prog, $settings: status $?"
done <<'CASES'
skolvar treefile=/dev/zero
skolvarfit treefile=/dev/zero
skolvar treefile=sparse
brantockfit treefile=sparse
brantock treefile=/dev/fd/3
skolvarfit treefile=/dev/fd/3
skolvar treefile=trees probwt=1 covtree=/dev/zero
brantock treefile=trees simwt=1 covtree=sparse
skolvarfit probwt=1 covtree=/dev/fd/3
CASES
