# callarch's job: a line whose day number plus keep is below today's goes to its
# monthly archive Dt<MM><YYYY>.tel, every other line to the new log.
BEGIN { RS = "\r\n"; ORS = "\r\n" }
{
    y = substr($0, 7, 2) + 2000
    m = substr($0, 4, 2) + 0
    if (y * 365 + m * 30 + substr($0, 1, 2) + keep < today)
        print >> sprintf("Dt%02d%d.tel", m, y)
    else
        print > "DataTel.tmp"
}
