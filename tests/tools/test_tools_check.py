"""quav-check against a served history, and the honest messages of
quav-eval: what is missing, an empty replay, units on the axes."""
import json
import os

import pytest

from test_tools_commands import command, run
from quav_tools.data import EXAMPLE_HISTORY
from quav_tools.simulated.example import example_model_text
from quav_tools.files.history import read_history
from quav_tools.simulated.recorded import RecordedPlant
from quav_tools.simulated.simulator import Simulator
from quav_tools.files.sitedir import write_site

CHECK = command("quav-check", "quav_tools.check")
EVAL = command("quav-eval", "quav_tools.evaluate")
POINTS = "FI101,TI102,TI103,PI104,TI105,TI106"


@pytest.fixture(scope="module")
def unit_site(tmp_path_factory):
    """The example history served by the simulator, a site naming it, and a
    request for its first day with the example model (the same points)."""
    tmp = tmp_path_factory.mktemp("unit")
    with Simulator(RecordedPlant(read_history(EXAMPLE_HISTORY))) as sim:
        write_site(str(tmp / "site"), sim.zor_ip, sim.clean_ip)
        request = {"condition": "", "time": "2026-03-01 00:00:00,2026-03-01 23:50:00", "point": POINTS,
                   "dead": "0,0,0,0,0,0", "limit": "0,0,0,0,0,0", "uplow": ";;;;;", "model": example_model_text(),
                   "interval": 600000}
        (tmp / "request.json").write_text(json.dumps(request))
        yield tmp


def lines_of(out):
    return {ln.split()[1]: ln.split()[0] for ln in out.splitlines() if ln.strip()}


def test_a_served_site_checks_out(unit_site):
    proc = run(CHECK + ["--site", "site", "request.json"], unit_site)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    verdicts = lines_of(proc.stdout)
    assert verdicts == {"zone": "OK", "request": "OK", "config": "OK", "settings": "OK", "historian": "OK",
                        "cleaning": "OK", "cache": "OK"}, proc.stdout
    assert " ms" in proc.stdout and "HTTP 200" in proc.stdout


@pytest.mark.parametrize("change, env, verdicts", [
    # a cache directory the account cannot use is a warning, not a failure
    (None, {"NUMBA_CACHE_DIR": "FILE/numba-cache"}, {"cache": "WARN"}),
    # services that do not answer, and settings the module refuses
    ("_CLEAN_IP = '127.83.251.7:9'\n_ZOR_IP = '127.83.251.7'\n", {}, {"historian": "FAIL", "cleaning": "FAIL"}),
    ("_ZOR_TIMEOUT = -1\n_BLAS_THREADS = 'many'\n", {}, {"settings": "FAIL"}),
])
def test_what_a_site_gets_wrong_is_named_on_its_line(unit_site, tmp_path, change, env, verdicts):
    site = tmp_path / "site"
    site.mkdir()
    for name in ("config.py", "QUAV_Fit.py"):
        added = change or "" if name == "config.py" else ""
        (site / name).write_text((unit_site / "site" / name).read_text() + added)
    (tmp_path / "FILE").write_text("a file, so nothing can be made under it")
    env = {k: v.replace("FILE", str(tmp_path / "FILE")) for k, v in env.items()}
    proc = run(CHECK + ["--site", str(site)], tmp_path, **env)
    got = lines_of(proc.stdout)
    for what, verdict in verdicts.items():
        assert got[what] == verdict, proc.stdout
    assert proc.returncode == (1 if "FAIL" in verdicts.values() else 0), proc.stdout
    if "NUMBA_CACHE_DIR" in env:
        assert "NUMBA_CACHE_DIR=%s does not exist" % env["NUMBA_CACHE_DIR"] in proc.stdout


@pytest.mark.parametrize("key, value, said", [
    ("point", "TI102,FI101,TI103,PI104,TI105,TI106", "in another order"),
    ("time", "2026-03-01 23:50:00,2026-03-01 00:00:00",
     "the request's period '2026-03-01 23:50:00,2026-03-01 00:00:00' ends before it starts"),
])
def test_a_request_that_cannot_be_evaluated_fails_the_check(unit_site, tmp_path, key, value, said):
    request = json.loads((unit_site / "request.json").read_text())
    request[key] = value
    (tmp_path / "r.json").write_text(json.dumps(request))
    proc = run(CHECK + ["--site", str(unit_site / "site"), str(tmp_path / "r.json")], tmp_path)
    assert proc.returncode == 1 and lines_of(proc.stdout)["request"] == "FAIL"
    assert said in proc.stdout


