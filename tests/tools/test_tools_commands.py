"""End to end: the extension against the simulator, and the three commands as
a user runs them."""
import json
import os
import re
import socket
import subprocess
import sys

import pytest

from tools_helpers import STUCK_FROM, subprocess_env
from quav_tools.simulated.example import example_request
from quav_tools.simulated.example import demo_plant
from quav_tools.monitoring.report import summarize
from quav_tools.files.endpoints import HISTORIAN_PORT
from quav_tools.simulated.simulator import Simulator
from quav_tools.files.sitedir import write_site
from quav_tools.monitoring.network import load_model

POINTS = example_request(model_text="")["point"].split(",")
STUCK_DAY = STUCK_FROM.split()[0]


def command(name, module):
    script = os.path.join(os.path.dirname(sys.executable), name)
    return [script] if os.path.exists(script) else [sys.executable, "-m", module]


def run(args, cwd, **env):
    return subprocess.run(args, cwd=str(cwd), env=subprocess_env(**env), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=180)


@pytest.fixture(scope="module")
def demo_sim():
    with Simulator(demo_plant()) as s:
        yield s


def test_the_drifting_point_stands_out_on_both_paths(pointed, quav):
    record = load_model()["Model_info"]
    request = example_request()
    with Simulator(demo_plant()) as sim:
        module = pointed(sim)
        cleaned = module.clean_main(request)
        assert cleaned["CleanOrNot"] is True and sim.counts() == {"historian": 0, "cleaning": 1}
        sim.stop_cleaning()
        raw = module.clean_main(request)
        assert raw["CleanOrNot"] is False and sim.counts()["historian"] == len(POINTS)
    for result in (cleaned, raw):
        rows = summarize(result, POINTS, record)
        assert [r["point"] for r in rows] == POINTS
        worst = max(rows, key=lambda r: r["rms"])
        assert worst["point"] == "TI103" and max(rows, key=lambda r: r["max"])["point"] == "TI103"
        assert [r["point"] for r in rows if r["flagged"]] == ["TI103"]
    # the demo's condition cleared some samples; raw history has them all
    n_clean, n_raw = len(cleaned["sampleData"][0]), len(raw["sampleData"][0])
    assert 0 < n_clean < n_raw == 576


@pytest.mark.parametrize("change, check", [
    # a range clause on TI103 keeps only the samples inside it, for every point
    ({"limit": "0,0,1,0,0,0", "uplow": ";;90,120;;;"},
     lambda base, res: 0 < len(res[2]) < len(base[2]) and all(90 < v < 120 for v in res[2])),
    # limits the module cannot pass on (a decimal point) change nothing
    ({"limit": "0,0,1,0,0,0", "uplow": ";;90.5,120;;;"}, lambda base, res: res == base),
    # clearing the dead zone of the stuck TI105 drops the samples after it stuck
    ({"dead": "0,0,0,0,1,0"}, lambda base, res: len(res[4]) == 72 and res[4] == base[4][:72]),
    ({"dead": "1,1,1,1,0,1"}, lambda base, res: res == base),
    ({"condition": "PI104<=40 or FI101=99"},
     lambda base, res: 0 < len(res[3]) < len(base[3]) and max(res[3]) <= 40),
])
def test_cleaning_options_in_the_request_change_what_the_model_sees(pointed, sim, change, check):
    module = pointed(sim)
    base_request = example_request(start=STUCK_DAY + " 00:00:00", end=STUCK_DAY + " 11:55:00")
    base_request.update(condition="", dead="0,0,0,0,0,0", limit="0,0,0,0,0,0", uplow="")
    base = module.clean_main(base_request)
    res = module.clean_main(dict(base_request, **change))
    assert base["CleanOrNot"] is True and res["CleanOrNot"] is True
    assert len(base["sampleData"][0]) == 144
    assert check(base["sampleData"], res["sampleData"])


