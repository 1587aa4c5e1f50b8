"""The integrators' guide (docs/integrating.md), run as written: the host
snippet, the example request, the URLs the module sends and the figures of
the 300,000 ms rule."""
import json
import os
import re
import sys

import pytest

from test_tools_commands import command, run
from tools_helpers import subprocess_env  # noqa: F401  (puts this checkout's package first)
from quav_tools.files.answers import recorded
from quav_tools.simulated.example import example_model_text, example_request
from quav_tools.simulated.example import demo_plant
from quav_tools.simulated.simulator import Simulator
from quav_tools.files.sitedir import write_site

INTEGRATING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "integrating.md")


def readme():
    with open(INTEGRATING, encoding="utf-8") as fh:
        return fh.read()


def example(name):
    found = re.search(r"<!-- integrator: %s -->\n```\w*\n(.*?)```" % re.escape(name), readme(), re.S)
    assert found, "docs/integrating.md has no integrator example %r" % name
    return found.group(1)


@pytest.fixture
def sim_site(tmp_path):
    with Simulator(demo_plant()) as sim:
        write_site(str(tmp_path / "site"), sim.zor_ip, sim.clean_ip)
        with open(str(tmp_path / "site" / "example_request.json"), "w") as fh:
            json.dump(example_request(), fh, indent=1)
        yield sim, tmp_path


def test_the_host_snippet_runs_as_written(sim_site):
    sim, directory = sim_site
    script = directory / "host.py"
    script.write_text(example("host"))
    proc = run([sys.executable, str(script)], directory)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "served from cleaned data" and len(lines) == 7
    assert lines[3].startswith("TI103   551 samples, RMS residual 4.320")
    assert proc.stderr == ""
    # with the cleaning service down, the record tells why
    sim.stop_cleaning()
    proc = run([sys.executable, str(script)], directory)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("served from raw history")
    (record,) = proc.stderr.splitlines()
    assert " QUAV_fit INFO cleaned path failed, raw history serves: ConnectionError: " in record
    assert record.endswith("(points FI101,TI102,TI103,PI104,TI105,TI106; periods 2026-01-05 00:00:00,"
                           "2026-01-06 23:55:00)")


def test_the_example_request_is_the_demos_and_works_with_the_shipped_model(sim_site):
    _, directory = sim_site
    request = json.loads(example("request"))
    assert request["model"] == "MODEL"
    request["model"] = example_model_text()
    assert request == example_request()
    path = directory / "request.json"
    path.write_text(json.dumps(request))
    proc = run(command("quav-eval", "quav_tools.evaluate") + ["--site", str(directory / "site"), str(path)],
               directory)
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"^TI103\s+551\s.*FLAGGED$", proc.stdout, re.M)


def _after_host(url):
    return url.split("/", 3)[3]


def test_the_urls_are_what_the_module_sends(pointed):
    with Simulator(demo_plant()) as sim:
        module = pointed(sim)
        with recorded(module) as cleaned_calls:
            module.clean_main(example_request())
        sim.stop_cleaning()
        with recorded(module) as raw_calls:
            module.clean_main(example_request())
    cleaning = example("cleaning-url").strip()
    history = example("history-url").strip()
    assert cleaning.startswith("http://127.0.0.9:8080/") and history.startswith("http://127.0.0.9:9000/")
    assert _after_host(cleaned_calls[0][0]) == _after_host(cleaning)
    assert _after_host(raw_calls[0][2].url) == _after_host(history)


def test_the_300000_ms_rule_as_the_readme_tells_it(pointed):
    text = " ".join(readme().split())
    found = re.search(r"an `interval` of (\d+) over the demo's two days gives (\d+) samples cleaned and (\d+) raw",
                      text)
    assert found
    interval, cleaned, raw = (int(g) for g in found.groups())
    request = dict(example_request(), interval=interval)
    with Simulator(demo_plant()) as sim:
        module = pointed(sim)
        a = module.clean_main(request)
        sim.stop_cleaning()
        b = module.clean_main(request)
    assert (a["CleanOrNot"], len(a["errorData"][0])) == (True, cleaned)
    assert (b["CleanOrNot"], len(b["errorData"][0])) == (False, raw)
