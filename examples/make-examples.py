#!/usr/bin/env python3
"""Writes the sample call logs and settings, dated back from a given day.

Data.tel and DataQUOR.txt are code page 866 text with CR LF line ends, one call per
line at the fixed columns the tools read: the date in 1-8, the duration in 19-26,
':' (or '_') in 27 and the dialled number from 41 on. Each call is dated a number of
days before "today", and Scan.cfg says the last scan was three weeks before it, so
that callarch run on that day archives the older calls as the README shows.

    make-examples.py [--today YYYY-MM-DD] [--out DIR]

The files in this folder are those of 22 December 2026, the day of the README's
sessions (the default); --out writes elsewhere, for example with --today of the day
a demonstration runs.
"""
import argparse
import datetime
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
README_DAY = datetime.date(2026, 12, 22)


def call(days_ago, time, trunk, duration, extension, number, mark=":", lost_year=False):
    """One call record line, dated days_ago before today (see dated())."""
    return (days_ago, lost_year, f" {time} Л{trunk} {duration}{mark}  вн.{extension:<3}     {number}")


def dated(entry, today):
    """The line of a call on its day: DD/MM/YY, and the rest of the record behind it.
    A call with lost_year comes from a logger whose clock lost a year."""
    days_ago, lost_year, rest = entry
    day = today - datetime.timedelta(days=days_ago)
    year = day.year - (1 if lost_year else 0)
    line = f"{day.day:02d}/{day.month:02d}/{year % 100:02d}{rest}"
    assert line[26] in ":_" and len(line) >= 41, line
    return line


DATA_TEL = [
    call(403, "09:12", 1, "00:04:37", 214, "8(495)123-45-67 ООО Ромашка"),
    call(403, "11:40", 2, "00:00:05", 214, "52-17-40"),
    call(390, "16:03", 1, "00:12:09", 301, "8-812-325-11-02 С.-Петербург"),
    call(384, "10:21", 1, "00:01:58", 214, "07(3832)22-33-44"),
    call(384, "10:21", 1, "00:01:58", 214, "07(3832)22-33-44"),
    call(368, "14:55", 2, "00:00:03", 105, "09"),
    call(341, "09:30", 1, "00:07:14", 301, "8(3822)52-00-17 Томск, склад"),
    call(328, "17:48", 2, "00:02:02", 105, "44-12-09"),
    call(286, "12:05", 1, "00:03:40", 214, "8(495)123-45-67 ООО Ромашка"),
    call(286, "12:05", 1, "00:03:40", 214, "8(495)123-45-67 ООО Ромашка", mark="_"),
    call(203, "08:59", 2, "00:00:08", 301, "23-45-67"),
    call(74, "13:17", 1, "00:15:33", 105, "8(800)200-02-00 справочная"),
    call(62, "15:42", 1, "00:01:11", 214, "07(495)987-65-43"),
    call(47, "10:02", 2, "00:00:41", 301, "52-17-40 бухгалтерия"),
    call(40, "11:26", 1, "00:09:50", 214, "8-383-211-40-40 Новосибирск"),
    call(34, "16:37", 2, "00:00:02", 105, "03"),
    call(32, "09:05", 1, "00:05:05", 214, "8(495)123-45-67 ООО Ромашка"),
    call(31, "09:44", 1, "00:02:30", 301, "8(3822)52-00-17 Томск, склад"),
    call(27, "14:10", 2, "00:00:09", 105, "44-12-09"),
    call(22, "17:59", 1, "00:11:48", 214, "8-812-325-11-02 С.-Петербург"),
    # The logger's clock lost its year for a few days.
    call(21, "09:15", 1, "00:03:12", 214, "07(3832)22-33-44", lost_year=True),
    call(21, "12:31", 2, "00:00:06", 301, "23-45-67", lost_year=True),
    call(20, "10:48", 1, "00:06:27", 105, "8(495)700-00-01 Москва, офис", lost_year=True),
    call(18, "11:02", 1, "00:04:15", 214, "8(495)123-45-67 ООО Ромашка"),
    call(18, "11:02", 1, "00:04:15", 214, "8(495)123-45-67 ООО Ромашка"),
    call(14, "15:20", 2, "00:00:04", 301, "52-17-40"),
    call(12, "09:37", 1, "00:08:01", 105, "07(3822)41-12-12 Томск"),
    call(12, "13:13", 2, "00:01:19", 214, "44-12-09 охрана"),
    call(7, "10:05", 1, "00:02:44", 301, "8(800)200-02-00 справочная"),
    call(7, "10:05", 1, "00:02:44", 301, "8(800)200-02-00 справочная", mark="_"),
    call(4, "16:50", 1, "00:13:26", 214, "8-383-211-40-40 Новосибирск"),
    call(1, "08:47", 2, "00:00:07", 105, "09"),
    call(1, "12:00", 1, "00:05:55", 214, "8(495)123-45-67 ООО Ромашка"),
]

DATA_QUOR = [
    call(77, "10:14", 3, "00:02:18", 401, "8(495)555-10-20 Москва, филиал"),
    call(77, "10:14", 3, "00:02:18", 401, "8(495)555-10-20 Москва, филиал"),
    call(60, "15:36", 4, "00:00:05", 402, "31-15-42"),
    call(49, "09:58", 3, "00:06:40", 401, "07(3812)30-40-50 Омск"),
    call(36, "12:22", 4, "00:01:03", 403, "31-15-42 диспетчер"),
    call(33, "17:05", 3, "00:00:02", 402, "8"),
    call(28, "11:11", 3, "00:10:12", 401, "8-812-600-70-80"),
    call(15, "14:44", 4, "00:03:31", 403, "8(495)555-10-20 Москва, филиал"),
    call(8, "09:09", 3, "00:00:08", 402, "31-15-42"),
    call(8, "16:27", 3, "00:04:56", 401, "07(3812)30-40-50 Омск", mark="_"),
    call(2, "10:40", 4, "00:07:07", 403, "8(800)100-00-00 горячая линия"),
]

def last_update(today):
    day = today - datetime.timedelta(days=21)
    return f"LastUpdate={day.day:02d}/{day.month:02d}/{day.year % 100:02d}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--today", type=datetime.date.fromisoformat, default=README_DAY,
                        help="the day the logs lead up to (default 2026-12-22)")
    parser.add_argument("--out", type=pathlib.Path, default=HERE,
                        help="the folder to write to (default: this one)")
    args = parser.parse_args()
    files = {
        "Data.tel": [dated(c, args.today) for c in DATA_TEL],
        "DataQUOR.txt": [dated(c, args.today) for c in DATA_QUOR],
        "Scan.cfg": ["SavingDayCount=31", last_update(args.today), "ScanPeriod=7"],
    }
    for name, lines in files.items():
        (args.out / name).write_bytes("".join(l + "\r\n" for l in lines).encode("cp866"))


if __name__ == "__main__":
    main()
