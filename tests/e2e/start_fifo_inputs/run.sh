# A FIFO that no program writes to reads as an empty file, as the control
# file and for every file key, also for one the program opens but does not
# use; a pipe that has a writer (<(...)) is read as it comes, however slow
# the writer. The timeouts turn an open that waits for a writer into a
# failure rather than a hang.
mkfifo fifo
timeout 20 "$BIN/skolvar" fifo; echo "skolvar, control fifo: status $?"
# A program, then the settings after the model's (key=value).
while read -r prog settings; do
  { printf 'model 4\nkappa 4\n'; printf '%s\n' $settings | tr '=' ' '; } >control
  timeout 20 "$BIN/$prog" control; echo "$prog, $settings: status $?"
done <<'CASES'
skolvar seqfile=fifo treefile=trees
skolvar seqfile=five.phy treefile=fifo
skolvarfit seqfile=five.phy treefile=fifo
skolvar seqfile=five.phy treefile=trees model=7 Qfile=fifo
skolvar seqfile=five.phy treefile=trees nrate=2 ratefile=fifo
skolvar seqfile=five.phy treefile=trees probwt=1 covtree=fifo
brantock seqfile=five.phy treefile=trees simwt=1 covtree=fifo
skolvarfit seqfile=five.phy probwt=0 covfile=fifo
brantockfit seqfile=five.phy covtree=fifo covfile=fifo
CASES

# Pipes with a writer give what the files give.
printf 'model 4\nkappa 4\nseqfile five.phy\ntreefile trees\n' >control
timeout 20 "$BIN/skolvar" control >from_files; echo "skolvar, files: status $?"
printf 'model 4\nkappa 4\nseqfile /dev/fd/3\ntreefile /dev/fd/4\n' >control
timeout 20 "$BIN/skolvar" control 3< <(sleep 1; cat five.phy) 4< <(cat trees) >from_pipes
echo "skolvar, seqfile and treefile from pipes: status $?"
cmp from_files from_pipes && echo "same results"
printf 'model 4\nkappa 4\nseqfile five.phy\ntreefile trees\n' >control
timeout 20 "$BIN/skolvar" <(sleep 1; cat control) >from_pipes; echo "skolvar, control from a pipe: status $?"
cmp from_files from_pipes && echo "same results"
