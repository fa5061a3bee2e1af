# $1: today's day number as callarch counts it. The kept lines go back into the log's own
# file, which is synced with the archives and the directory that holds them.
mawk -v today="$1" -v keep=31 -f "$(dirname "$0")/callarch.awk" Data.tel &&
  cat DataTel.tmp >Data.tel && rm DataTel.tmp && sync Data.tel Dt*.tel .
