# localdel's job: keep a line when the digits from column 41 on number at least four
# and begin with 07 or 8.
BEGIN { RS = "\r\n"; ORS = "\r\n" }
{
    d = substr($0, 41)
    gsub(/[^0-9]/, "", d)
    if (length(d) > 3 && (substr(d, 1, 2) == "07" || substr(d, 1, 1) == "8")) print
}
