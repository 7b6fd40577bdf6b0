# probwt -1 weights every pair by 1: the statistic is the plain residual sum
# of squares. On four taxa under JC (no gaps, so the ML distances are the
# closed-form -3/4 log(1 - 4p/3)) the unconstrained residual of the split
# ab|cd lies along (ac, bd) - (ad, bc), giving (d_ac + d_bd - d_ad - d_bc)^2 / 4;
# the search visits all three splits, printed in ascending order.
awk '
  NR == 1 { n = $1; next }
  NF == 0 { blk++; row = 0; next }
  { row++; s = (blk == 0) ? substr($0, 11) : $0; gsub(/[ \t\r]/, "", s); seq[row] = seq[row] s }
  END {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) {
      L = length(seq[i]); diff = 0
      for (k = 1; k <= L; k++) if (substr(seq[i], k, 1) != substr(seq[j], k, 1)) diff++
      p = diff / L; d[i, j] = -0.75 * log(1 - 4 * p / 3)
    }
    q[1] = d[1,3] + d[2,4] - d[1,4] - d[2,3]   # 12|34
    q[2] = d[1,2] + d[3,4] - d[1,4] - d[2,3]   # 13|24
    q[3] = d[1,2] + d[3,4] - d[1,3] - d[2,4]   # 14|23
    for (k = 1; k <= 3; k++) printf "%f\n", q[k]^2 / 4
  }' four.phy | sort -n | awk '{ printf "by hand: %s\n", $1 }'
printf 'seqfile four.phy\nmodel 0\nprobwt -1\nnneg 0\nntrees -1\n' >control
"$BIN/brantockfit" control | awk '{ printf "brantockfit: %s\n", $1 }'