def test_quav_demo_prints_both_tables_and_leaves_nothing_behind(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    proc = run(command("quav-demo", "quav_tools.demo"), tmp_path, TMPDIR=str(tmp))
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "CleanOrNot True" in out and "CleanOrNot False" in out
    flagged = re.findall(r"^(\w+)\s+\d+\s.*FLAGGED$", out, re.M)
    assert flagged == ["TI103", "TI103"]
    assert os.listdir(str(tmp)) == []  # temporary site removed
    host = re.search(r"historian at ([\d.]+):%d" % HISTORIAN_PORT, out).group(1)
    with socket.socket() as s:  # servers stopped
        s.settimeout(2)
        assert s.connect_ex((host, HISTORIAN_PORT)) != 0


def test_quav_demo_plot(tmp_path):
    png = tmp_path / "demo.png"
    proc = run(command("quav-demo", "quav_tools.demo") + ["--plot", str(png)], tmp_path)
    try:
        import matplotlib  # noqa: F401 (whether it imports is all that is asked)
    except ImportError:
        assert proc.returncode != 0 and "needs matplotlib" in proc.stderr and "Traceback" not in proc.stderr
        assert not png.exists()
    else:
        assert proc.returncode == 0, proc.stderr
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def site(tmp_path, demo_sim):
    directory = tmp_path / "site"
    write_site(str(directory), demo_sim.zor_ip, demo_sim.clean_ip)
    request = tmp_path / "request.json"
    request.write_text(json.dumps(example_request()))
    return directory, request


def test_quav_eval_prints_the_table_or_the_whole_result(tmp_path, site):
    directory, request = site
    eval_cmd = command("quav-eval", "quav_tools.evaluate")
    proc = run(eval_cmd + ["--site", str(directory), str(request)], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"^TI103\s+\d+\s.*FLAGGED$", proc.stdout, re.M) and "CleanOrNot True" in proc.stdout
    # the model may also be given as an object, and the site found on the path
    doc = json.loads(request.read_text())
    doc["model"] = json.loads(doc["model"])
    request.write_text(json.dumps(doc))
    proc = run(eval_cmd + ["--json", str(request)], tmp_path, PYTHONPATH=str(directory))
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    assert list(result) == ["sampleData", "reconData", "errorData", "R", "SPE", "paraState", "CleanOrNot"]
    assert len(result["sampleData"]) == len(POINTS) and result["CleanOrNot"] is True


@pytest.mark.parametrize("content, needle", [
    (None, "cannot read"),
    ("{not json", "is not JSON"),
    ("[1, 2]", "must hold a JSON object"),
    ('{"point": "FI101"}', "lacks condition, time, dead, limit, uplow, model, interval"),
    ("MODEL_NOT_JSON", "'model' is not a JSON ModelDocument"),
    ("MODEL_NO_TYPE", "Model_type and Model_info"),
    ("POINT_NOT_TEXT", "'point' must be a text"),
])
def test_quav_eval_refuses_a_bad_request_file_clearly(tmp_path, site, content, needle):
    directory, good = site
    path = tmp_path / "bad.json"
    request = json.loads(good.read_text())
    if content == "MODEL_NOT_JSON":
        request["model"] = "{'Model_type': 1}"
    elif content == "MODEL_NO_TYPE":
        request["model"] = json.dumps({"Model_info": {}})
    elif content == "POINT_NOT_TEXT":
        request["point"] = ["FI101"]
    if content is not None:
        path.write_text(json.dumps(request) if content.isupper() else content)
    proc = run(command("quav-eval", "quav_tools.evaluate") + ["--site", str(directory), str(path)], tmp_path)
    assert proc.returncode != 0 and needle in proc.stderr, proc.stderr
    assert "Traceback" not in proc.stderr


def test_quav_eval_explains_a_missing_site_or_unreachable_services(tmp_path, site):
    _, request = site
    eval_cmd = command("quav-eval", "quav_tools.evaluate")
    proc = run(eval_cmd + [str(request)], tmp_path)  # no config anywhere on the path
    assert proc.returncode != 0 and "no site found" in proc.stderr and "Traceback" not in proc.stderr
    proc = run(eval_cmd + ["--site", str(tmp_path / "nowhere"), str(request)], tmp_path)
    assert proc.returncode != 0 and "no config.py" in proc.stderr
    dead = tmp_path / "dead-site"
    write_site(str(dead), "127.83.251.7", "127.83.251.7:9", timeout=2)  # nothing listens there
    proc = run(eval_cmd + ["--site", str(dead), str(request)], tmp_path)
    assert proc.returncode != 0 and "cannot reach the historian" in proc.stderr, proc.stderr
    assert "Traceback" not in proc.stderr


def test_quav_sim_serves_until_interrupted_and_writes_a_usable_site(tmp_path):
    directory = tmp_path / "simsite"
    proc = subprocess.Popen(command("quav-sim", "quav_tools.simulator") + ["--quiet", "--site", str(directory)],
                            cwd=str(tmp_path), env=subprocess_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line)
            if line.startswith("Ctrl-C"):
                break
        out = "".join(lines)
        assert "_ZOR_IP = '127." in out and "fault: TI103 drifts" in out, out + proc.stderr.read()
        ev = run(command("quav-eval", "quav_tools.evaluate") + ["--site", str(directory),
                                                                str(directory / "example_request.json")], tmp_path)
        assert ev.returncode == 0 and "FLAGGED" in ev.stdout, ev.stderr
    finally:
        proc.send_signal(2)  # SIGINT, as Ctrl-C
        rest, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0 and "stopped." in rest
