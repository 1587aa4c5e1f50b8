"""A plant's export as it comes: a nameless time column, the historian's
status texts, dead and bad tags, a tag stored only when it changes and a
European variant, read, trained on end to end and judged for held values
against each point's own habit; and a report table with no figure a reader
cannot use."""
import json
import os
import re
import sys
from types import SimpleNamespace

import numpy as np
import pytest

from test_tools_commands import command, run
from tools_helpers import mistake
from quav_tools.monitoring import findings, stuck
from quav_tools.files.history import HistoryError, read_history
from quav_tools.simulated.recorded import RecordedPlant
from quav_tools.files.times import HOUR_MS
from quav_tools.simulated.simulator import Simulator
from quav_tools.files.sitedir import write_site
from quav_tools.commands.train import fit_table, main as train_main, write_together

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
from make_plant_export import BAD_TAG, DEAD, ON_CHANGE, PERIOD_MS, STILL_LATE, write_plant_export  # noqa: E402

EVAL = command("quav-eval", "quav_tools.evaluate")
KEPT = ["FI101", "TI102", "TI103", "PI104", "TI105", "TI106", ON_CHANGE, STILL_LATE]
# Quick fits: the tests are about what is read, left out and written.
QUICK = ["--folds", "0", "--max-iter", "150", "--quiet"]


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    d = tmp_path_factory.mktemp("export")
    paths = {"plain": str(d / "export.csv"), "european": str(d / "export_eu.csv")}
    write_plant_export(paths["plain"])
    write_plant_export(paths["european"], european=True)
    return paths


@pytest.mark.parametrize("which, options", [
    ("plain", {}),
    ("european", {}),
    ("european", {"delimiter": ";", "decimal": ","}),
    ("plain", {"time_column": "1"}),
])
def test_the_export_reads_as_it_comes(exports, which, options):
    h = read_history(exports[which], **options)
    plain = read_history(exports["plain"])
    assert h.points == KEPT[:6] + list(DEAD) + [BAD_TAG] + KEPT[6:]
    assert h.times is not None and len(h.times) == 4 * 288 and h.period_ms() == PERIOD_MS
    kinds = {p: k for p, k in zip(h.bad.points, h.bad.kinds) if k}
    assert kinds == {"FI101": {"Scan Timeout": 2}, "TI103": {"Inp OutRange": 6}, BAD_TAG: {"Bad": 128}}
    assert np.array_equal(h.data, plain.data, equal_nan=True) and np.array_equal(h.times, plain.times)


@pytest.mark.parametrize("text, options, needle", [
    # a nameless first column that holds no times is no time column
    (",A\nx,1\ny,2\n", {}, "column 1 of the header row has no name and does not hold times"),
    ("Time,,A\n2026-01-01 00:00:00,1,2\n", {}, "column 2 of the header row has no name"),
    (",A\n2026-01-01 00:00:00,1\n", {"time_column": "3"}, "no column '3' (its columns: (no name), A, or a number"),
    # every number unreadable: the first cell is named, with what the file was taken to be
    ("Time;A;B\n2026-01-01 00:00:00;1,5;Bad\n", {"decimal": "."},
     "holds no number in any point's cell: the first cell it could not read is line 2, column 2 (A): '1,5' "
     "(cells separated by ';', decimal mark '.')"),
    ("Time,A\n2026-01-01 00:00:00,\"1,5\"\n", {},
     "column 2 (A): '1,5' (cells separated by ',', decimal mark '.' (as found in the file); give --delimiter and "
     "--decimal"),
])
def test_what_cannot_be_read_is_said_in_one_line(tmp_path, text, options, needle):
    path = tmp_path / "h.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(HistoryError) as e:
        read_history(str(path), **options)
    assert needle in str(e.value) and "\n" not in str(e.value)


def test_a_time_column_given_by_number_reads_its_cells_as_times(tmp_path):
    path = tmp_path / "h.csv"
    path.write_text("A,When\n1,2026-01-01 00:10:00\n2,2026-01-01 00:00:00\n", encoding="utf-8")
    h = read_history(str(path), time_column="2")
    assert h.points == ["A"] and h.reordered and h.data[:, 0].tolist() == [2.0, 1.0]


def train(capsys, csv, *args):
    status = train_main(list(args) + QUICK + [csv])
    out, err = capsys.readouterr()
    return status, out, err


