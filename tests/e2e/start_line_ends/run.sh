# Control files and sequence files with CR-only or CR-LF line ends, and a
# control file that starts with a UTF-8 byte-order mark, give exactly the
# lines of their LF twins.
cr() { tr '\n' '\r' <"$1" >"$2"; }
crlf() { sed 's/$/\r/' "$1" >"$2"; }
cr four.phy four_cr.phy
crlf four.phy four_crlf.phy
ctl() { printf 'seqfile %s\ntreefile four.trees\nntrees 2\nmodel 4\nkappa 4\n' "$1"; }
ctl four.phy >lf.ctl
"$BIN/skolvar" lf.ctl >lf.out; echo "LF: status $?, $(wc -l <lf.out) lines"
same() {  # $1: what; $2: control file
  "$BIN/skolvar" "$2" >twin.out; rc=$?
  cmp -s lf.out twin.out && echo "$1: same lines" || { echo "$1: status $rc, differs:"; cat twin.out; }
}
cr lf.ctl cr.ctl; same "CR-only control file" cr.ctl
crlf lf.ctl crlf.ctl; same "CR-LF control file" crlf.ctl
ctl four_cr.phy >seq_cr.ctl; same "CR-only sequence file" seq_cr.ctl
ctl four_crlf.phy >seq_crlf.ctl; same "CR-LF sequence file" seq_crlf.ctl
ctl four_cr.phy >both.ctl; cr both.ctl both_cr.ctl; same "CR-only control and sequence files" both_cr.ctl
{ printf '\357\273\277'; cat lf.ctl; } >bom.ctl; same "byte-order mark" bom.ctl
{ printf '\357\273\277'; cat cr.ctl; } >bom_cr.ctl; same "byte-order mark, CR-only" bom_cr.ctl
