# dupfind's job in one line of awk: '_' at position 27 read as ':', each run of equal
# lines once into lalala.tmp and the rest of the run into povtors.tmp.
LC_ALL=C mawk 'BEGIN { RS = ORS = "\r\n" }
  { l = $0; if (substr(l, 27, 1) == "_") l = substr(l, 1, 26) ":" substr(l, 28) }
  NR > 1 { if (l == p) print l >"povtors.tmp"; else print p >"lalala.tmp" }
  { p = l } END { print p >"lalala.tmp"; printf "" >"povtors.tmp" }' Data.tel