def test_training_on_the_export_leaves_out_what_cannot_help_and_says_so_once(exports, tmp_path, capsys):
    docs = {}
    for which in ("plain", "european"):
        model, request = str(tmp_path / (which + ".json")), str(tmp_path / (which + ".request.json"))
        status, out, err = train(capsys, exports[which], "--out", model, "--request", request)
        assert status == 0, err
        said = [ln for ln in out.splitlines() if ln.startswith("left out of the model")]
        assert said == ["left out of the model: 2 that do not vary in the training part: %s; 1 with more than "
                        "5.0%% of their cells without a usable number (--max-bad): %s (11.1%%) (--keep-all keeps "
                        "them)" % (", ".join(DEAD), BAD_TAG)]
        # the bad tag's rows stay in: only the kept points' unusable cells cost rows
        assert "used 1144 of the 1152 rows (left out: 8 with a cell without a usable number in a point kept)" in out
        with open(model, encoding="utf-8") as fh:
            doc = json.load(fh)
        with open(request, encoding="utf-8") as fh:
            req = json.load(fh)
        assert doc["Points"] == KEPT and req["point"].split(",") == KEPT and json.loads(req["model"]) == doc
        assert set(doc["Training"]["left_out"]) == set(DEAD) | {BAD_TAG}
        holds = doc["Training"]["hold_normal_ms"]
        assert sorted(holds) == sorted(KEPT) and holds[ON_CHANGE] >= 2 * HOUR_MS and holds["TI102"] < HOUR_MS
        docs[which] = doc
    # one export, two spellings: one model
    assert docs["plain"]["Model_info"] == docs["european"]["Model_info"]


@pytest.mark.parametrize("args, needle", [
    (["--keep-all"], "XI901, ZV902 do not vary in the training part; leave them out with --exclude"),
    (["--max-bad", "1.5"], "--max-bad must be a share from 0 up to below 1"),
    (["--out", "nowhere/model.json"], "--out nowhere/model.json cannot be written: no directory"),
    (["--request", "nowhere/request.json"], "--request nowhere/request.json cannot be written: no directory"),
    (["--request", "same.json", "--out", "same.json"], "--out and --request name one file"),
])
def test_refusals_come_before_the_training(exports, tmp_path, capsys, monkeypatch, args, needle):
    monkeypatch.chdir(tmp_path)
    status, out, err = train(capsys, exports["plain"], *args)
    assert status == 2 and needle in mistake(err, "quav-train") and out == ""
    assert not [f for f in os.listdir(str(tmp_path)) if f.endswith(".json") or f.endswith(".tmp")]


def test_too_few_complete_rows_names_the_first_cell_it_could_not_read(tmp_path, capsys):
    path = tmp_path / "h.csv"
    path.write_text("Time,A,B\n" + "".join("2026-01-01 00:%02d:00,%d,%s\n" % (m, m, "Bad" if m % 2 else "2.5e")
                                           for m in range(40)), encoding="utf-8")
    status, out, err = train(capsys, str(path), "--keep-all", "--out", str(tmp_path / "m.json"))
    assert status == 2 and out == ""
    assert ("too few complete rows to train and validate on: 0 of the 40 in the span; the first cell it could not "
            "read is line 2, column 3 (B): '2.5e'") in mistake(err, "quav-train")


def test_a_larger_share_of_bad_cells_keeps_the_tag_and_costs_its_rows(exports, tmp_path, capsys):
    status, out, err = train(capsys, exports["plain"], "--max-bad", "0.2", "--out", str(tmp_path / "m.json"))
    assert status == 0, err
    assert "%s (11.1%%)" % BAD_TAG not in out and "used 1016 of the 1152 rows" in out


def test_model_and_request_are_written_together_or_not_at_all(tmp_path):
    model, request = str(tmp_path / "m.json"), str(tmp_path / "r.json")
    with open(model, "w") as fh:
        fh.write("old")
    os.mkdir(request + ".tmp")  # the request's temporary file cannot be made
    with pytest.raises(Exception) as e:
        write_together([(model, {"a": 1}), (request, {"b": 2})])
    assert "cannot write" in str(e.value)
    assert sorted(os.listdir(str(tmp_path))) == ["m.json", "r.json.tmp"]
    with open(model) as fh:
        assert fh.read() == "old"  # the old model stays, with no new request beside it
    os.rmdir(request + ".tmp")
    assert write_together([(model, {"a": 1}), (request, {"b": 2})]) == [model + ".bak", None]


def table_report(train_rms, valid_rms, train_r2, valid_r2, names=None):
    # the members of a training report that the table reads
    return SimpleNamespace(points=names or ["P%d" % j for j in range(len(train_rms))], train_rms=np.array(train_rms),
                           validation_rms=np.array(valid_rms), train_r2=np.array(train_r2),
                           validation_r2=np.array(valid_r2))


