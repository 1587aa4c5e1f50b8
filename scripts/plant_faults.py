#!/usr/bin/env python3
"""Plants one fault at a time in a copy of the sources, builds the copy and
runs tests against it, printing whether the tests caught each fault.

A fault here is a plausible one-line slip that corrupts values or weakens a
promise without crashing: an exponent's sign dropped, a character left
unencoded, a count check loosened, a sample read as the wrong type. A fault
that no test notices is a gap in the suite.

    python3 scripts/plant_faults.py                  # every fault, 4 at a time
    python3 scripts/plant_faults.py --only urlencode --jobs 8
    python3 scripts/plant_faults.py --full           # the whole suite per fault
    python3 scripts/plant_faults.py --list

Each fault is built with plain CMake (a few seconds) into its own directory
under --work, which goes on PYTHONPATH ahead of any installed QUAV_fit; the
tests are copied beside it and run from there, so nothing is written into
the work tree (the whole suite but test_load.py, which checks the installed
module in fresh interpreters). --python names the interpreter (its venv must hold the
module's dependencies and the test packages; the default is the running
one). The sound sources are built and run first; if they fail, nothing else
runs.
"""
import argparse
import collections
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import typing
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

NUMBERS = ["test_fast_paths.py", "test_history.py", "test_cleaning.py"]
QUERY = ["test_cleaning.py", "test_request_fuzzing.py"]
MODEL = ["test_model.py", "test_model_fuzzing.py"]
ANSWERS = ["test_cleaning.py", "test_workflow.py", "test_answer_fuzzing.py"]
EXCHANGE = ["test_faulty_services.py"]
MESSAGES = ["test_service_messages.py"]
# the tools' tests, under tests/tools
TOOLS_STATISTICS = ["tools/test_tools_statistics.py"]
TOOLS_TIMES = ["tools/test_tools_frame.py", "tools/test_tools_site.py"]
TOOLS_FRAME = ["tools/test_tools_frame.py"]
TOOLS_ZONES = ["tools/test_tools_zones.py"]
TOOLS_READS = ["tools/test_tools_reads.py"]
TOOLS_EXPORT = ["tools/test_tools_export.py"]
TOOLS_PIECES = ["tools/test_tools_history_pieces.py"]
TOOLS_MANY = ["tools/test_tools_many.py"]


class Fault(typing.NamedTuple):
    name: str
    path: str
    original: str
    faulty: str
    meaning: str
    tests: typing.List[str]
    # Most faults are built as a release is; `build` names CMake options for
    # one that only another build reaches (a route the compiler would not
    # take) or only the sanitizers see, and with QUAV_SANITIZE its tests run
    # with their runtime preloaded, as scripts/sanitize.sh runs them.
    build: typing.Tuple[str, ...] = ()


SANITIZED = ("-DQUAV_SANITIZE=ON",)

