"""Time zones in every form TZ takes, read alike on every interpreter (the
suite runs on 3.6, where dateutil reads zone files, and on 3.11 and 3.13,
where zoneinfo does; POSIX TZ texts are read by the tools themselves), the
machine's zone by default, and a zone checked wherever it is given."""
import datetime as dt
import io
import re
import os
import shutil

import pytest

from tools_helpers import mistake
from test_tools_frame import cmd
from test_tools_commands import run
from quav_tools.files import times
from quav_tools.files.times import Zone, read_time

UTC = Zone("UTC")


@pytest.fixture
def zone_files(tmp_path):
    """Europe/Berlin's compiled file three ways: a copy outside any
    database, a link inside a directory named zoneinfo, and a localtime
    link to that, as /etc/localtime is on most machines."""
    import tzdata
    source = os.path.join(os.path.dirname(tzdata.__file__), "zoneinfo", "Europe", "Berlin")
    copy = tmp_path / "plant-zone"
    shutil.copyfile(source, str(copy))
    (tmp_path / "zoneinfo" / "Europe").mkdir(parents=True)
    link = tmp_path / "zoneinfo" / "Europe" / "Berlin"
    link.symlink_to(copy)
    localtime = tmp_path / "localtime"
    localtime.symlink_to(link)
    not_a_zone = tmp_path / "notes.txt"
    not_a_zone.write_text("not a zone file\n")
    return {"file": str(copy), "link": str(link), "localtime": str(localtime), "text": str(not_a_zone)}


BERLIN_TIMES = ["2026-01-15 12:00:00", "2026-07-15 12:00:00", "2026-03-29 00:59:59", "2026-03-29 01:00:00",
                "2026-10-25 00:30:00", "2026-10-25 01:30:00"]
BERLIN_SHOWN = ["2026-01-15 13:00:00 CET", "2026-07-15 14:00:00 CEST", "2026-03-29 01:59:59 CET",
                "2026-03-29 03:00:00 CEST", "2026-10-25 02:30:00 CEST", "2026-10-25 02:30:00 CET"]
# A leap year, for the day-number rules: 2028's last Sundays are March 26th
# and October 29th, days 86 and 303 counting February 29th.
BERLIN_2028_TIMES = ["2028-03-26 00:59:59", "2028-03-26 01:00:00", "2028-10-29 00:30:00", "2028-10-29 01:30:00"]
BERLIN_2028_SHOWN = ["2028-03-26 01:59:59 CET", "2028-03-26 03:00:00 CEST", "2028-10-29 02:30:00 CEST",
                     "2028-10-29 02:30:00 CET"]
# The United States' rules since 2007: summer time from March 8th in 2026 (the
# rules before 2007 would still read March 20th as standard time).
NEW_YORK_TIMES = ["2026-01-15 12:00:00", "2026-07-15 12:00:00", "2026-03-20 12:00:00", "2026-11-01 05:30:00",
                  "2026-11-01 06:30:00"]
NEW_YORK_SHOWN = ["2026-01-15 07:00:00 EST", "2026-07-15 08:00:00 EDT", "2026-03-20 08:00:00 EDT",
                  "2026-11-01 01:30:00 EDT", "2026-11-01 01:30:00 EST"]
# The southern hemisphere: summer time across the new year.
SYDNEY_TIMES = ["2026-01-15 12:00:00", "2026-07-15 12:00:00", "2026-04-04 15:30:00", "2026-04-04 16:30:00",
                "2026-10-03 15:59:59", "2026-10-03 16:00:00"]
SYDNEY_SHOWN = ["2026-01-15 23:00:00 AEDT", "2026-07-15 22:00:00 AEST", "2026-04-05 02:30:00 AEDT",
                "2026-04-05 02:30:00 AEST", "2026-10-04 01:59:59 AEST", "2026-10-04 03:00:00 AEDT"]