@pytest.mark.parametrize("row, shown", [
    # a point that barely moves in the validation part: its R2 there is no fraction of anything
    ((1e-3, 1e-3, 0.95, -2.2743682679104556e28), ["0.001", "0.001", "1.00", "0.9500", "n/a*"]),
    ((1.0, 0.9, 0.9, -1051.861), ["1", "0.9", "0.81", "0.9000", "n/a*"]),
    # moving, but fitted badly: bounded, not hidden
    ((1.0, 30.0, 0.9, -150.0), ["1", "30", "900.00", "0.9000", "<-99"]),
    ((1e-12, 123456789.0, 0.5, 0.1), ["1e-12", "1.235e+08", ">9999", "0.5000", "0.1000"]),
    ((0.0, 0.0, float("nan"), float("nan")), ["0", "0", ">9999", "n/a*", "n/a*"]),
])
def test_the_table_holds_no_figure_a_reader_cannot_use(row, shown):
    tr, va, r2t, r2v = row
    lines = fit_table(table_report([tr, 0.5], [va, 0.5], [r2t, 0.8], [r2v, 0.7], ["A" * 40, "B"]))
    head, rule, first = lines[0], lines[1], lines[2]
    assert first.split()[1:6] == shown
    width = len(head)
    for line in (lines[2], lines[3]):
        assert len(line.split("  <- validation")[0]) == width == len(rule)
    assert lines[2].startswith("A" * 31 + "~ ")
    assert any(ln.startswith("(* n/a") for ln in lines) is ("n/a*" in first)


@pytest.mark.parametrize("normal, held_h, reported", [
    ({}, 3, True),                    # a document without the member: the plain rule
    ({"L": 2 * HOUR_MS}, 3, False),   # within twice its habit
    ({"L": 2 * HOUR_MS}, 5, True),    # well beyond it
    ({"L": "junk"}, 3, True),
])
def test_a_hold_is_judged_against_the_points_own_habit(normal, held_h, reported):
    t = np.arange(0, 12 * HOUR_MS, PERIOD_MS)
    x = np.column_stack([np.arange(len(t), dtype=float), np.arange(len(t), dtype=float)])
    n = int(held_h * HOUR_MS // PERIOD_MS) + 1
    x[10:10 + n, 1] = 7.0
    limits = stuck.hold_limits(["M", "L"], HOUR_MS, normal)
    found = stuck.held_values(t, x, ["M", "L"], hold_ms=HOUR_MS, period_ms=PERIOD_MS, limits=limits)
    assert [f["point"] for f in found] == (["L"] if reported else [])
    assert stuck.longest_holds(t, x, PERIOD_MS) == [0, (n - 1) * PERIOD_MS]


def test_held_findings_are_one_line_a_point():
    held = [{"point": "L", "value": 1.0, "start": i * 10 * HOUR_MS, "end": i * 10 * HOUR_MS + (2 + i) * HOUR_MS,
             "samples": 10, "held_ms": (2 + i) * HOUR_MS, "limit_ms": HOUR_MS} for i in range(300)]
    held.append(dict(held[0], point="M", held_ms=2 * HOUR_MS))

    class Utc:
        name = "UTC"

        @staticmethod
        def format(ms):
            return str(ms)
    text = findings.format_findings({"error": "", "held": held, "hold_ms": HOUR_MS, "removed": None,
                                     "normal": True}, Utc())
    lines = text.splitlines()
    assert lines[0].startswith("held values: 2 points hold one value longer than 60 min and than twice its longest "
                               "hold in the model's training history, 301 stretches in all")
    assert len(lines) == 3 and "L holds 1 from" in lines[1] and "300 stretches longer than 60 min" in lines[1]
    assert "(12.5 d, 10 samples)" in lines[1]


@pytest.fixture(scope="module")
def served_export(exports, tmp_path_factory):
    """The export served as a historian serves it, and a model and request
    trained on it."""
    d = tmp_path_factory.mktemp("served")
    model, request = str(d / "model.json"), str(d / "request.json")
    assert train_main(QUICK + ["--out", model, "--request", request, exports["plain"]]) == 0
    with Simulator(RecordedPlant(read_history(exports["plain"]))) as s:
        write_site(str(d / "site"), s.zor_ip, s.clean_ip, timeout=10)
        yield d, request


@pytest.mark.parametrize("habit", [True, False])
def test_quav_eval_reports_only_holds_beyond_a_points_habit(served_export, habit):
    d, request = served_export
    if not habit:  # the model as a document made before models kept their holds
        with open(request, encoding="utf-8") as fh:
            req = json.load(fh)
        doc = json.loads(req["model"])
        del doc["Training"]["hold_normal_ms"]
        req["model"] = json.dumps(doc)
        request = str(d / "old_request.json")
        with open(request, "w", encoding="utf-8") as fh:
            json.dump(req, fh)
    proc = run(EVAL + ["--site", str(d / "site"), request], d)
    assert proc.returncode in (0, 1), proc.stderr
    held = [ln.split()[0] for ln in proc.stdout.splitlines()
            if re.match(r"^  \S+ holds \S+ from ", ln)]
    # the tag stored on change holds for hours as it always did; the one
    # that stopped for the last day holds far beyond its habit
    assert STILL_LATE in held
    assert (ON_CHANGE in held) is not habit, proc.stdout