FAULTS = [
    # -- the number reader
    Fault("exponent-sign", "src/readers/json_scan.cpp",
          "exponent += down ? -written : written;", "exponent += written;",
          "an exponent's sign ignored: 1e-5 read as 1e+5", NUMBERS),
    Fault("quick-divides-wrongly", "src/readers/json_scan.cpp",
          "v = exponent < 0 ? v / exact_powers_of_ten[-exponent]", "v = exponent < 0 ? v * exact_powers_of_ten[-exponent]",
          "a negative exponent multiplies in the quick conversion", NUMBERS),
    # -- the one-pass reading of the short decimal form
    Fault("one-pass-inexact", "src/readers/json_scan.hpp",
          "static_cast<double>(mantissa) / exact_powers_of_ten[places];",
          "static_cast<double>(mantissa) * (1.0 / exact_powers_of_ten[places]);",
          "the one-pass reading scales by an inexact inverse power: 0.3 rounded twice", NUMBERS),
    Fault("one-pass-sign", "src/readers/json_scan.hpp",
          "const double v = static_cast<double>(mantissa) / exact_powers_of_ten[places];\n        out.real = negative ? -v : v;",
          "const double v = static_cast<double>(mantissa) / exact_powers_of_ten[places];\n        out.real = v;",
          "a negative real's sign dropped in the one-pass reading", NUMBERS),
    Fault("one-pass-bound", "src/readers/json_scan.hpp",
          "if (mantissa > (std::uint64_t(1) << 53)) return read_number_slowly",
          "if (mantissa > (std::uint64_t(1) << 60)) return read_number_slowly",
          "mantissas above 2^53 take the one-pass reading, rounded twice", NUMBERS),
    Fault("quick-bound", "src/readers/json_scan.cpp",
          "exponent >= -22 && exponent <= 22", "exponent >= -23 && exponent <= 23",
          "the quick conversion reaches past the exact powers of ten (1e23, 1e-23)", NUMBERS),
    Fault("quick-inexact-mantissa", "src/readers/json_scan.cpp",
          "significant <= 19 && mantissa <= two_to_53 && ", "significant <= 19 && ",
          "mantissas above 2^53 take the quick conversion, rounded twice", NUMBERS),
    Fault("real-sign", "src/readers/json_scan.cpp",
          "out.real = negative ? -v : v;", "out.real = v;",
          "a negative real's sign dropped in the quick conversion", NUMBERS),
    Fault("negative-zero-exponent", "src/readers/json_scan.cpp",
          "out.real = negative ? -v : v;", "out.real = negative && v != 0 ? -v : v;",
          "a negative zero written with an exponent (-0e0, -0.0E+2) read as +0.0 by the quick conversion", NUMBERS),
    Fault("fraction-scale", "src/readers/json_scan.cpp",
          "take(*q++);\n            --exponent;", "take(*q++);",
          "fraction digits not scaled: 1.5 read as 15", NUMBERS),
    Fault("exponent-digits", "src/readers/json_scan.cpp",
          "if (written < 1000000) written = written * 10 + (*q - '0');", "written = *q - '0';",
          "only an exponent's last digit kept", NUMBERS),
    Fault("integer-sign", "src/readers/json_scan.hpp",
          "out.integer = negative ? static_cast<std::int64_t>(0 - mantissa) :", "out.integer = negative ? static_cast<std::int64_t>(mantissa) :",
          "a negative integer's sign dropped", NUMBERS),
    Fault("int64-limit", "src/readers/json_scan.hpp",
          "negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1",
          "std::uint64_t(1) << 63", "2^63 taken as an int64 (it wraps to -2^63)", NUMBERS),
    Fault("exponent-makes-integer", "src/readers/json_scan.cpp",
          "exponent += down ? -written : written;\n        integer = false;",
          "exponent += down ? -written : written;", "1e3 read as an integer", NUMBERS),
    Fault("ragged-clear-data", "src/readers/clear_data.cpp",
          "if (points != 0 && count != samples) return false;", "",
          "ClearData of unequal lengths read directly", NUMBERS),
    Fault("clear-data-truncates", "src/readers/clear_data.cpp",
          "if (n.is_integer) out.push_integer(n.integer);\n    else out.push_real(n.real);",
          "out.push_integer(n.is_integer ? n.integer : static_cast<std::int64_t>(n.real));",
          "cleaned reals truncated to integers", NUMBERS),
    Fault("history-wrong-member", "src/readers/history_rows.cpp",
          "!s.number(n, index == 1)", "!s.number(n, index == 0)",
          "the historian's time converted instead of its value", NUMBERS),
    Fault("history-later-members", "src/readers/history_rows.cpp",
          "if (index == 1) {", "if (index >= 1) {",
          "members after index 1 taken as samples too", NUMBERS),
    Fault("history-short-row", "src/readers/history_rows.cpp",
          "if (c == ']') return index >= 1;", "if (c == ']') return true;",
          "a row without a value accepted", NUMBERS),
    Fault("history-shape", "src/services/history_samples.cpp",
          "static_cast<Py_ssize_t>(points),\n                                 static_cast<Py_ssize_t>(counts_.front())",
          "static_cast<Py_ssize_t>(counts_.front()),\n                                 static_cast<Py_ssize_t>(points)",
          "history samples laid out sample-major instead of point-major", NUMBERS),
    Fault("mixed-in-single", "src/readers/sample_buffer.cpp",
          "const double d = static_cast<double>(static_cast<std::int64_t>(slots_[k]));",
          "const double d = static_cast<float>(static_cast<std::int64_t>(slots_[k]));",
          "integers before the first real converted through single precision", NUMBERS),
    Fault("append-keeps-integers", "src/readers/sample_buffer.cpp",
          "    kind_ = joined;\n", "",
          "a period of reals after one of integers lost", NUMBERS),
    # -- the query's percent-encoding
    Fault("plus-unencoded", "src/services/urlencode.cpp",
          "c == '.' || c == '_' || c == '~';", "c == '.' || c == '_' || c == '~' || c == '+';",
          "'+' left unencoded (a form reads it as a blank)", QUERY),
    Fault("ampersand-unencoded", "src/services/urlencode.cpp",
          "c == '.' || c == '_' || c == '~';", "c == '.' || c == '_' || c == '~' || c == '&';",
          "'&' left unencoded (it splits the parameter)", QUERY),
    Fault("equals-unencoded", "src/services/urlencode.cpp",
          "c == '.' || c == '_' || c == '~';", "c == '.' || c == '_' || c == '~' || c == '=';",
          "'=' left unencoded", QUERY),
    Fault("percent-unencoded", "src/services/urlencode.cpp",
          "c == '.' || c == '_' || c == '~';", "c == '.' || c == '_' || c == '~' || c == '%';",
          "'%' left unencoded (%41 arrives as A)", QUERY),
    Fault("hash-unencoded", "src/services/urlencode.cpp",
          "c == '.' || c == '_' || c == '~';", "c == '.' || c == '_' || c == '~' || c == '#';",
          "'#' left unencoded (the rest becomes a fragment)", QUERY),
    Fault("blank-unencoded", "src/services/urlencode.cpp",
          "c == '.' || c == '_' || c == '~';", "c == '.' || c == '_' || c == '~' || c == ' ';",
          "a blank left unencoded", QUERY),
    Fault("signed-bytes", "src/services/urlencode.cpp",
          "const unsigned char c = static_cast<unsigned char>(utf8[k]);", "const char c = utf8[k];",
          "UTF-8 bytes above 0x7F escaped through a signed char", QUERY),
    # -- the cleaning answer's count
    Fault("more-rows-taken", "src/services/cleaning.cpp",
          "if (rows != npoints) {", "if (rows < npoints) {",
          "a cleaning answer with more rows than points taken", ANSWERS),
    # -- scaling and rounding
    Fault("round-half-up", "src/model/result.hpp",
          "return std::copysign((magnitude + two52) - two52, x);",
          "return std::copysign(std::floor(magnitude + 0.5), x);",
          "halves rounded away from zero, not to even", MODEL),
    Fault("round-bound", "src/model/result.hpp",
          "constexpr double two52 = 4503599627370496.0;", "constexpr double two52 = 9007199254740992.0;",
          "rounding by 2^53 instead of 2^52 (odd thousandths in [2^52, 2^53) made even)", MODEL),
    Fault("round-multiplies", "src/model/result.hpp",
          "return rint_even(x * 1000.0) / 1000.0;", "return rint_even(x * 1000.0) * 0.001;",
          "rounding scales back by multiplying with 0.001", MODEL),
    Fault("unscale-order", "src/model/result.cpp",
          "const double value = (recon[i] * span + sum) / 2.0;",
          "const double value = recon[i] * span / 2.0 + sum / 2.0;",
          "unscaling halves before adding", MODEL),
    Fault("unscale-order-by-row", "src/model/result.cpp",
          "(recon.value(i, j) * ranges.span(i, j) + ranges.sum(i, j)) / 2.0",
          "recon.value(i, j) * ranges.span(i, j) / 2.0 + ranges.sum(i, j) / 2.0",
          "unscaling halves before adding, where the ranges differ from row to row", MODEL),
    Fault("ranges-of-the-first-row", "src/model/result.cpp",
          "by_point_(maxdata.same_in_every_row() && mindata.same_in_every_row() && maxdata.rows() > 0)",
          "by_point_(maxdata.rows() > 0)",
          "ranges that differ from row to row taken from the first row alone", MODEL),
    Fault("zero-counted-short", "src/model/result.cpp",
          "add_references(zero, cols * rows);", "add_references(zero, cols * rows - 1);",
          "paraState's zero float counted one reference short", ["test_shared_floats.py"]),
    Fault("pairs-round-half-up", "src/model/result.cpp",
          "_mm_sub_pd(_mm_add_pd(magnitude, two52), two52)",
          "_mm_cvtepi32_pd(_mm_cvttpd_epi32(_mm_add_pd(magnitude, _mm_set1_pd(0.5))))",
          "two rows at a time, halves rounded away from zero", MODEL),
    Fault("pairs-round-bound", "src/model/result.cpp",
          "two52 = _mm_set1_pd(4503599627370496.0)", "two52 = _mm_set1_pd(9007199254740992.0)",
          "two rows at a time, rounding by 2^53 instead of 2^52", MODEL),
    Fault("pairs-unscale-order", "src/model/result.cpp",
          "_mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_loadu_pd(recon + i), spans), sums), half)",
          "_mm_add_pd(_mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(recon + i), spans), half), _mm_mul_pd(sums, half))",
          "two rows at a time, unscaling halves before adding", MODEL),
    Fault("doubling-in-double", "src/functions/QUAV_Test.cpp",
          "samples.doubled(i, j)", "2.0 * samples.value(i, j)",
          "samples doubled in double even for half and single precision", MODEL),
    Fault("single-doubled-in-double", "src/model/number_matrix.cpp",
          "if (kind_ == Kind::Single) return static_cast<double>(2.0f * static_cast<float>(v));", "",
          "single precision doubled without overflowing", MODEL),
    Fault("half-bound", "src/model/number_matrix.cpp",
          "std::fabs(twice) > 65504.0", "std::fabs(twice) >= 65504.0",
          "twice the half precision 32752 taken as an overflow", MODEL),
    # -- the sample view of every element type
    Fault("uint8-as-int8", "src/model/number_matrix.cpp",
          "case 1: { std::uint8_t v;", "case 1: { std::int8_t v;", "uint8 samples read as int8", MODEL),
    Fault("int16-as-uint16", "src/model/number_matrix.cpp",
          "case 2: { std::int16_t v;", "case 2: { std::uint16_t v;", "int16 samples read as uint16", MODEL),
    Fault("uint32-as-int32", "src/model/number_matrix.cpp",
          "case 4: { std::uint32_t v;", "case 4: { std::int32_t v;", "uint32 samples read as int32", MODEL),
    Fault("uint64-element-signed", "src/model/number_matrix.cpp",
          "return PyLong_FromUnsignedLongLong(unsigned_at(p));", "return PyLong_FromLongLong(unsigned_at(p));",
          "uint64 samples above 2^63 handed back negative", MODEL),
    Fault("uint64-value-signed", "src/model/number_matrix.cpp",
          "case Kind::Unsigned: return static_cast<double>(unsigned_at(p));",
          "case Kind::Unsigned: return static_cast<double>(static_cast<std::int64_t>(unsigned_at(p)));",
          "uint64 samples above 2^63 scaled as negative", MODEL),
    Fault("swap-top-bit", "src/model/number_matrix.cpp",
          "out[k] = p[n - 1 - k];", "out[k] = p[n - 1 - k] & (k == 0 ? 0x7f : 0xff);",
          "byte-swapped elements lose their top bit", MODEL),
    Fault("half-byte-order", "src/model/number_matrix.cpp",
          "PyFloat_Unpack2(raw, host_is_little_endian() ? 1 : 0)", "PyFloat_Unpack2(raw, host_is_little_endian() ? 0 : 1)",
          "half precision samples read in the other byte order", MODEL),
    Fault("range-row-broadcast", "src/model/number_matrix.cpp",
          "if (rows_ != rows) row_stride_ = 0;", "",
          "a one-row range read past its end for the later samples", MODEL),
    Fault("range-broadcast", "src/model/number_matrix.cpp",
          "if (cols_ != cols) col_stride_ = 0;", "",
          "a one-value range read past its end for the other points", MODEL),
    # -- the forward pass's BLAS threads
    Fault("blas-last-out", "src/model/blas_threads.cpp",
          "if (--state.depth > 0) return;", "if (--state.depth > 1) return;",
          "the count put back when the last but one call leaves, under the one still inside", ["test_blas_threads.py"]),
    # -- the whole exchange within the time limits
    Fault("time-left-unit", "src/transport/bound_waits.cpp",
          "std::chrono::duration<double>(state.deadline - Clock::now()).count()",
          "std::chrono::duration<double, std::milli>(state.deadline - Clock::now()).count()",
          "the time left counted in milliseconds: a socket's own longer wait is never cut to it", EXCHANGE),
    Fault("profiler-not-handed-back", "src/transport/profile_route.cpp",
          "PyEval_SetProfile(state.host.function, state.host_object.get());", "PyEval_SetProfile(nullptr, nullptr);",
          "no profiler handed back instead of the host's (the profile hook's route, before 3.12)", EXCHANGE),
    Fault("host-choice-ignored", "src/transport/profile_route.cpp",
          "if (state->active && now.function != hook) {", "if (false) {",
          "a host profiler that removes itself takes the bound with it (before 3.12)", EXCHANGE),
    Fault("callback-not-set-aside", "src/transport/exchange_bound.cpp",
          "if (compat::tracing_depth() > 0) {", "if (compat::tracing_depth() > 99) {",
          "no bound inside a trace or profile callback (a debugger's prompt)", EXCHANGE),
    Fault("hook-set-at-once", "src/transport/profile_route.cpp",
          "Clock::now() < cut_from && watchdog_.start(cut_from, arm, this)", "false",
          "the profile hook set for every exchange, slowing the quick ones (before 3.12)", EXCHANGE),
    Fault("cut-from-deadline", "src/transport/exchange_bound.cpp",
          "after(start, shorter / 2)}", "after(start, total)}",
          "the hook set only at the deadline: a wait begun before it outlasts it (before 3.12)", EXCHANGE),
    Fault("watchdog-past-exit", "src/capi/watchdog.cpp",
          "        all.ending = true;\n", "",
          "watchdogs go on taking the GIL while the interpreter ends (before 3.12)", EXCHANGE),
    Fault("host-call-unwound", "CMakeLists.txt",
          '"-fno-asynchronous-unwind-tables;-fno-unwind-tables;-fno-exceptions;-fno-optimize-sibling-calls")',
          '"-fno-exceptions")',
          "a daemon thread ended while the interpreter ends unwinds through the module: abort or crash", EXCHANGE),
    Fault("watchdog-exit-drops", "src/capi/watchdog.cpp",
          "    for (const auto& watch : left) watch->fire_now();\n", "    (void)left;\n",
          "the exit function drops the watches still waiting: an exchange under way then is not bounded",
          EXCHANGE),
    Fault("cut-from-longer", "src/transport/exchange_bound.cpp",
          "const double shorter = std::min(*connect, *read);", "const double shorter = std::max(*connect, *read);",
          "the hook set from half the longer limit: a wait begun before then outlasts both (before 3.12)",
          EXCHANGE),
    Fault("nested-end-unbounds", "src/transport/exchange_bound.cpp",
          "bind_monitored_calls(outer_);", "bind_monitored_calls(nullptr);",
          "an exchange made inside another leaves the outer one unbounded (3.12 on: run with a 3.12+ --python)",
          EXCHANGE),
    Fault("trace-not-put-back", "src/transport/exchange_bound.cpp",
          "if (host_trace_.function) PyEval_SetTrace(host_trace_.function, host_trace_object_.get());", "",
          "the host's trace function not put back after an exchange made inside a trace callback", EXCHANGE),
    Fault("body-read-unwound", "src/transport/body.cpp",
          "PyObject* got = host_call(read_.get(), args.get(), decode_.get());",
          "PyObject* got = PyObject_Call(read_.get(), args.get(), decode_.get());",
          "the body read not through host_call: a daemon thread reading it as the interpreter ends aborts "
          "(urllib3 2, whose responses have read1)", EXCHANGE),
    Fault("replaced-hook-unnoticed", "src/transport/profile_route.cpp",
          "if (now.function != hook) {", "if (false) {",
          "a profiler a signal handler sets or removes takes the bound's hook with it", EXCHANGE),
    Fault("strtod-buffer-overrun", "src/readers/exact_real.cpp",
          "if (length >= sizeof text || c == locale_t(0)) return false;",
          "if (length > sizeof text || c == locale_t(0)) return false;",
          "a number of exactly 128 bytes written one byte past the strtod route's buffer (sanitizers only)",
          ["test_history.py"], ("-DQUAV_FORCE_STRTOD=ON",) + SANITIZED),
    # -- the load's tables
    Fault("table-made-again", "src/capi/load_table.hpp",
          "return slot || (slot = make());", "return (slot = make());",
          "a load retried after failing part-way makes its tables' first entries again, leaking them",
          ["test_leaks.py"]),
    # -- the site's settings
    Fault("no-byte-bound-refused", "src/state/site_settings.cpp",
          "if (most < 0) most_out_of_range(value);", "if (most <= 0) most_out_of_range(value);",
          "_MAX_ANSWER_BYTES = 0 refused as a bad setting", EXCHANGE),
    Fault("byte-bound-boolean", "src/state/site_settings.cpp",
          "return PyLong_Check(value) && !PyBool_Check(value);", "return PyLong_Check(value);",
          "_MAX_ANSWER_BYTES = True taken as one byte, _BLAS_THREADS = True as one thread",
          EXCHANGE + ["test_blas_threads.py"]),
    # -- the tools' own reads and what they tell an operator
    Fault("tools-wait-not-cut", "python/quav_tools/files/fetch.py",
          "self._sock.settimeout(min(left, self._wait))", "self._sock.settimeout(self._wait)",
          "the tools' waits keep their own limit: a service that trickles holds a read past its deadline",
          TOOLS_READS),
    Fault("tools-check-in-turn", "python/quav_tools/commands/check.py",
          "    for thread in threads:\n        thread.start()\n    for thread in threads:\n        thread.join()",
          "    for thread in threads:\n        thread.start()\n        thread.join()",
          "quav-check asks the services one after the other: two silent ones cost two limits", TOOLS_READS),
    Fault("tools-rows-in-pairs", "python/quav_tools/monitoring/findings.py",
          "times, values = [r[0] for r in rows], [r[1] for r in rows]",
          "times, values = [r[0] for r in rows], [r[-1] for r in rows]",
          "the findings take a row's last member as its value: a quality member read as the sample",
          ["tools/test_tools_findings.py"]),
    Fault("tools-windows-apart", "python/quav_tools/monitoring/findings.py",
          "if out and s - out[-1][1] <= step and", "if out and s - out[-1][1] < step and",
          "replay windows one step apart not joined for the raw-history read", ["tools/test_tools_findings.py"]),
    Fault("tools-no-samples-pass", "python/quav_tools/commands/evaluate.py",
          "        if not n:\n            raise CommandFailed(", "        if False:\n            raise CommandFailed(",
          "an evaluation over no samples exits 0", ["tools/test_tools_check.py"]),
    Fault("tools-cancelled-status", "python/quav_tools/frame/cli.py",
          "CANCELLED_STATUS = 130", "CANCELLED_STATUS = 131",
          "the cancelled status changed to 131", ["tools/test_tools_frame.py"]),
    Fault("tools-no-blas-threads-refused", "python/quav_tools/files/sitedir.py",
          "0 <= value <= BLAS_THREADS_MOST", "0 < value <= BLAS_THREADS_MOST",
          "quav-check refusing _BLAS_THREADS = 0", ["tools/test_tools_settings.py"]),
    Fault("tools-settings-lent-in-part", "python/quav_tools/files/sitedir.py",
          "SETTINGS = tuple(s.name for s in SETTING_TABLE)", "SETTINGS = tuple(s.name for s in SETTING_TABLE[:4])",
          "a second site's _MAX_ANSWER_BYTES and _BLAS_THREADS not lent: the first site's stay",
          ["tools/test_tools_settings.py"]),
    Fault("tools-many-best-status", "python/quav_tools/commands/many.py",
          "return max(o.status for o in outcomes.values())", "return min(o.status for o in outcomes.values())",
          "several models exit with the best model's status: one mistake among good ones exits 0", TOOLS_MANY),
    Fault("tools-many-stop-not-told", "python/quav_tools/commands/many.py",
          "os.kill(child.pid, STOP_SIGNAL)", "os.kill(child.pid, 0)",
          "a stop of several models is not passed on: the running models go on without the command", TOOLS_MANY),
    Fault("tools-many-models-as-requests", "python/quav_tools/commands/many.py",
          'return isinstance(value, dict) and "point" in value', "return True",
          "a folder's model files are taken for requests, each a line of its own", TOOLS_MANY),
    Fault("models-stopped-by-interrupt", "python/quav_tools/commands/many.py",
          "STOP_SIGNAL = signal.SIGTERM", "STOP_SIGNAL = signal.SIGINT",
          "a command started with Ctrl-C ignored tells its models to stop by a signal they ignore", TOOLS_MANY),
    # -- what reaches operators
    Fault("controls-pass", "src/capi/host_log.cpp",
          "if (i == length) return text;", "if (i >= 0) return text;",
          "a service's control characters reach messages and log records", MESSAGES),
    Fault("bidi-passes", "src/capi/host_log.cpp",
          "return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);", "return false;",
          "bidirectional overrides and isolates reach messages and log records", MESSAGES),
    Fault("record-reentered", "src/capi/host_log.cpp",
          "if (recording) return;", "",
          "a handler that calls the module again goes deeper at every record", MESSAGES),
    # -- the tools' limits and findings
    Fault("negative-r-unclipped", "python/quav_tools/monitoring/calibration.py",
          "r = min(max(r, 0.0), 0.999)", "r = min(r, 0.999)",
          "a negative lag-1 autocorrelation multiplies the effective samples (19,900 of 100)", TOOLS_STATISTICS),
    Fault("dead-direction-weighed", "python/quav_tools/monitoring/statistics.py",
          "w = np.where(keep, 1.0 / np.sqrt(np.where(keep, vals, 1.0)), 0.0)",
          "w = np.where(keep, 1.0 / np.sqrt(np.where(keep, vals, 1.0)), 1.0)",
          "a whitening direction without variance weighs 1: moving along it raises the T2", TOOLS_STATISTICS),
    Fault("held-for-the-hold", "python/quav_tools/monitoring/stuck.py",
          "if held > limit:", "if held >= limit:",
          "a value held for exactly the time allowed reported as held", TOOLS_STATISTICS),
    Fault("hold-habit-ignored", "python/quav_tools/monitoring/stuck.py",
          "out[p] = max(int(hold_ms), NORMAL_HOLD_FACTOR * habit)", "out[p] = int(hold_ms)",
          "a point stored only on change reported as held for what it does in normal operation", TOOLS_EXPORT),
    Fault("decimal-comma-unseen", "python/quav_tools/files/history.py",
          'return "," if commas and not points else "."', 'return "."',
          "a European export's decimal commas read as texts, every cell unusable", TOOLS_EXPORT),
    Fault("bad-tag-kept", "python/quav_tools/commands/train.py",
          "for j, u in zip(cols, unusable) if u > max_bad]", "for j, u in zip(cols, unusable) if u > 1]",
          "a tag bad in one cell of nine kept, its rows taken from every other point", TOOLS_EXPORT),
    Fault("flat-r2-printed", "python/quav_tools/commands/train.py",
          "flat = var_v == 0.0 or (", "flat = var_v == 0.0 and (",
          "the R2 of a point that barely moves in the validation part printed as a huge negative number",
          TOOLS_EXPORT),
    Fault("lower-limit-inside", "python/quav_tools/monitoring/stuck.py",
          "~((x[:, j] > pair[0]) &", "~((x[:, j] >= pair[0]) &",
          "a value at its lower limit counted inside the range clause", TOOLS_STATISTICS),
    Fault("upper-limit-inside", "python/quav_tools/monitoring/stuck.py",
          "(x[:, j] < pair[1]))", "(x[:, j] <= pair[1]))",
          "a value at its upper limit counted inside the range clause", TOOLS_STATISTICS),
    Fault("ahead-at-any-length", "python/quav_tools/monitoring/calibration.py",
          "ahead = ahead_of(parts) if least_room and len(parts) > 2 and len(pooled) < ROOM_ROWS else 0.0",
          "ahead = ahead_of(parts) if least_room and len(parts) > 2 else 0.0",
          "a long history's limits moved by where its validation part's level happens to lie",
          ["tools/test_tools_sizing.py"]),
    Fault("short-room-sampling-only", "python/quav_tools/monitoring/calibration.py",
          "return short * max(ROOM_SAMPLING * math.sqrt(max(sampling, 0.0)), ROOM_LEAST)",
          "return max(ROOM_SAMPLING * math.sqrt(max(sampling, 0.0)), short * ROOM_LEAST)",
          "a short history's room grown only where its fixed least part rules, not where its sampling does",
          ["tools/test_tools_sizing.py"]),
    Fault("run-level-without-history", "python/quav_tools/monitoring/monitor.py",
          'out[name] = (math.log(float(np.mean(v)) / float(lv["centre"])), allowed)',
          "out[name] = (math.log(float(np.mean(v))), allowed)",
          "a run's level told as its own mean, not against the history's: a run like the history reads as far off",
          ["tools/test_tools_monitor.py"]),
    Fault("folds-as-asked", "python/quav_tools/commands/train.py",
          "r_val, len(refitted_blocks),",
          "r_val, folds,",
          "the folds asked for told as the blocks refitted (100000 of 225 rows)", TOOLS_STATISTICS),
    # -- a history read a piece at a time
    Fault("iso-every-february-29", "python/quav_tools/files/history.py",
          "+ (leap & (month == 2))", "+ (month == 2)",
          "February 29th of a common year read at once as March 1st, not as a cell that is no time", TOOLS_PIECES),
    Fault("inf-read-at-once", "python/quav_tools/files/history.py",
          "for i in np.flatnonzero(~np.isfinite(block).all(axis=1)).tolist():", "for i in []:",
          "a number too large for a float kept as inf, uncounted, in a piece read at once", TOOLS_PIECES),
    Fault("piece-cut-in-crlf", "python/quav_tools/files/history.py",
          'text.rfind("\\r", 0, len(text) - 1)', 'text.rfind("\\r")',
          "a piece cut between \\r and \\n: a blank row more, later rows named by the wrong line", TOOLS_PIECES),
    Fault("later-refusal-first", "python/quav_tools/files/history.py",
          "for rank in (1, 2):", "for rank in (2, 1):",
          "a time out of range told before a row cut short that a whole-file reader meets first", TOOLS_PIECES),
    Fault("csv-error-after-names", "python/quav_tools/files/history.py",
          "        for _ in pieces:\n            pass\n", "",
          "a header's refusal told before a later row the csv module cannot read", TOOLS_PIECES),
    Fault("first-row-of-last-piece", "python/quav_tools/files/history.py",
          "if self.first_row is None:", "if True:",
          "a first row that holds no time not refused once a later piece is read", TOOLS_PIECES),
    Fault("hour-with-change-as-one", "python/quav_tools/files/history.py",
          "start - a != end - b", "False",
          "an hour holding a half-hour change read with one offset: times in it off by half an hour", TOOLS_PIECES),
    Fault("skipped-clock-time-kept", "python/quav_tools/files/history.py",
          "keep[at[first[at] == _NONE]] = False", "pass",
          "a clock time the spring change skips kept as a sample", TOOLS_PIECES),
    Fault("repeated-hour-once", "python/quav_tools/files/history.py",
          "fold[i] = True if keys[i] <= keys[before] else fold[before]", "fold[i] = False",
          "the repeated hour's second pass read as its first in a history file", TOOLS_PIECES),
    # -- the tools' times
    Fault("ms-of-1973-as-seconds", "python/quav_tools/files/times.py",
          "MS_FROM = END_MS // 1000", "MS_FROM = 10 ** 12",
          "epoch milliseconds of 1973 to 2001 read as seconds", TOOLS_TIMES),
    Fault("before-the-epoch-taken", "python/quav_tools/files/times.py",
          "if not FIRST_MS <= ms < END_MS:", "if not ms < END_MS:",
          "a time before 1970 (a placeholder of year 1 under UTC) taken as a sample's", TOOLS_TIMES),
    Fault("year-unchecked", "python/quav_tools/files/times.py",
          "if not 1969 <= naive.year <= 2200:", "if not 1 <= naive.year <= 9999:",
          "a local clock time of year 1 converted: an overflow's traceback", TOOLS_TIMES),
    Fault("newest-first-in-file-order", "python/quav_tools/files/history.py",
          "newest_first = int(np.count_nonzero(steps < 0)) > int(np.count_nonzero(steps > 0))",
          "newest_first = False",
          "a newest-first file's repeated hour read in the file's order: instants missing and doubled", TOOLS_TIMES),
    Fault("posix-offset-east", "python/quav_tools/files/times.py",
          'self.std = -_clock(m.group("stdoff"), 24)', 'self.std = _clock(m.group("stdoff"), 24)',
          "a POSIX TZ's offset read as hours east: UTC+3 three hours ahead", TOOLS_ZONES),
    Fault("posix-week-5-not-last", "python/quav_tools/files/times.py",
          "while date.month != self.month:  # week 5: the last such day", "while False:",
          "a change in week 5 (the last Sunday) taken into the next month", TOOLS_ZONES),
    Fault("posix-julian-counts-leap-day", "python/quav_tools/files/times.py",
          "(1 if leap and self.julian >= 60 else 0)", "0",
          "a Jn rule counting February 29th: a day early after it in a leap year", TOOLS_ZONES),
    Fault("repeated-hour-first-pass-twice", "python/quav_tools/files/times.py",
          "chosen = valid[dt.fold]  # the repeated hour", "chosen = valid[0]",
          "the repeated hour's second pass read as its first", TOOLS_ZONES),
    Fault("no-machine-zone", "python/quav_tools/files/times.py",
          'return ":" + LOCALTIME if os.path.exists(LOCALTIME) else "UTC"', 'return "UTC"',
          "without TZ, UTC and not the machine's /etc/localtime", TOOLS_ZONES),
    Fault("zone-checked-where-used", "python/quav_tools/simulated/simulator.py",
          "        args.zone = Zone(args.tz)\n\n    def run", "        args.zone = None\n\n    def run",
          "a bad --tz taken where the run shows no time (quav-sim without --csv)", TOOLS_ZONES),
    Fault("hours-and-seconds", "python/quav_tools/frame/progress.py",
          'return "%dh%02dm" % (h, rest // 60)', 'return "%dh%02dm" % (h, rest % 60)',
          "1 h 2 min 5 s shown as 1h05m", TOOLS_FRAME),
]

