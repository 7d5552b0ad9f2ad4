#!/usr/bin/python3
"""qivweb's cost: the CPU it takes idle, and with a page open on a stream of
1000 records per second plus a /metrics scrape every second, beside the
CPU qivserverd itself takes in the same run (and the reading client's).

    /usr/bin/python3 bench/web_cost.py [BIN_DIR] [--seconds N]

A benchmark, not a test: it prints the figures and whether they are within
the targets (idle below 0.5 % of a core; page and scrapes below 2 %), and
exits 0 whatever they are (1 only when something would not run). The page
is a real headless Chromium (tests/web/cdp.py); the stream is the simulated
device library's card 0 port 0 kind 1 at its default 1000 records per
second, read by qivctl dump. CPU is user + system time from /proc."""
import argparse
import os
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(pids, seconds, during=None):
    """Per cent of one core each process took over `seconds` of wall time."""
    start = {p: cpu_seconds(p) for p in pids}
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        if during:
            during()
        time.sleep(max(0.0, min(1.0, seconds - (time.monotonic() - t0))))
    wall = time.monotonic() - t0
    return {p: 100.0 * (cpu_seconds(p) - start[p]) / wall for p in pids}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin", nargs="?", default=os.path.join(HERE, "..", "build", "normal", "bin"))
    ap.add_argument("--seconds", type=float, default=20.0)
    a = ap.parse_args()
    os.environ["QIV_NAMESPACE"] = f"webbench{os.getpid()}"
    procs = []

    def start(*args, **kw):
        p = subprocess.Popen([os.path.join(a.bin, args[0]), *args[1:]], **kw)
        procs.append(p)
        return p

    browser = None
    try:
        server = start("qivserverd", stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if "ready" not in server.stdout.readline():
            print("qivserverd did not start")
            return 1
        web = start("qivweb", "--listen", "127.0.0.1:0", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                    text=True)
        line = web.stdout.readline()
        if "serving" not in line:
            print("qivweb did not start:", line)
            return 1
        url = line.split()[2]
        time.sleep(2)  # past the start
        idle = measure([web.pid, server.pid], a.seconds)

        dump = start("qivctl", "dump", "0", "0", "1", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        dump.stderr.readline()
        from cdp import Browser
        browser = Browser()
        browser.navigate(url)
        ok, _ = browser.wait_for("document.querySelector(\"button.view[data-id='0/0/1']\") !== null", 10)
        if not ok:
            print("the page shows no stream to view")
            return 1
        browser.evaluate("document.querySelector(\"button.view[data-id='0/0/1']\").click()")
        if not browser.wait_for("document.querySelectorAll('#live tbody tr').length > 0", 10)[0]:
            print("the live view shows nothing")
            return 1
        chromium = browser.proc.pid
        scrapes = [0]

        def scrape():
            with urllib.request.urlopen(url + "metrics", timeout=5) as r:
                r.read()
            scrapes[0] += 1
        time.sleep(2)
        busy = measure([web.pid, server.pid, dump.pid], a.seconds, during=scrape)
        rows = browser.evaluate("Number(document.querySelector('#live tbody tr').dataset.seq)")

        print(f"qivweb cost over {a.seconds:.0f} s each (per cent of one core, user + system)")
        print(f"{'':44} {'qivweb':>8} {'qivserverd':>11} {'qivctl dump':>12}")
        print(f"{'idle (no page, no scrape)':44} {idle[web.pid]:8.3f} {idle[server.pid]:11.3f} {'-':>12}")
        print(f"{'page on a 1000 records/s stream, 1 scrape/s':44} {busy[web.pid]:8.3f} {busy[server.pid]:11.3f} "
              f"{busy[dump.pid]:12.3f}")
        print(f"scrapes: {scrapes[0]}; the page's newest record: sequence {rows}")
        ratio = busy[web.pid] / busy[server.pid] if busy[server.pid] > 0 else float("inf")
        print(f"qivweb / qivserverd with the page open: {ratio:.2f}")
        print(f"targets: idle < 0.5 %: {'within' if idle[web.pid] < 0.5 else 'OVER'}; "
              f"page + scrapes < 2 %: {'within' if busy[web.pid] < 2.0 else 'OVER'}")
        return 0
    finally:
        if browser:
            browser.close()
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT if "qivctl" in p.args[0] else signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # What the run's programs left in its namespace of the object directory.
        import shutil
        for base in (os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/nonexistent"), "qiv"),
                     f"/dev/shm/qiv-{os.geteuid()}"):
            shutil.rmtree(os.path.join(base, os.environ["QIV_NAMESPACE"]), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
