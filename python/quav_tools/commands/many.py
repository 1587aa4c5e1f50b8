"""Several models in one command: quav-check, quav-eval --replay and
quav-train given several requests or histories (files, folders, or a plan
file with a line per model), each run as the one-model command in a process
of its own, at most ``--jobs`` at once (or on a Dask cluster with
``--scheduler``), then one line per model on standard output and the worst
status as the command's.

Each model runs in its own interpreter rather than in a pooled one: the
commands change process-wide state (sys.path and sys.modules for the site,
the logger's handlers, standard output), a model that crashes the
interpreter takes only its own line with it, and a Ctrl-C at the terminal
reaches every model, whose own frame then unwinds as it does alone (train
writes its files together or not at all).
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from ..frame.cli import CANCELLED_STATUS, FAILED_STATUS, USAGE_STATUS, UsageError
from ..frame.machine import CORES_ENV, available_memory, cores

# Where a model's command leaves what the table shows of it (see note()).
NOTE_ENV = "QUAV_MANY_NOTE"
# A model's interpreter with numpy, numba and the extension loaded, before
# its data; and what each byte of its input file may grow to in memory
# (a history's numbers as floats, the training copies of them).
BASE_BYTES = 300 << 20
BYTES_PER_INPUT_BYTE = 30
# The thread pools of the numeric libraries: set for each model so that the
# models together use the machine's cores rather than each of them all.
THREAD_ENV = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS")
STATUS_WORDS = {0: "ok", FAILED_STATUS: "failed", USAGE_STATUS: "mistake", CANCELLED_STATUS: "cancelled"}
OWN_OPTIONS = ("--jobs", "--scheduler", "--plan", "--output-dir")


class Model(NamedTuple):
    name: str
    operand: str
    options: List[str]


class Outcome(NamedTuple):
    status: int
    out: str
    err: str
    seconds: float
    noted: Dict[str, Any]


class Several(NamedTuple):
    """How a command takes several models, from add_options to hand_off."""
    operand: str               # the positional (its dest) that names a model's file
    suffix: str                # how a model's file ends, e.g. ".json"
    needs: Optional[str]       # the option several models go with (its dest), or None
    one_file: Tuple[str, ...]  # options naming a single output, which each model gives in a plan


class Planned(NamedTuple):
    """A model as given, before it is named uniquely."""
    operand: str        # its file, as given
    options: List[str]  # its own options (a plan line's), after the common ones
    name: str           # the name its plan line gives it, or "" to name it by its file


def add_options(ap: argparse.ArgumentParser, operand: str, suffix: str, *, alone: Optional[str] = None,
                needs: Optional[str] = None, one_file: Sequence[str] = ()) -> None:
    """The options of several models, for a command whose ``operand`` (its
    positional, given nargs="*") names one model's file ending in
    ``suffix``. ``alone``: the operand's nargs for one model (None: one
    file, required; "?": optional). ``needs``: the option several models go with; ``one_file``:
    options naming a single output, which each model must give in a plan."""
    action = next(a for a in ap._actions if a.dest == operand)
    # The short usage line keeps the one-model form, as before; whether a
    # model is named at all is told by hand_off (--plan may name them all).
    setattr(action, "shown_nargs", alone)
    action.required = False
    group = ap.add_argument_group("several models (several files, a folder, or --plan)")
    group.add_argument("--plan", metavar="FILE",
                       help="a line per model: its file and its own options, as on the command line "
                            "(# starts a comment); the options given here apply to every model")
    group.add_argument("--jobs", type=int, metavar="N",
                       help="models run at once (default: the machine's cores, fewer where its available "
                            "memory would not hold them)")
    group.add_argument("--scheduler", metavar="ADDRESS",
                       help="run the models on the Dask cluster of this scheduler, e.g. tcp://10.0.0.5:8786 "
                            "(the files must be at the same paths on its workers)")
    group.add_argument("--output-dir", metavar="DIR",
                       help="keep each model's own output there, as NAME.txt (and NAME.err)")
    ap.set_defaults(many_spec=Several(operand, suffix, needs, tuple(one_file)), many_hand_off=hand_off)


def hand_off(command: Any, ap: argparse.ArgumentParser, args: argparse.Namespace) -> Optional[int]:
    """None when the command line names one model: its operand is then
    set as the one-model command takes it. Otherwise the models are run
    and the worst status is returned."""
    operand, suffix, needs, one_file = args.many_spec
    given = getattr(args, operand)
    action = next(a for a in ap._actions if a.dest == operand)
    if not (args.plan or len(given) > 1 or any(os.path.isdir(g) for g in given)):
        if not given and getattr(action, "shown_nargs", None) is None:
            raise UsageError("the following arguments are required: %s" % action.metavar)
        setattr(args, operand, given[0] if given else None)
        return None
    if needs and not getattr(args, needs):
        raise UsageError("several models go with --%s" % needs)
    if args.jobs is not None and args.jobs < 1:
        raise UsageError("--jobs must be at least 1, got %d" % args.jobs)
    common = common_argv(ap, args.argv)
    for option in one_file:
        if any(word == option or word.startswith(option + "=") for word in common):
            raise UsageError("%s names one file: with several models give each its own on its line of a --plan"
                             % option)
    models = collect(ap, given, plan=args.plan, suffix=suffix, metavar=str(action.metavar))
    if args.output_dir:
        try:
            os.makedirs(args.output_dir, exist_ok=True)
        except OSError as exc:
            raise UsageError("cannot make --output-dir %s: %s" % (args.output_dir, exc.strerror or exc)) from None
    return run(command, args, models, common)


def positional_words(ap: argparse.ArgumentParser, argv: Sequence[str]) -> List[Tuple[int, bool]]:
    """For each word of ``argv``: whether it is an operand (not an option
    nor an option's value)."""
    kinds = []  # type: List[Tuple[int, bool]]
    takes_value = False
    rest = False
    for i, word in enumerate(argv):
        if rest:
            kinds.append((i, True))
        elif takes_value:
            kinds.append((i, False))
            takes_value = False
        elif word == "--":
            rest = True
            kinds.append((i, False))
        elif word.startswith("-") and len(word) > 1:
            action = ap._option_string_actions.get(word)
            takes_value = action is not None and action.nargs != 0
            kinds.append((i, False))
        else:
            kinds.append((i, True))
    return kinds


def common_argv(ap: argparse.ArgumentParser, argv: Sequence[str]) -> List[str]:
    """The command line without its operands and without the options of
    several models: what every model's command line starts with."""
    out = []  # type: List[str]
    skip = False
    for i, is_operand in positional_words(ap, argv):
        word = argv[i]
        if skip:
            skip = False
            continue
        if is_operand or word == "--":
            continue
        if word in OWN_OPTIONS:
            skip = True
            continue
        if word.split("=", 1)[0] in OWN_OPTIONS:
            continue
        out.append(word)
    return out


def collect(ap: argparse.ArgumentParser, given: Sequence[str], *, plan: Optional[str], suffix: str,
            metavar: str) -> List[Model]:
    """The models: each file given, each matching file of a folder given (in
    name order), then each line of the plan; named by their files, made
    unique."""
    found = []  # type: List[Planned]
    for path in given:
        if os.path.isdir(path):
            files = sorted(f for f in os.listdir(path)
                           if f.endswith(suffix) and is_model_file(os.path.join(path, f), suffix))
            if not files:
                raise UsageError("no %s in the folder %s" % (metavar, path))
            found += [Planned(os.path.join(path, f), [], "") for f in files]
        else:
            found.append(Planned(path, [], ""))
    if plan:
        found += plan_lines(ap, plan, metavar)
    if not found:
        raise UsageError("the plan %s names no model" % plan)
    models, names = [], set()  # type: List[Model], set
    for operand, options, named in found:
        base = os.path.basename(os.path.normpath(operand))
        stem = named or (base[:-len(suffix)] if base.endswith(suffix) and len(base) > len(suffix) else base)
        name, n = stem, 1
        while name in names:
            n += 1
            name = "%s(%d)" % (stem, n)
        names.add(name)
        models.append(Model(name, operand, options))
    return models


def is_model_file(path: str, suffix: str) -> bool:
    """A folder of requests may hold the models beside them: a JSON file
    counts when it holds an object with a request's "point"."""
    if suffix != ".json":
        return True
    try:
        with open(path, encoding="utf-8") as fh:
            value = json.load(fh)
    except (OSError, ValueError):
        return True  # that model's own line will tell what is wrong with it
    return isinstance(value, dict) and "point" in value


def plan_lines(ap: argparse.ArgumentParser, plan: str, metavar: str) -> List[Planned]:
    """Each line's file, options and name (a first word ending in a colon;
    without one the model is named by its file)."""
    try:
        with open(plan, encoding="utf-8") as fh:
            lines = fh.read().splitlines()
    except (OSError, UnicodeDecodeError) as exc:
        raise UsageError("cannot read the plan %s: %s" % (plan, getattr(exc, "strerror", None) or exc)) from None
    out = []  # type: List[Planned]
    for number, line in enumerate(lines, 1):
        try:
            words = shlex.split(line, comments=True)
        except ValueError as exc:
            raise UsageError("%s line %d: %s" % (plan, number, exc)) from None
        if not words:
            continue
        named = ""
        if words[0].endswith(":") and len(words[0]) > 1:
            named, words = words[0][:-1], words[1:]
        operands = [words[i] for i, is_operand in positional_words(ap, words) if is_operand]
        if len(operands) != 1:
            raise UsageError("%s line %d names %s %s: one a line" % (plan, number, len(operands) or "no", metavar))
        for option in OWN_OPTIONS:
            if any(w == option or w.startswith(option + "=") for w in words):
                raise UsageError("%s line %d: %s applies to all the models, not to one" % (plan, number, option))
        options = [w for w in words if w != operands[0] and w != "--"]
        out.append(Planned(operands[0], options, named))
    return out


def note(**fields: Any) -> None:
    """What a model's command tells the table of several models (alarms,
    findings); nothing when the command runs alone."""
    path = os.environ.get(NOTE_ENV)
    if not path:
        return
    try:
        with open(path, "w", encoding="utf-8") as fh:
            json.dump({k: str(v) for k, v in fields.items()}, fh)
    except OSError:
        pass


# -- the work of one model, in a thread of the local pool or on a Dask worker --

# How the command stops a model: TERM, which the model's interpreter takes as
# Ctrl-C from its first line on (before that, TERM ends it before it has
# written anything). Not SIGINT: a shell that starts the command in the
# background without job control (a script's `&`) has it ignore SIGINT, and
# its models inherit that, so a model told by SIGINT would run on to its end
# while the command waits for it. The models keep what the command was
# given for SIGINT, so a Ctrl-C at the script's terminal leaves them alone
# just as it leaves the command.
STOP_SIGNAL = signal.SIGTERM
MODEL_CODE = ("import signal, sys\n"
              "def _stop(signum, frame):\n"
              "    raise KeyboardInterrupt\n"
              "signal.signal(signal.SIGTERM, _stop)\n"
              "from %s import %s as C\n"
              "sys.exit(C().main(sys.argv[1:]))")
_running = {}  # type: Dict[int, subprocess.Popen]
_lock = threading.Lock()
_stopping = threading.Event()


def run_model(module: str, command: str, argv: List[str], *, cwd: str, env: Dict[str, str]) -> Outcome:
    """Run one model's command (the class ``command`` of ``module``) with
    ``argv`` in an interpreter of its own, in ``cwd`` with ``env`` added, and
    return its status, output and what it noted."""
    t0 = time.monotonic()
    if _stopping.is_set():
        return Outcome(CANCELLED_STATUS, "", "", 0.0, {})
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    child_env = dict(os.environ)
    child_env.update(env)
    child_env["PYTHONPATH"] = os.pathsep.join([package] + [p for p in child_env.get("PYTHONPATH", "").split(
        os.pathsep) if p])
    fd, note_path = tempfile.mkstemp(prefix="quav-many-", suffix=".json")
    os.close(fd)
    child_env[NOTE_ENV] = note_path
    code = MODEL_CODE % (module, command)
    try:
        with _lock:
            if _stopping.is_set():
                return Outcome(CANCELLED_STATUS, "", "", 0.0, {})
            child = subprocess.Popen([sys.executable, "-c", code] + list(argv), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=cwd if os.path.isdir(cwd) else None, env=child_env)
            _running[child.pid] = child
        try:
            out, err = child.communicate()
        finally:
            with _lock:
                _running.pop(child.pid, None)
        status = child.returncode
        text_err = err.decode("utf-8", "replace")
        if status < 0:
            # Ended by a signal: a crash or the kernel's out-of-memory killer.
            try:
                name = signal.Signals(-status).name
            except ValueError:
                name = "signal %d" % -status
            text_err += "the model's process ended by %s%s\n" % (name, " (out of memory?)" if name == "SIGKILL"
                                                                 else "")
            stopped = -status == signal.SIGINT or (-status == STOP_SIGNAL and _stopping.is_set())
            status = CANCELLED_STATUS if stopped else FAILED_STATUS
        noted = {}  # type: Dict[str, Any]
        try:
            with open(note_path, encoding="utf-8") as fh:
                text = fh.read()
            noted = json.loads(text) if text else {}
        except (OSError, ValueError):
            pass
        return Outcome(status, out.decode("utf-8", "replace"), text_err, time.monotonic() - t0, noted)
    finally:
        try:
            os.remove(note_path)
        except OSError:
            pass


def stop_children() -> None:
    """No model starts from now on, and each running one is told to stop as
    Ctrl-C would stop it (see STOP_SIGNAL; the terminal may have told it
    already: once more is the same)."""
    with _lock:
        _stopping.set()
        children = list(_running.values())
    for child in children:
        if child.poll() is None:
            try:
                os.kill(child.pid, STOP_SIGNAL)
            except OSError:
                pass


# -- the many ----------------------------------------------------------------

def estimate_bytes(model: Model) -> int:
    try:
        size = os.path.getsize(model.operand)
    except OSError:
        size = 0
    return BASE_BYTES + BYTES_PER_INPUT_BYTE * size


def jobs_for(models: Sequence[Model], requested: Optional[int], memory: Optional[int] = None,
             n_cores: Optional[int] = None) -> int:
    """Models at once: as asked, else one a core, but no more than the
    available memory holds at the largest model's estimate."""
    if requested:
        return max(1, min(requested, len(models)))
    n = n_cores or cores()
    if memory:
        n = min(n, max(1, memory // max(estimate_bytes(m) for m in models)))
    return max(1, min(n, len(models)))


def executor_for(args: argparse.Namespace, jobs: int) -> Any:
    if not args.scheduler:
        return concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    try:
        import distributed
    except ImportError:
        raise UsageError("--scheduler needs the distributed package (pip install distributed)") from None
    try:
        client = distributed.Client(args.scheduler, timeout=30)
    except Exception as exc:
        raise UsageError("cannot reach the Dask scheduler at %s: %s" % (args.scheduler, exc)) from None
    # Not pure: two models with one command line are still two runs, and a
    # second run of a command is run again, not answered from the cluster's
    # memory of the first.
    executor = client.get_executor(pure=False)
    executor.quav_client = client
    return executor


def run(command: Any, args: argparse.Namespace, models: Sequence[Model], common: List[str]) -> int:
    from ..frame.progress import Progress
    jobs = jobs_for(models, args.jobs, available_memory())
    env = {}  # type: Dict[str, str]
    if not args.scheduler:
        share = str(max(1, cores() // jobs))
        env = {k: os.environ.get(k, share) for k in THREAD_ENV}
        env[CORES_ENV] = share
    where = "on the cluster at %s" % args.scheduler if args.scheduler else "%d at once" % jobs
    if not args.quiet:
        print("%s: %d models, %s" % (command.prog, len(models), where), file=sys.stderr, flush=True)
    cls = type(command)
    cwd = os.getcwd()
    _stopping.clear()
    executor = executor_for(args, jobs)
    # A TERM (a service manager stopping the command) ends the models as
    # Ctrl-C does, so none is left running without the command.
    terminated = signal.signal(signal.SIGTERM, _as_interrupt) \
        if threading.current_thread() is threading.main_thread() else None
    outcomes = {}  # type: Dict[str, Outcome]
    futures = {}  # type: Dict[Any, Model]
    interrupted = False
    try:
        with Progress("models", len(models), "done", quiet=args.quiet, tick_s=None) as bar:
            for m in models:
                argv = common + m.options + (["--", m.operand] if m.operand.startswith("-") else [m.operand])
                futures[executor.submit(run_model, cls.__module__, cls.__name__, argv, cwd=cwd, env=env)] = m
            for future in concurrent.futures.as_completed(futures):
                m = futures[future]
                outcomes[m.name] = outcome_of(future)
                keep_output(args.output_dir, m, outcomes[m.name])
                bar.step(len(outcomes), "%s %s" % (m.name, STATUS_WORDS.get(outcomes[m.name].status, "")))
    except KeyboardInterrupt:
        interrupted = True
        stop_children()
        for future in futures:
            future.cancel()
        wait_for(futures, outcomes, args.output_dir)
    finally:
        shut(executor)
        if terminated is not None:
            signal.signal(signal.SIGTERM, terminated)
    print(format_table([(m, outcomes.get(m.name)) for m in models]), flush=True)
    if interrupted:
        raise KeyboardInterrupt
    return max(o.status for o in outcomes.values())


def _as_interrupt(signum: int, frame: Any) -> None:
    raise KeyboardInterrupt


def outcome_of(future: Any) -> Outcome:
    try:
        return future.result()
    except concurrent.futures.CancelledError:
        return Outcome(CANCELLED_STATUS, "", "", 0.0, {})
    except Exception as exc:  # the worker could not run it: that model's line, not the others'
        return Outcome(FAILED_STATUS, "", "the model could not be run: %s: %s\n" % (type(exc).__name__, exc),
                       0.0, {})


def wait_for(futures: Dict[Any, Model], outcomes: Dict[str, Outcome], output_dir: Optional[str]) -> None:
    """After Ctrl-C: the models that run are let end by their own frame, so
    none leaves a file half written; a further Ctrl-C does not cut that
    short."""
    left = [f for f in futures if not f.done()]
    while left:
        try:
            concurrent.futures.wait(left, timeout=1.0)
        except KeyboardInterrupt:
            print("waiting for %d models to stop" % len(left), file=sys.stderr, flush=True)
        left = [f for f in left if not f.done()]
    for future, m in futures.items():
        if m.name not in outcomes:
            outcomes[m.name] = outcome_of(future)
            keep_output(output_dir, m, outcomes[m.name])


def shut(executor: Any) -> None:
    client = getattr(executor, "quav_client", None)
    executor.shutdown(wait=client is None)
    if client is not None:
        client.close()


def keep_output(directory: Optional[str], m: Model, o: Outcome) -> None:
    if not directory or (o.status == CANCELLED_STATUS and not (o.out or o.err)):
        return
    for ext, text in ((".txt", o.out), (".err", o.err)):
        path = os.path.join(directory, m.name + ext)
        if text or ext == ".txt":
            try:
                with open(path, "w", encoding="utf-8") as fh:
                    fh.write(text)
            except OSError as exc:
                print("cannot keep %s's output in %s: %s" % (m.name, path, exc.strerror or exc), file=sys.stderr)


def last_line(text: str) -> str:
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1].strip() if lines else ""


def format_table(rows: Sequence[Tuple[Model, Optional[Outcome]]]) -> str:
    """One line per model: its name, status, alarms, findings and time, and
    for one that did not succeed the last thing it said."""
    width = max([5] + [len(m.name) for m, _ in rows])
    head = "%-*s  %-13s %8s  %-16s %8s" % (width, "model", "status", "alarms", "findings", "time")
    lines = [head, "-" * len(head)]
    for m, o in rows:
        if o is None:
            o = Outcome(CANCELLED_STATUS, "", "", 0.0, {})
        status = "%d %s" % (o.status, STATUS_WORDS.get(o.status, ""))
        line = "%-*s  %-13s %8s  %-16s %7.1fs" % (width, m.name, status, o.noted.get("alarms", "-"),
                                                  o.noted.get("findings", "-"), o.seconds)
        if o.status:
            said = last_line(o.err) or ("not run" if o.status == CANCELLED_STATUS else "")
            line += "  " + said
        lines.append(line.rstrip())
    return "\n".join(lines)
