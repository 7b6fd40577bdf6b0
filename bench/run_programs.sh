#!/usr/bin/env bash
# Times the four programs on the benchmark data: wall time and peak memory of
# each run, by /usr/bin/time -v.
# Usage: bench/run_programs.sh BUILD_DIR [DATA_DIR]
#   BUILD_DIR  the folder holding skolvar, brantock, skolvarfit, brantockfit
#   DATA_DIR   the inputs of tools/make_bench_data.sh (default bench/data)
# Environment: PROGRAMS (default "skolvar brantock skolvarfit brantockfit"),
#   SIZES (default "20 50 100"), KEEP=1 keeps the scratch folder.
# The control file of a run is bench/controls/<program>.ctl with @SEQFILE@,
# @TREEFILE@, @NTREES@, @PROG@ and @TAXA@ filled in.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ]; then
    sed -n '3,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi
build=$(cd "$1" && pwd)
data=$(cd "${2:-$here/data}" && pwd)
programs=${PROGRAMS:-"skolvar brantock skolvarfit brantockfit"}
sizes=${SIZES:-"20 50 100"}
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (GNU time)" >&2; exit 2; }

work=$(mktemp -d)
if [ "${KEEP:-0}" = 1 ]; then echo "scratch folder: $work"; else trap 'rm -rf "$work"' EXIT; fi

printf '%-12s %5s %6s %7s %12s %12s\n' program taxa trees status wall_s max_rss_MB
for prog in $programs; do
    exe=$build/$prog
    template=$here/controls/$prog.ctl
    if [ ! -x "$exe" ] || [ ! -f "$template" ]; then
        printf '%-12s %s\n' "$prog" "skipped (no program or no control template)"
        continue
    fi
    for n in $sizes; do
        seq=$data/dna_$n.phy
        trees=$data/trees_$n.tre
        if [ ! -f "$seq" ] || [ ! -f "$trees" ]; then
            printf '%-12s %5s %s\n' "$prog" "$n" "skipped (run tools/make_bench_data.sh)"
            continue
        fi
        ntrees=$(grep -c ';' "$trees")
        shown=$ntrees
        grep -q '@TREEFILE@' "$template" || shown=-
        run=$work/${prog}_$n
        mkdir -p "$run"
        sed -e "s|@SEQFILE@|$seq|g" -e "s|@TREEFILE@|$trees|g" -e "s|@NTREES@|$ntrees|g" \
            -e "s|@PROG@|$prog|g" -e "s|@TAXA@|$n|g" "$template" > "$run/control"
        # Runs inside its own folder: output files named in a template land there.
        (cd "$run" && /usr/bin/time -v -o time.txt "$exe" control > stdout.txt 2> stderr.txt)
        status=$(sed -n 's/^[[:space:]]*Exit status: //p' "$run/time.txt")
        wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$run/time.txt" |
            awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }')
        rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$run/time.txt" |
            awk '{ printf "%.1f", $1 / 1024 }')
        printf '%-12s %5s %6s %7s %12s %12s\n' "$prog" "$n" "$shown" "${status:-?}" "${wall:-?}" "${rss:-?}"
    done
done
