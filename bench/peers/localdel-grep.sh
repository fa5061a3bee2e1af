# localdel's job with grep: at least four digits from column 41 on, beginning 07 or 8.
LC_ALL=C grep -aE '^.{40}[^0-9]*(8([^0-9]*[0-9]){3}|0[^0-9]*7([^0-9]*[0-9]){2})' Data.tel >DataTel.tmp &&
  sync DataTel.tmp && mv DataTel.tmp Data.tel
