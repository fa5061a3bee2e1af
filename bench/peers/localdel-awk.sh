# The kept lines go back into the log's own file.
mawk -f "$(dirname "$0")/localdel.awk" Data.tel >DataTel.tmp &&
  cat DataTel.tmp >Data.tel && rm DataTel.tmp && sync Data.tel
