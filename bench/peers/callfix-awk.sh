# $1: the current year's two digits.
mawk -v cy="$1" -v min=0 -f "$(dirname "$0")/callfix.awk" Data.tel >DataTmp.tmp &&
  sync DataTmp.tmp && mv DataTmp.tmp Data.tel
