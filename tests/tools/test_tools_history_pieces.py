"""A history read a piece at a time, the plain numbers and clock times of a
piece all at once: what it reads, counts and refuses is what reading each
cell on its own gives, whatever the size of the pieces."""
import datetime as dt
import math

import numpy as np
import pytest

from tools_helpers import SOURCE  # noqa: F401  (this checkout's package first)
from quav_tools.files import history
from quav_tools.files.history import HistoryError, parse_cell_value, read_history
from quav_tools.files.times import TimeReader, Zone

ROWS = 40


def plain_rows(n, start_minute=0):
    return ["2026-01-01 %02d:%02d:00,%d.25,-%d.5e-1" % ((start_minute + r) // 60, (start_minute + r) % 60, r, r)
            for r in range(n)]


@pytest.mark.parametrize("cell", [
    "nan", "NaN", "-inf", "Infinity", "1e999", "-1e999", "0x1p3", "1_000", " 1", "1 ", " ", "", "1e5", "-0", ".5",
    "5.", "+1.5E-3", "1.2.3", "1e", "e1", "--1", "1-2", "Bad", "\u0663", "1,5", "0.1000000000000000055511151231257827",
])
@pytest.mark.parametrize("sep, mark", [(",", "."), (";", ",")])
def test_a_piece_of_numbers_reads_each_cell_as_the_cell_reader_does(tmp_path, cell, sep, mark):
    if sep == "," and "," in cell:
        cell = '"%s"' % cell  # quoted, as a ","-separated file must hold it
    rows = [r.replace(",", ";").replace(".", ",") if mark == "," else r for r in plain_rows(ROWS)]
    cells = rows[ROWS // 2].split(sep)
    rows[ROWS // 2] = sep.join([cells[0], cell, cells[2]])
    path = tmp_path / "h.csv"
    path.write_text(sep.join(["Time", "A", "B"]) + "\n" + "\n".join(rows) + "\n", encoding="utf-8")
    h = read_history(str(path), delimiter=sep, decimal=mark)
    value, why = parse_cell_value(cell.strip('"'), mark)
    got = h.data[ROWS // 2, 0]
    assert (math.isnan(got) and math.isnan(value)) or got == value
    assert h.bad.kinds[0] == ({why: 1} if why else {}) and h.bad.counts == [1 if why else 0, 0]
    others = np.delete(h.data, ROWS // 2, axis=0)
    assert others[:, 0].tolist() == [r + 0.25 for r in range(ROWS) if r != ROWS // 2]
    assert others[:, 1].tolist() == [-float("%d.5e-1" % r) for r in range(ROWS) if r != ROWS // 2]


@pytest.mark.parametrize("text", [
    "2024-02-29 12:00:00", "2026-02-29 12:00:00", "2000-02-29 00:00:00", "2100-02-29 00:00:00",
    "2026-01-01T08:30:15", "2026-01-01t08:30:15", "2026-13-01 00:00:00", "2026-00-10 00:00:00",
    "2026-01-01 24:00:00", "2026-01-01 00:60:00", "2026-01-01 00:00:60", "2026-04-31 00:00:00",
    "1970-01-01 00:00:00", "2199-12-31 23:59:59", "1969-12-31 23:59:59", "2200-01-01 00:00:00",
    "0001-01-01 00:00:00", "2026-01-01 00:00:00Z", "2026-01-01\t00:00:00", "2026-01-01 00:00:0\u0663",
])
@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin"])
def test_clock_times_read_at_once_as_the_time_reader_reads_each(tmp_path, text, zone):
    rows = plain_rows(ROWS)
    rows[ROWS // 2] = text + rows[ROWS // 2][19:]
    path = tmp_path / "h.csv"
    path.write_text("Time,A,B\n" + "\n".join(rows) + "\n", encoding="utf-8")
    z = Zone(zone)
    try:
        expected = TimeReader(z).column([r.split(",")[0] for r in rows])
    except ValueError:  # out of the range: refused, naming the cell
        with pytest.raises(HistoryError, match="line %d, column 1 \\(Time\\): %r is no time"
                                               % (ROWS // 2 + 2, text.strip())):
            read_history(str(path), zone=z)
        return
    h = read_history(str(path), zone=z)
    assert h.times.tolist() == sorted(t for t in expected if t is not None)
    assert h.bad_times == expected.count(None)


def export(rows=300, quoted=True):
    """An export with what makes a piece be read row by row: texts, blank
    and whitespace rows, spreadsheets' trailing cells, CRLF line ends,
    times in other forms, a bad time and, late in the file, quoted cells
    (one of them over two lines)."""
    lines = ["Time,A,B,C"]
    for r in range(rows):
        t = "2026-03-01 %02d:%02d:00" % (r // 60, r % 60)
        a, b, c = "%d.5" % r, "%.17g" % (r / 7.0), "%d" % (r % 5)
        if r % 37 == 3:
            b = "Bad"
        if r % 53 == 7:
            c = ""
        if r % 41 == 11:
            t = t.replace(" ", "T") + "Z"
        if r == 97:
            t = "not a time"
        if r == 150:
            lines.append("")
        if r == 160:
            lines.append("  ,  ,,")
        if r % 61 == 5:
            c += ",,"
        if r == 250 and quoted:
            b = '"Scan\nTimeout"'
        if r == 260 and quoted:
            a = '"%d.5"' % r
        lines.append(",".join([t, a, b, c]))
    return "\r\n".join(lines) + "\r\n"


def same(h, k):
    assert h.points == k.points
    assert np.array_equal(h.data, k.data, equal_nan=True) and np.array_equal(h.times, k.times)
    assert (h.bad.counts, h.bad.kinds, h.bad.first_text) == (k.bad.counts, k.bad.kinds, k.bad.first_text)
    assert (h.bad_times, h.reordered, h.duplicates) == (k.bad_times, k.reordered, k.duplicates)


@pytest.mark.parametrize("piece", [5, 64, 333, 4096])
def test_the_file_reads_the_same_in_pieces_of_any_size(tmp_path, monkeypatch, piece):
    path = tmp_path / "h.csv"
    path.write_bytes(export().encode("utf-8"))
    whole = read_history(str(path))
    assert len(whole.data) == 299 and whole.bad_times == 1
    assert whole.bad.counts == [0, 10, 6] and whole.bad.kinds[1]["Bad"] == 9 and whole.bad.kinds[2] == {"blank": 6}
    monkeypatch.setattr(history, "_PIECE", piece)
    same(read_history(str(path)), whole)


@pytest.mark.parametrize("edit, needle", [
    # a row cut short late in the file is told before a time out of range early in it
    (lambda ls: ls[:5] + ["1969-01-01 00:00:00,1,2,3"] + ls[6:280] + ["2026-03-02 00:00:00,1,2"] + ls[280:],
     "line 281 has 3 cells, the header row 4"),
    (lambda ls: ls[:5] + ["1969-01-01 00:00:00,1,2,3"] + ls[6:], "line 6, column 1 (Time): '1969-01-01 00:00:00'"),
    # the first row's time is no time: told by its line, whichever piece is read last
    (lambda ls: ls[:1] + ["soon,1,2,3"] + ls[2:], "line 2: 'soon' is not a time"),
    # a row the csv module cannot read is told before any other refusal
    (lambda ls: ["Time,A,A"] + ls[1:280] + ['2026-03-02 00:00:00,"1' + "x" * 140000 + '",2,3'] + ls[280:],
     "line 281 cannot be read as CSV: field larger than field limit"),
])
@pytest.mark.parametrize("piece", [64, 1 << 20])
def test_of_several_refusals_the_first_a_whole_file_reader_meets_is_told(tmp_path, monkeypatch, edit, needle, piece):
    path = tmp_path / "h.csv"
    path.write_text("\n".join(edit(export(quoted=False).split("\r\n")[:-1])) + "\n", encoding="utf-8")
    monkeypatch.setattr(history, "_PIECE", piece)
    with pytest.raises(HistoryError) as e:
        read_history(str(path))
    assert needle in str(e.value)


def clock_texts(zone, spring, autumn):
    """Ten-minute clock times over the two days of a zone's changes: over
    the spring change as a clock shows them that ignores it (the times the
    change skips too), over the autumn change as the zone shows each
    instant (the hour it repeats twice)."""
    day = dt.datetime(2026, *spring)
    texts = [(day + dt.timedelta(minutes=m)).strftime("%Y-%m-%d %H:%M:%S") for m in range(0, 24 * 60, 10)]
    start = zone.local_ms(dt.datetime(2026, *autumn))
    return texts + [zone.format(start + k * 600000) for k in range(26 * 6)]


@pytest.mark.parametrize("name, days", [
    ("Europe/Berlin", ((3, 29), (10, 25))),
    ("Australia/Lord_Howe", ((10, 4), (4, 5))),  # half an hour skipped and repeated
    ("America/St_Johns", ((3, 8), (11, 1))),
    ("CET-1CEST,M3.5.0,M10.5.0/3", ((3, 29), (10, 25))),
])
@pytest.mark.parametrize("newest_first", [False, True])
def test_local_times_read_per_hour_as_the_time_reader_reads_each(tmp_path, name, days, newest_first):
    zone = Zone(name)
    texts = clock_texts(zone, *days)
    if newest_first:
        texts = texts[::-1]
    path = tmp_path / "h.csv"
    path.write_text("Time,A\n" + "".join("%s,%d\n" % (t, i) for i, t in enumerate(texts)), encoding="utf-8")
    expected = TimeReader(zone).column(texts)
    assert expected.count(None) > 0 and len(set(texts)) < len(texts)  # skipped times, the repeated hour
    h = read_history(str(path), zone=zone)
    pairs = sorted((t, i) for i, t in enumerate(expected) if t is not None)
    assert h.times.tolist() == [t for t, _ in pairs] and h.data[:, 0].tolist() == [i for _, i in pairs]
    assert h.bad_times == expected.count(None)
