# callfix's job: years before the current one (cy, two digits) become it; calls shorter
# than min seconds are dropped.
BEGIN { RS = "\r\n"; ORS = "\r\n" }
{
    yy = substr($0, 7, 2)
    if (yy !~ /^[0-9][0-9]$/ || yy + 0 < cy) $0 = substr($0, 1, 6) sprintf("%02d", cy) substr($0, 9)
    if (substr($0, 19, 2) * 3600 + substr($0, 22, 2) * 60 + substr($0, 25, 2) >= min) print
}
