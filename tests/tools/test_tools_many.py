"""Several models in one command: the pool of model processes (or a Dask
cluster), a line per model, the worst status, and Ctrl-C."""
import json
import os
import random
import shutil
import signal
import subprocess
import time

import pytest

from test_tools_check import unit_site  # noqa: F401  (a fixture)
from test_tools_commands import command, run
from tools_helpers import mistake, subprocess_env
from quav_tools.commands import many
from quav_tools.data import EXAMPLE_HISTORY

TRAIN = command("quav-train", "quav_tools.train")
CHECK = command("quav-check", "quav_tools.check")
EVAL = command("quav-eval", "quav_tools.evaluate")
QUICK = ["--max-iter", "30", "--folds", "0"]


def table(out):
    """{model: (status, alarms, findings, rest of its line)} from the table."""
    lines = out.splitlines()
    assert lines[0].split() == ["model", "status", "alarms", "findings", "time"], out
    rows = {}
    for line in lines[2:]:
        words = line.split()
        rows[words[0]] = words[1:]
    return rows


@pytest.fixture
def histories(tmp_path):
    """Two good histories in a folder, one that cannot be trained on, and a
    plan that names one of the good ones again with options of its own."""
    folder = tmp_path / "plant"
    folder.mkdir()
    for name in ("boiler", "heater"):
        shutil.copy(EXAMPLE_HISTORY, str(folder / (name + ".csv")))
    (folder / "notes.txt").write_text("not a history")
    (tmp_path / "short.csv").write_text("time,x,y\n2026-01-01 00:00:00,1,2\n")
    (tmp_path / "plan.txt").write_text(
        "# the boiler again, written elsewhere\n"
        "boiler-again: plant/boiler.csv --out again.json --exclude TI103\n"
        "\n"
        "plant/heater.csv --out bad.json --layers 3,x   # a mistake of this model's own\n")
    return tmp_path


def test_models_run_apart_each_on_its_line_with_the_worst_status(histories):
    proc = run(TRAIN + ["plant", "short.csv", "--plan", "plan.txt", "--jobs", "3", "--output-dir", "logs"]
               + QUICK, histories)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    rows = table(proc.stdout)
    assert list(rows) == ["boiler", "heater", "short", "boiler-again", "heater(2)"], proc.stdout
    assert [rows[m][:2] for m in ("boiler", "heater", "boiler-again")] == [["0", "ok"]] * 3, proc.stdout
    assert rows["short"][:2] == ["2", "mistake"] and "too few" in proc.stdout, proc.stdout
    assert rows["heater(2)"][:2] == ["2", "mistake"] and "--layers" in proc.stdout, proc.stdout
    # each model wrote its own files, with its own options, and nothing else
    again = json.loads((histories / "again.json").read_text())
    assert "TI103" not in again["Points"] and "TI103" in json.loads(
        (histories / "plant" / "heater.model.json").read_text())["Points"]
    assert not (histories / "bad.json").exists() and not (histories / "short.model.json").exists()
    assert "0 left out" in proc.stdout and "1 left out" not in proc.stdout  # an excluded point is not left out
    # its own output kept, its progress and its mistake included
    assert "wrote plant/boiler.model.json" in (histories / "logs" / "boiler.txt").read_text()
    assert "quav-train: too few" in (histories / "logs" / "short.err").read_text()
    assert "5 models" in proc.stderr


def test_requests_checked_and_replayed_side_by_side(unit_site, tmp_path):  # noqa: F811
    folder = tmp_path / "requests"
    folder.mkdir()
    good = json.loads((unit_site / "request.json").read_text())
    (folder / "first.json").write_text(json.dumps(good))
    (folder / "second.json").write_text(json.dumps(dict(good, time="2026-03-01 00:00:00,2026-03-01 11:50:00")))
    (folder / "broken.json").write_text(json.dumps(dict(good, point="FI101")))
    # a model beside the requests is not one of them
    (folder / "first.model.json").write_text(json.dumps({"Model_info": {}}))
    site = str(unit_site / "site")
    proc = run(CHECK + ["--site", site, str(folder)], tmp_path)
    rows = table(proc.stdout)
    assert proc.returncode == 1 and sorted(rows) == ["broken", "first", "second"], proc.stdout + proc.stderr
    assert rows["first"][:4] == ["0", "ok", "-", "0"] and rows["broken"][:2] == ["1", "failed"], proc.stdout

    proc = run(EVAL + ["--site", site, "--replay", "--window", "6h", str(folder)], tmp_path)
    rows = table(proc.stdout)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert rows["broken"][:2] == ["2", "mistake"] and "differ from the model" in proc.stdout
    for name in ("first", "second"):
        assert rows[name][:2] == ["0", "ok"] and rows[name][2].isdigit(), proc.stdout
    # the same request over half the time has no more alarms
    assert int(rows["second"][2]) <= int(rows["first"][2])