def test_missing_counts_only_the_samples_the_data_could_give(unit_site):
    # ten-minute history, asked for on the cleaning service's five-minute
    # grid: the instants between the rows were never there to miss; two rows
    # of the day hold a bad cell
    proc = run(EVAL + ["--site", "site", "request.json"], unit_site)
    assert proc.returncode == 0, proc.stderr
    assert "missing: 2 of the 144 samples asked for in the request's periods (on the 300000 ms grid at the " \
           "request's 600000 ms interval)" in proc.stdout, proc.stdout


def test_an_evaluation_over_no_data_says_so_and_exits_1(unit_site, tmp_path):
    request = json.loads((unit_site / "request.json").read_text())
    request["time"] = "2027-01-01 00:00:00,2027-01-01 12:00:00"
    (tmp_path / "r.json").write_text(json.dumps(request))
    proc = run(EVAL + ["--site", str(unit_site / "site"), "--spe-limit", "0.01", str(tmp_path / "r.json")], tmp_path)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "missing: 73 of the 73 samples" in proc.stdout
    assert "\nno samples: the services gave none for the request's periods" in proc.stdout, proc.stdout
    assert proc.stderr.splitlines()[-1].startswith("quav-eval: no samples in the request's periods"), proc.stderr
    # nothing reads as healthy: no alarm rate of nothing, no "none" held or removed
    assert "0 of 0" not in proc.stdout and "0.0%" not in proc.stdout
    assert "held values: not known" in proc.stdout and "removed by the cleaning service: not known" in proc.stdout


def test_a_replay_over_no_data_warns_and_exits_1(unit_site):
    proc = run(EVAL + ["--site", "site", "--replay", "--spe-limit", "0.01", "--from", "2027-01-01 00:00:00",
                       "--to", "2027-01-02 23:50:00", "request.json"], unit_site)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.splitlines()[-1].startswith("quav-eval: no samples at all in the replayed range "
                                                   "2027-01-01 00:00:00 to 2027-01-02 23:50:00 (UTC)"), proc.stderr
    # nothing in the raw history either: nothing is known of held values or
    # removed stretches, which is not the same as none
    assert "held values: not known, the raw history holds no samples in these periods" in proc.stdout
    assert "removed by the cleaning service: not known, the raw history holds no samples" in proc.stdout
    assert "held values: none" not in proc.stdout and ": nothing" not in proc.stdout


def test_a_replay_names_its_zone_and_shows_local_windows(unit_site):
    proc = run(EVAL + ["--site", "site", "--replay", "--quiet", "--tz", "Asia/Tokyo", "request.json"], unit_site)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert "2026-03-01 09:00:00  2026-03-02 08:50:00" in proc.stdout and "times in Asia/Tokyo" in proc.stdout


def test_units_in_the_csv_header_reach_the_model(tmp_path):
    from quav_tools.commands.train import main as train_main
    from test_tools_site import plant_csv
    csv = tmp_path / "h.csv"
    plant_csv(csv, 100)
    text = csv.read_text().split("\n", 1)
    csv.write_text(text[0].replace("FI101", "FI101 [t/h]").replace("PI104", "PI104 (bar)") + "\n" + text[1])
    out = tmp_path / "m.json"
    assert train_main([str(csv), "--out", str(out), "--max-iter", "5", "--quiet"]) == 0
    doc = json.loads(out.read_text())
    assert doc["Points"][0] == "FI101" and doc["Units"] == {"FI101": "t/h", "PI104": "bar"}
    assert not os.path.exists(str(out) + ".bak")


def test_a_cache_beside_the_extension_that_the_account_cannot_write_is_named(tmp_path, monkeypatch):
    # as a service account finds a root install: compiled code beside the
    # extension, in a directory it may only read
    import io
    import types
    from quav_tools.commands import check
    beside = tmp_path / "site-packages" / "__pycache__"
    beside.mkdir(parents=True)
    (beside / "QUAV_fit.forward.QUAV_Fit-1.py36.nbi").write_text("")
    monkeypatch.delenv("NUMBA_CACHE_DIR", raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    (tmp_path / "cache").mkdir()
    monkeypatch.setattr(check, "writable", lambda d: not d.startswith(str(tmp_path / "site-packages")))
    out = io.StringIO()
    module = types.SimpleNamespace(__file__=str(tmp_path / "site-packages" / "QUAV_fit.so"))
    check.check_cache(check.Report(out), module, check.cache_setting())
    assert out.getvalue() == ("OK    cache     compiled code kept in the user's cache, %s; not the one in %s, which "
                              "this account cannot write\n" % (tmp_path / "cache" / "numba", beside))
