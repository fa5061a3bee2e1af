# $1: today's day number as callarch counts it.
mawk -v today="$1" -v keep=31 -f "$(dirname "$0")/callarch.awk" Data.tel &&
  sync Dt*.tel DataTel.tmp && mv DataTel.tmp Data.tel
