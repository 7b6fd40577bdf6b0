# A NUL byte in a text input (the control file, seqfile, treefile, Qfile,
# ratefile, covtree) ends the run at once with one line naming the file:
# /dev/zero, and files that hold one part way, in the header, a name, a
# sequence, a tree, a comment or a number, whichever reader meets it.
# /dev/urandom ends the run too, with one line about the file, at its first
# NUL or at whatever fault its bytes show first.
head -c 330 five.phy >nul.phy; printf '\0' >>nul.phy; tail -c +331 five.phy >>nul.phy
printf '5\0 400\n' >nul_header.phy
printf 'seqfile five.phy\ntreefile trees\nmodel 4\n\0kappa 4\n' >nul.ctl
printf '((Ara,Bos),Canis,(Da\0ma,Equus));\n' >nul.tre
printf '((Ara,Bos),Canis,(Dama,Equus));\n[a second\0 tree]((Ara,Canis),Bos,(Dama,Equus));\n' >nul_second.tre
printf -- '-3 1 1 1\n1 -3 1 1\n1 1 -3\0 1\n1 1 1 -3\n' >nul.Q
printf '0.5 0.5\n1.5\0 0.5\n' >nul.rates
timeout 20 "$BIN/skolvar" /dev/zero; echo "skolvar, control /dev/zero: status $?"
timeout 20 "$BIN/skolvar" nul.ctl; echo "skolvar, control nul.ctl: status $?"
# A program, then the settings after the model's (key=value), with the
# file (any) standing for the one under test.
cases() {
  cat <<'CASES'
skolvar seqfile=any treefile=trees
brantock seqfile=five.phy treefile=any
skolvarfit seqfile=five.phy treefile=any
skolvar seqfile=five.phy treefile=trees model=7 Qfile=any
skolvar seqfile=five.phy treefile=trees nrate=2 ratefile=any
skolvar seqfile=five.phy treefile=trees probwt=1 covtree=any
brantock seqfile=five.phy treefile=trees simwt=1 covtree=any
CASES
}
run() {
  { printf 'model 4\nkappa 4\n'; printf '%s\n' $2 | sed "s|=any|=$3|" | tr '=' ' '; } >control
  timeout 20 "$BIN/$1" control
}
while read -r prog settings; do
  run "$prog" "$settings" /dev/zero; echo "$prog, $settings, /dev/zero: status $?"
done < <(cases)
while read -r prog file settings; do
  run "$prog" "$settings" "$file"; echo "$prog, $file, $settings: status $?"
done <<'CASES'
skolvar nul.phy seqfile=any treefile=trees
skolvar nul_header.phy seqfile=any treefile=trees
skolvar nul_second.tre seqfile=five.phy treefile=any ntrees=2
skolvarfit nul.tre seqfile=five.phy treefile=any
skolvar nul.Q seqfile=five.phy treefile=trees model=7 Qfile=any
skolvar nul.rates seqfile=five.phy treefile=trees nrate=2 ratefile=any
brantock nul.tre seqfile=five.phy treefile=trees simwt=1 covtree=any
CASES
# The line that /dev/urandom gets depends on its bytes: only its count, its
# first word and the status are compared.
out=$(timeout 20 "$BIN/brantock" /dev/urandom); echo "brantock, control /dev/urandom: $out, status $?"
while read -r prog settings; do
  out=$(run "$prog" "$settings" /dev/urandom); status=$?
  echo "$prog, $settings, /dev/urandom: $(printf '%s\n' "$out" | wc -l) line, ${out%%[: ]*}, status $status"
done < <(cases)