@pytest.mark.parametrize("argv, message", [
    (EVAL + ["a.json", "b.json"], "several models go with --replay"),
    (TRAIN + ["plant", "--out", "one.json"], "--out names one file"),
    (TRAIN + ["plant", "--jobs", "0"], "--jobs must be at least 1"),
    (TRAIN + ["--plan", "two.txt"], "two.txt line 1 names 2 HISTORY.csv"),
    (TRAIN + ["--plan", "jobs.txt"], "--jobs applies to all the models"),
    (TRAIN + ["empty"], "no HISTORY.csv in the folder empty"),
    (TRAIN + [], "the following arguments are required: HISTORY.csv"),
])
def test_mistakes_in_several_models_stop_before_any_runs(histories, argv, message):
    (histories / "empty").mkdir()
    (histories / "two.txt").write_text("plant/boiler.csv plant/heater.csv\n")
    (histories / "jobs.txt").write_text("plant/boiler.csv --jobs 2\n")
    proc = run(argv, histories)
    prog = "quav-eval" if argv[:len(EVAL)] == EVAL else "quav-train"
    assert proc.returncode == 2 and message in mistake(proc.stderr, prog), proc.stderr
    assert not proc.stdout and not list(histories.glob("plant/*.json"))


@pytest.mark.parametrize("argv, common", [
    (["a.csv", "b.csv", "--jobs", "2", "--out=x"], ["--out=x"]),
    (["--site", "a.json", "-v", "b.json", "--plan", "p", "--output-dir=d", "--replay"],
     ["--site", "a.json", "-v", "--replay"]),
    (["--exclude", "TI103", "-q", "--", "-odd.csv"], ["--exclude", "TI103", "-q"]),
])
def test_each_model_gets_the_options_given_to_all(argv, common):
    from quav_tools.commands.evaluate import Evaluate
    from quav_tools.commands.train import Train
    ap = (Evaluate if "--replay" in argv else Train)().parser()
    assert many.common_argv(ap, argv) == common


def test_jobs_are_bounded_by_memory_and_the_models():
    models = [many.Model(str(i), "missing-%d.csv" % i, []) for i in range(10)]
    assert many.jobs_for(models, None, memory=None, n_cores=8) == 8
    assert many.jobs_for(models, None, memory=3 * many.BASE_BYTES, n_cores=8) == 3
    assert many.jobs_for(models, None, memory=1, n_cores=8) == 1
    assert many.jobs_for(models[:2], None, memory=None, n_cores=8) == 2
    assert many.jobs_for(models, 12, memory=1, n_cores=8) == 10  # asked for: taken, up to the models


@pytest.mark.parametrize("share, expected", [(None, "all"), ("2", 2), ("1", 1), ("0", "all"), ("two", "all")])
def test_a_model_run_beside_others_takes_its_share_of_the_cores(monkeypatch, share, expected):
    # A training run as one of several must not start a refit per core of
    # the whole machine: the runner tells it its share.
    from quav_tools.frame import machine
    monkeypatch.delenv(machine.CORES_ENV, raising=False)
    every = machine.cores()
    if share is not None:
        monkeypatch.setenv(machine.CORES_ENV, share)
    assert machine.cores() == (every if expected == "all" else min(every, expected))


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as fh:
                    fields = fh.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


@pytest.mark.parametrize("sig, interrupts", [
    (signal.SIGINT, signal.SIG_DFL), (signal.SIGTERM, signal.SIG_DFL),
    # started as a script's `&` starts it, Ctrl-C ignored, and stopped by TERM
    (signal.SIGTERM, signal.SIG_IGN)])
def test_a_stop_ends_every_model_and_leaves_no_half_written_one(histories, sig, interrupts):
    # A long training, so the stop comes while models run; the command alone
    # is told (its own session), so it must tell its models itself. How
    # SIGINT is taken is set for the command, not left to how the suite was
    # started.
    argv = TRAIN + ["plant", "--jobs", "1", "--max-iter", "1000000", "--patience", "1000000", "--folds", "0"]
    proc = subprocess.Popen(argv, cwd=str(histories), env=subprocess_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, interrupts))
    running = []  # type: list
    try:
        deadline = time.monotonic() + 60
        while not running and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.2)
            running = children_of(proc.pid)
        assert running, "no model started"
        time.sleep(1.0)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
            for pid in running:  # models the command failed to stop: not left behind by the test
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
    assert proc.returncode == 130 and err.rstrip().endswith("quav-train: Operation cancelled by user"), err
    rows = table(out)
    assert [r[:2] for r in rows.values()] == [["130", "cancelled"]] * 2, out
    assert not any(os.path.exists("/proc/%d" % pid) for pid in running)
    assert not [p.name for p in (histories / "plant").iterdir() if not p.name.endswith((".csv", ".txt"))]


def test_a_dask_cluster_runs_the_same_work(histories):
    distributed = pytest.importorskip("distributed", reason="distributed is not installed (not on 3.6)")
    host = "127.83.%d.%d" % (random.randint(1, 254), random.randint(1, 254))
    with distributed.LocalCluster(host=host, scheduler_port=0, n_workers=1, threads_per_worker=2,
                                  processes=False, protocol="tcp://", dashboard_address=None) as cluster:
        address = cluster.scheduler_address
        assert address.startswith("tcp://" + host)
        proc = run(TRAIN + ["plant", "short.csv", "--scheduler", address] + QUICK, histories)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    rows = table(proc.stdout)
    assert {m: r[:2] for m, r in rows.items()} == {"boiler": ["0", "ok"], "heater": ["0", "ok"],
                                                   "short": ["2", "mistake"]}, proc.stdout
    assert "on the cluster at " + address in proc.stderr
    assert (histories / "plant" / "heater.model.json").exists()
