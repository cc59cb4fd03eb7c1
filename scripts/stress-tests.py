"""The parse of scripts/stress-tests' round logs: which tests failed, with their first output."""
import os
import re
import sys

# ctest's line for an entry that did not pass, e.g.
#   "12/66 Test #12: quillo_tests-3-of-8 .........***Failed   31.20 sec"
#   "14/66 Test #14: e2e_tests-1-of-8 ............***Timeout 300.01 sec"
ENTRY_END = re.compile(r"^\s*\d+/\d+ Test +#\d+: (\S+) .*?(\*\*\*\S+|Exception: \S+|\bPassed\b|Not Run)")
GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)$")
GTEST_FAILED = re.compile(r"^\[  FAILED  \] (\S+) \(\d+ ms\)$")
GTEST_OK = re.compile(r"^\[       OK \] (\S+) \(\d+ ms\)$")
# ctest's closing lines, which follow the last entry's output.
SUMMARY = re.compile(r"^\d+% tests passed|^The following tests FAILED:|^Total Test time")
EXCERPT_LINES = 200


def start_load(source, build, jobs):
    """Starts the build that loads the machine; returns its process (a group of its own) or None."""
    if os.environ.get("QUILLO_STRESS_LOAD", "1") == "0":
        return None
    load = os.path.join(build, "stress", "load")
    subprocess.run(["cmake", "-S", source, "-B", load, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUILLO_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    # The loop cleans and builds again until it is killed: a build that ends early would leave
    # the later rounds unloaded.
    loop = (f'while :; do ninja -C "{load}" -t clean >/dev/null 2>&1; '
            f'CCACHE_DISABLE=1 ninja -C "{load}" -j {jobs} >/dev/null 2>&1; done')
    return subprocess.Popen(["bash", "-c", loop], start_new_session=True)


def stop_load(proc):
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def failures(lines):
    """The tests that failed in one round's log: {name: excerpt}. A gtest failure is named by its
    test; an entry that ended otherwise (a crash, a time-out, a sanitizer report) by its entry,
    with the end of its output."""
    found = {}
    entry_out = []  # output lines of the entry being printed (ctest prints them after its status line)
    in_entry = None
    runs = {}  # test name -> index of its "[ RUN ]" line in entry_out
    named = False
    running = None  # the test that started and has not ended: what a crash or time-out cut

    def close_entry():
        if in_entry is not None and not named:
            name = in_entry + (f", in {running}" if running else "")
            if name not in found:
                found[name] = "\n".join(entry_out[-EXCERPT_LINES:])

    for line in lines:
        m = ENTRY_END.match(line)
        if m:
            close_entry()
            in_entry, entry_out, runs, named, running = None, [], {}, False, None
            if m.group(2).startswith("***") or m.group(2).startswith("Exception"):
                in_entry = f"{m.group(1)} ({m.group(2).lstrip('*')})"
            continue
        if in_entry is None:
            continue
        if SUMMARY.match(line):
            close_entry()
            in_entry = None
            continue
        entry_out.append(line)
        r = GTEST_RUN.match(line)
        if r:
            runs[r.group(1)] = len(entry_out) - 1
            running = r.group(1)
            continue
        if GTEST_OK.match(line):
            running = None
            continue
        f = GTEST_FAILED.match(line)
        if f:
            named = True
            running = None
            name = f.group(1)
            if name not in found:
                start = runs.get(name, max(0, len(entry_out) - EXCERPT_LINES))
                found[name] = "\n".join(entry_out[start:][:EXCERPT_LINES])
    close_entry()
    return found




def read(path):
    with open(path, errors="replace") as f:
        return failures(f.read().splitlines())


def summary(logs, rounds):
    first, count = {}, {}
    for k in range(1, rounds + 1):
        path = os.path.join(logs, f"round-{k}.log")
        if not os.path.exists(path):
            continue
        for name, excerpt in read(path).items():
            count[name] = count.get(name, 0) + 1
            first.setdefault(name, (k, excerpt))
    if not count:
        print(f"stress: no test failed in {rounds} rounds")
        return 0
    print(f"\nstress: {len(count)} tests failed at least once in {rounds} rounds (logs in {logs}):")
    for name in sorted(count, key=lambda n: (-count[n], n)):
        print(f"  {name}: {count[name]} of {rounds} rounds, first in round {first[name][0]}")
    for name in sorted(count):
        k, excerpt = first[name]
        print(f"\n==== {name}: its first failure (round {k}) ====\n{excerpt}")
    return 1


if __name__ == "__main__":
    if sys.argv[1] == "summary-of-round":
        found = read(sys.argv[2])
        print(f"{len(found)} failed" + (": " + " ".join(sorted(found)) if found else ""))
        sys.exit(0)
    sys.exit(summary(sys.argv[2], int(sys.argv[3])))
