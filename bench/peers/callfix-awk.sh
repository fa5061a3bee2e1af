# $1: the current year's two digits. The new text goes back into the log's own file.
mawk -v cy="$1" -v min=0 -f "$(dirname "$0")/callfix.awk" Data.tel >DataTmp.tmp &&
  cat DataTmp.tmp >Data.tel && rm DataTmp.tmp && sync Data.tel