Outcome = collections.namedtuple("Outcome", "fault verdict detail seconds")


def run(command, cwd, env=None, timeout=1800):
    try:
        done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "timed out after %d s" % timeout
    return done.returncode, done.stdout


def prepare(fault, directory, tests):
    """The copy with the fault planted (None: the sound sources)."""
    tree = os.path.join(directory, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    shutil.copytree(os.path.join(ROOT, "src"), os.path.join(tree, "src"))
    # The README, the docs and the tools' sources too: some tests read them.
    for name in ("CMakeLists.txt", "pyproject.toml", "README.md"):
        shutil.copy(os.path.join(ROOT, name), tree)
    shutil.copytree(os.path.join(ROOT, "docs"), os.path.join(tree, "docs"))
    # CI's script, whose bundled interpreters a test of the pins reads.
    shutil.copytree(os.path.join(ROOT, ".ci"), os.path.join(tree, ".ci"))
    # The bundle's pins and their checker, which a test of the tools reads.
    shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(tree, "scripts"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(os.path.join(ROOT, "python"), os.path.join(tree, "python"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(tests, os.path.join(tree, "tests"),
                    ignore=shutil.ignore_patterns("__pycache__", ".hypothesis", ".pytest_cache"))
    if fault is not None:
        path = os.path.join(tree, fault.path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if text.count(fault.original) != 1:
            raise ValueError("the original text occurs %d times in %s" % (text.count(fault.original), fault.path))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(fault.original, fault.faulty))
    return tree


def try_fault(fault, args):
    started = time.time()
    name = fault.name if fault else "sound"
    directory = os.path.join(args.work, name)
    try:
        tree = prepare(fault, directory, args.tests)
    except (OSError, ValueError) as e:
        return Outcome(fault, "error", "does not apply: %s" % e, time.time() - started)
    build = os.path.join(tree, "build")
    options = list(fault.build) if fault else []
    rc, out = run(["cmake", "-S", tree, "-B", build, "-DPython_EXECUTABLE=" + args.python,
                   "-DCMAKE_BUILD_TYPE=Release"] + options, tree)
    if rc == 0:
        rc, out = run(["cmake", "--build", build, "-j", "3"], tree)
    if rc != 0:
        return Outcome(fault, "error", "does not build:\n" + out[-2000:], time.time() - started)
    env = dict(os.environ, PYTHONPATH=build + os.pathsep + os.environ.get("PYTHONPATH", ""))
    if "-DQUAV_SANITIZE=ON" in options:
        cxx = os.environ.get("CXX", "g++")
        runtimes = [subprocess.run([cxx, "-print-file-name=%s" % name], stdout=subprocess.PIPE,
                                   universal_newlines=True).stdout.strip() for name in ("libasan.so", "libubsan.so")]
        env.update(LD_PRELOAD=":".join(runtimes), PYTHONMALLOC="malloc",
                   ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1")
    rc, out = run([args.python, "-c", "import importlib.util; print(importlib.util.find_spec('QUAV_fit').origin)"],
                  tree, env)
    if rc != 0 or not out.strip().startswith(build):
        return Outcome(fault, "error", "the copy is not what imports: " + out.strip(), time.time() - started)
    if args.full or fault is None and not args.subset_base:
        # test_load checks the installed module in fresh interpreters, which
        # PYTHONPATH does not reach; nothing there reads a value.
        chosen = ["tests", "--ignore=tests/test_load.py"]
    else:
        chosen = [os.path.join("tests", t)
                  for t in (fault.tests if fault else sorted(set(sum((f.tests for f in FAULTS), []))))]
    command = [args.python, "-m", "pytest", "-q", "-x", "-rf", "-p", "no:cacheprovider",
               "--hypothesis-seed=%d" % args.seed] + shlex.split(args.pytest) + chosen
    rc, out = run(command, tree, env)
    failed = re.findall(r"^(?:FAILED|ERROR) (\S+)", out or "", re.M)
    if rc == 0:
        verdict, detail = "missed", ""
    elif rc == 1 or rc is not None and rc < 0:
        verdict = "caught"
        detail = failed[0] if failed else ("crashed (signal %d)" % -rc if rc < 0 else out.strip()[-300:])
    elif rc is None:
        verdict, detail = "caught", out  # a hang is noticed too
    else:
        verdict, detail = "error", "pytest ended with %s:\n%s" % (rc, out[-2000:])
    if not args.keep:
        shutil.rmtree(directory, ignore_errors=True)
    return Outcome(fault, verdict, detail, time.time() - started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=sys.executable, help="interpreter that runs the tests")
    parser.add_argument("--jobs", type=int, default=4, help="faults built and tested at once")
    parser.add_argument("--work", help="where the copies go (default: a fresh temporary directory)")
    parser.add_argument("--tests", default=os.path.join(ROOT, "tests"), help="the tests to run (a directory)")
    parser.add_argument("--only", action="append", help="faults whose name or file holds this text")
    parser.add_argument("--full", action="store_true", help="the whole suite for every fault")
    parser.add_argument("--subset-base", action="store_true",
                        help="run the sound sources against the faults' subsets only, not the whole suite")
    parser.add_argument("--seed", type=int, default=0, help="hypothesis seed, the same for every run")
    parser.add_argument("--pytest", default="",
                        help="more pytest arguments, e.g. \"-k 'not generated'\" to see what the fixed cases "
                             "catch alone")
    parser.add_argument("--keep", action="store_true", help="keep each copy after its run")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    args = parser.parse_args()
    faults = [f for f in FAULTS if not args.only or any(o in f.name or o in f.path for o in args.only)]
    if args.list:
        for f in faults:
            print("%-26s %-34s %s" % (f.name, f.path, f.meaning))
        return 0
    args.tests = os.path.abspath(args.tests)
    args.work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="plant_faults.")
    os.makedirs(args.work, exist_ok=True)
    print("copies in %s; tests from %s; %s" % (args.work, args.tests, args.python))

    base = try_fault(None, args)
    if base.verdict != "missed":  # nothing planted, so nothing to catch
        print("the sound sources must pass first; they gave: %s %s" % (base.verdict, base.detail))
        return 2
    print("sound sources pass (%.0f s)" % base.seconds)

    counts = collections.Counter()
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for outcome in pool.map(lambda f: try_fault(f, args), faults):
            counts[outcome.verdict] += 1
            f = outcome.fault
            print("%-6s %-26s %-60s %4.0f s  %s" % (outcome.verdict, f.name, f.meaning, outcome.seconds,
                                                    outcome.detail.strip().splitlines()[0] if outcome.detail.strip()
                                                    else ""))
            if outcome.verdict == "error":
                print(outcome.detail)
            sys.stdout.flush()
    print("%d faults: %d caught, %d missed, %d errors" % (len(faults), counts["caught"], counts["missed"],
                                                          counts["error"]))
    return 1 if counts["missed"] or counts["error"] else 0


if __name__ == "__main__":
    sys.exit(main())
