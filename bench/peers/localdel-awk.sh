mawk -f "$(dirname "$0")/localdel.awk" Data.tel >DataTel.tmp && sync DataTel.tmp && mv DataTel.tmp Data.tel
