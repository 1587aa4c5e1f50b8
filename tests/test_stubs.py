"""The shipped type stubs reach a type checker run on a host's code."""
import subprocess
import sys
import textwrap


def test_type_checker_reports_a_wrong_argument_count(tmp_path):
    host = tmp_path / "host.py"
    host.write_text(textwrap.dedent("""
        import QUAV_fit
        result = QUAV_fit.clean_main({"point": "P1"})
        ok = QUAV_fit.isnumber(["1", "2"])
        QUAV_fit.QUAV_Test({})
        QUAV_fit.isnumber(["1"], ["2"])
    """))
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          str(host)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                         cwd=str(tmp_path), timeout=300)
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["5", "6"], run.stdout
    assert 'Missing positional argument "Data"' in errors[0]
    assert "Too many arguments" in errors[1]
