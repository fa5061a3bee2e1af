# localdel's job with grep: at least four digits from column 41 on, beginning 07 or 8. The
# kept lines go back into the log's own file.
LC_ALL=C grep -aE '^.{40}[^0-9]*(8([^0-9]*[0-9]){3}|0[^0-9]*7([^0-9]*[0-9]){2})' Data.tel >DataTel.tmp &&
  cat DataTel.tmp >Data.tel && rm DataTel.tmp && sync Data.tel
