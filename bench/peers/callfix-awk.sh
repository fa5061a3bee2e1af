# $1: the current year's two digits. Calls under 10 seconds are dropped, as the
# benchmark's MovShort.cfg says; the new text goes back into the log's own file.
mawk -v cy="$1" -v min=10 -f "$(dirname "$0")/callfix.awk" Data.tel >DataTmp.tmp &&
  cat DataTmp.tmp >Data.tel && rm DataTmp.tmp && sync Data.tel