@pytest.mark.parametrize("given, name, instants, shown", [
    ("Europe/Berlin", "Europe/Berlin", BERLIN_TIMES, BERLIN_SHOWN),
    (":Europe/Berlin", "Europe/Berlin", BERLIN_TIMES, BERLIN_SHOWN),
    # zone files: named by their database name where they are a link into one
    (":{file}", "{file}", BERLIN_TIMES, BERLIN_SHOWN),
    ("{file}", "{file}", BERLIN_TIMES, BERLIN_SHOWN),
    (":{link}", "Europe/Berlin", BERLIN_TIMES, BERLIN_SHOWN),
    (":{localtime}", "Europe/Berlin", BERLIN_TIMES, BERLIN_SHOWN),
    # POSIX TZ texts: M, J (February 29th not counted) and zero-based day rules
    ("CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", BERLIN_TIMES, BERLIN_SHOWN),
    ("CET-1:00CEST-2,M3.5.0/2:00:00,M10.5.0/03", None, BERLIN_TIMES, BERLIN_SHOWN),
    ("CET-1CEST,J88,J298/3", None, BERLIN_TIMES, BERLIN_SHOWN),
    ("CET-1CEST,87,297/3", None, BERLIN_TIMES, BERLIN_SHOWN),
    ("CET-1CEST,J85,J302/3", None, BERLIN_2028_TIMES, BERLIN_2028_SHOWN),
    ("CET-1CEST,85,302/3", None, BERLIN_2028_TIMES, BERLIN_2028_SHOWN),
    ("America/New_York", None, NEW_YORK_TIMES, NEW_YORK_SHOWN),
    ("EST5EDT", "EST5EDT", NEW_YORK_TIMES, NEW_YORK_SHOWN),   # a database name before a POSIX text
    ("EST5EDT,M3.2.0,M11.1.0", None, NEW_YORK_TIMES, NEW_YORK_SHOWN),
    ("Australia/Sydney", None, SYDNEY_TIMES, SYDNEY_SHOWN),
    ("AEST-10AEDT,M10.1.0,M4.1.0/3", None, SYDNEY_TIMES, SYDNEY_SHOWN),
    # fixed offsets; POSIX counts hours west: UTC+3 is three hours behind
    ("<+0530>-5:30", None, ["2026-01-15 12:00:00"], ["2026-01-15 17:30:00 +0530"]),
    ("UTC+3", None, ["2026-01-15 12:00:00"], ["2026-01-15 09:00:00 UTC"]),
    ("JST-9", None, ["2026-07-15 12:00:00"], ["2026-07-15 21:00:00 JST"]),
    ("Etc/UTC", "UTC", ["2026-07-15 12:00:00"], ["2026-07-15 12:00:00 UTC"]),
    (":", "UTC", ["2026-07-15 12:00:00"], ["2026-07-15 12:00:00 UTC"]),
])
def test_every_form_tz_takes_reads_alike(zone_files, given, name, instants, shown):
    zone = Zone(given.format(**zone_files))
    assert zone.name == (name or given).format(**zone_files)
    ms = [read_time(t, UTC) for t in instants]
    assert [zone.format(t, with_zone=True) for t in ms] == shown
    # and back: each local text to its instant, the repeated hour's second
    # pass read as the later one
    reader = times.TimeReader(zone)
    assert [reader(text.rsplit(" ", 1)[0]) for text in shown] == ms


@pytest.mark.parametrize("posix, name", [
    ("CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"),
    ("EST5EDT,M3.2.0,M11.1.0", "America/New_York"),
    ("AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney"),
])
@pytest.mark.parametrize("year", [2026, 2040])
def test_a_posix_tz_agrees_with_the_database_every_half_hour(posix, name, year):
    rules, named = Zone(posix), Zone(name)
    start = read_time("%d-01-01 00:00:00" % year, UTC)
    every = [start + k * 1800000 for k in range(366 * 48)]
    assert [rules.format(t, True) for t in every] == [named.format(t, True) for t in every]
    # every local clock time of the changes' days, both passes of each
    day = dt.timedelta(minutes=30)
    for t in every:
        local = named.datetime(t).replace(tzinfo=None)
        if local.minute == 0 and local.hour == 0 and named.datetime(t + 86400000).utcoffset() != \
                named.datetime(t).utcoffset():
            for k in range(48):
                clock = local + k * day
                for fold in (0, 1):
                    assert rules.local_ms(clock, fold) == named.local_ms(clock, fold), (clock, fold)


def test_the_default_is_tz_else_the_machines_zone_else_utc(monkeypatch, tmp_path, zone_files):
    monkeypatch.setattr(times, "LOCALTIME", zone_files["localtime"])
    monkeypatch.delenv("TZ", raising=False)
    assert Zone().name == "Europe/Berlin"
    monkeypatch.setenv("TZ", "EST5EDT,M3.2.0,M11.1.0")
    assert Zone().name == "EST5EDT,M3.2.0,M11.1.0"
    monkeypatch.setenv("TZ", "")  # set but empty: UTC, as for the C library
    assert Zone().name == "UTC"
    monkeypatch.delenv("TZ")
    monkeypatch.setattr(times, "LOCALTIME", str(tmp_path / "none"))
    assert Zone().name == "UTC"


def test_quav_check_names_the_zone_from_tz_or_tz_option(tmp_path, zone_files):
    site = str(tmp_path / "no-site")
    proc = run(cmd("quav-check") + ["--site", site], tmp_path, TZ=":" + zone_files["file"])
    assert proc.returncode == 1, proc.stderr  # the site is missing, the zone is not
    assert "OK    zone      %s (" % zone_files["file"] in proc.stdout
    assert "from the environment's TZ" in proc.stdout
    proc = run(cmd("quav-check") + ["--site", site, "--tz", "CET-1CEST,M3.5.0,M10.5.0/3"], tmp_path)
    assert "OK    zone      CET-1CEST,M3.5.0,M10.5.0/3 (CE" in proc.stdout and "from --tz" in proc.stdout


def test_zone_names_are_read_without_the_machines_database(tmp_path):
    # No directory to search: the names come from the tzdata package.
    proc = run(cmd("quav-check") + ["--site", str(tmp_path), "--tz", "Europe/Berlin"], tmp_path,
               PYTHONTZPATH=str(tmp_path / "empty"))
    assert "OK    zone      Europe/Berlin (CE" in proc.stdout, proc.stderr
    assert "no zone database" not in proc.stdout


@pytest.mark.parametrize("name, args, env, needle", [
    # no --csv: the zone is used nowhere, and refused all the same (before
    # the port, which would end a run that took the zone)
    ("quav-sim", ["--tz", "Mars/Olympus", "--clean-port", "x"], {}, "unknown time zone 'Mars/Olympus'"),
    ("quav-check", ["--site", "SITE", "--tz", ":/nonexistent/zone"], {},
     "cannot read the zone file /nonexistent/zone: No such file or directory"),
    ("quav-train", ["h.csv", "--tz", "{text}"], {}, "{text} is no zone file"),
    ("quav-eval", ["--site", "SITE", "--tz", "CET-1CEST,M13.5.0,M10.5.0", "r.json"], {},
     "unknown time zone 'CET-1CEST,M13.5.0,M10.5.0'"),
    ("quav-demo", [], {"TZ": "Mars/Olympus"}, "unknown time zone 'Mars/Olympus' in the environment's TZ"),
], ids=lambda v: v if isinstance(v, str) and v.startswith("quav") else None)
def test_a_bad_zone_is_a_mistake_wherever_it_is_given(tmp_path, zone_files, name, args, env, needle):
    files = dict(zone_files, SITE=str(tmp_path))
    proc = run(cmd(name) + [files.get(a, a.format(**zone_files)) for a in args], tmp_path, **env)
    assert proc.returncode == 2, proc.stderr
    assert needle.format(**zone_files) in mistake(proc.stderr, name)
    assert proc.stdout == ""


def test_the_demo_tells_its_times_and_titles_its_plot_in_the_zone(monkeypatch, tmp_path):
    from quav_tools.commands import demo
    drawn = {}
    monkeypatch.setattr(demo, "plot", lambda *a, **kw: drawn.update(kw))
    out = io.StringIO()
    zone = Zone("CET-1CEST,M3.5.0,M10.5.0/3")
    assert demo.run(str(tmp_path / "demo.png"), out=out, zone=zone) == 0
    head = out.getvalue().splitlines()[:4]
    assert head[1].endswith("from 2026-01-05 13:00:00 CET-1CEST,M3.5.0,M10.5.0/3.")
    assert "trained on healthy data 2025-12-01 01:00:00 to 2025-12-29 00:55:00 CET-1CEST" in head[2]
    assert head[3].startswith("Window: 2026-01-05 01:00:00 to 2026-01-07 00:55:00 CET-1CEST,M3.5.0,M10.5.0/3;")
    # the range of the samples drawn, in the zone, which the title names
    assert re.match(r"the example model; site the demo's simulated plant; 2026-01-0[5-7] \d\d:\d\d:\d\d to "
                    r"2026-01-0[5-7] \d\d:\d\d:\d\d \(CET-1CEST,M3\.5\.0,M10\.5\.0/3\), cleaned data$",
                    drawn["title"]), drawn["title"]
    assert drawn["shading"].zone is zone
