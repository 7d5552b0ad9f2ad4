"""Recordings and live captures judged by programs nobody here wrote.

A real qivserverd on the simulated device library, one per test in a
namespace of its own, recorded by qivctl record, qivctl dump --pcapng and
qivextcap, and read back with Debian's tshark and capinfos (with the
project's dissector, packaging/wireshark/qiv.lua) and scapy. Only the
interface statistics blocks, which neither reader shows, are read by the
small block walker here.
"""
import glob
import itertools
import os
import shutil
import signal
import struct
import subprocess
import time

import pytest

BIN = os.environ.get("QIV_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/normal/bin"))
SOURCE = os.environ.get("QIV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
LUA = os.path.join(SOURCE, "packaging/wireshark/qiv.lua")
_counter = itertools.count()


def program(name):
    return os.path.join(BIN, name)


def object_dirs(namespace):
    bases = [f"/dev/shm/qiv-{uid}" for uid in {os.geteuid(), 65534}] + ["/dev/shm"]
    if os.environ.get("XDG_RUNTIME_DIR"):
        bases.insert(0, os.path.join(os.environ["XDG_RUNTIME_DIR"], "qiv"))
    return [p for base in bases for p in glob.glob(os.path.join(base, f"*{namespace}*"))]


class Server:
    """qivserverd with a card file of the test's, in a namespace of its own;
    `prefix` runs it (and whatever runs with env()) as another user."""

    def __init__(self, tmp, config, prefix=()):
        self.namespace = f"cap{os.getpid()}x{next(_counter)}"
        self.config = os.path.join(tmp, "devsim.conf")
        with open(self.config, "w") as f:
            f.write(config)
        os.chmod(self.config, 0o644)
        self.prefix = list(prefix)
        self.proc = subprocess.Popen(self.prefix + [program("qivserverd")], env=self.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        if "ready" not in line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"qivserverd did not start: {line!r}")

    def env(self, **more):
        e = dict(os.environ, QIV_NAMESPACE=self.namespace, QIV_DEVSIM_CONFIG=self.config)
        e.update(more)
        return e

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        # A second signal stops it even while a client still holds a card.
        for _ in range(2):
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        self.kill()
        self.proc.stdout.close()
        for path in object_dirs(self.namespace):
            shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.unlink(path)

    def ctl(self, *args, timeout=60):
        return subprocess.run(self.prefix + [program("qivctl")] + list(args), env=self.env(), capture_output=True,
                              text=True, timeout=timeout)

    def status(self):
        """The server's status block, as qivctl --json status prints it: one dict per line."""
        r = self.ctl("--json", "status")
        return [parse_json(l) for l in r.stdout.splitlines()]

    def subscriptions(self, pid):
        return [s for s in self.status() if s.get("subscription") and s["pid"] == pid]

    def sessions(self):
        return sorted(s["pid"] for s in self.status() if s.get("session"))


def parse_json(line):
    import json
    return json.loads(line)


@pytest.fixture
def open_tmp():
    """A folder that another user may use too (pytest's own are the test user's alone)."""
    import tempfile
    path = tempfile.mkdtemp(prefix="qiv-capture-")
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def servers(tmp_path):
    """Starts servers for a test (start(config[, prefix, folder])); stops every one at its end."""
    started = []

    def start(config, prefix=(), folder=None):
        s = Server(folder or str(tmp_path), config, prefix)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def wait_until(check, timeout_s=30.0, what="condition"):
    """Polls check() until it is true; the status block is rewritten every 100 ms."""
    deadline = time.monotonic() + timeout_s
    while True:
        v = check()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def tshark_fields(path, fields, display_filter=None, prefix=(), env=None, cut_short=False):
    """One list per packet: the fields asked for, as tshark prints them with the dissector
    (cut_short: the file may end in the middle of a block; tshark then exits 2 after the
    packets before it)."""
    cmd = list(prefix) + ["tshark", "-X", f"lua_script:{LUA}", "-r", path, "-T", "fields", "-E", "separator=\t",
                          "-E", "occurrence=f"]
    if display_filter:
        cmd += ["-Y", display_filter]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env)
    if cut_short and r.returncode == 2:
        assert "cut short in the middle of a packet" in r.stderr, r.stderr
    else:
        assert r.returncode == 0, r.stderr
    return [line.split("\t") for line in r.stdout.splitlines()]


def capinfos(path):
    r = subprocess.run(["capinfos", "-c", "-I", path], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def ns_of_epoch(text):
    """frame.time_epoch ("1799035104.239022403") in nanoseconds, exactly."""
    sec, _, frac = text.partition(".")
    return int(sec) * 1_000_000_000 + int((frac + "000000000")[:9])


def blocks(data):
    """The pcapng blocks of `data`: (type, body), and the bytes after the last whole block."""
    out, at = [], 0
    while len(data) - at >= 12:
        btype, blen = struct.unpack_from("<II", data, at)
        if blen < 12 or blen > len(data) - at or blen % 4:
            break
        (trailer,) = struct.unpack_from("<I", data, at + blen - 4)
        if trailer != blen:
            break
        out.append((btype, data[at + 8:at + blen - 4]))
        at += blen
    return out, len(data) - at


def options(body):
    """The options of a block body, as {code: [value, ...]}."""
    opts, at = {}, 0
    while len(body) - at >= 4:
        code, length = struct.unpack_from("<HH", body, at)
        if code == 0:
            break
        opts.setdefault(code, []).append(body[at + 4:at + 4 + length])
        at += 4 + ((length + 3) & ~3)
    return opts


def statistics(path):
    """The interface statistics blocks of a file: [{iface, start, end, recv, drop}], drop None when absent."""
    with open(path, "rb") as f:
        bl, _ = blocks(f.read())
    out = []
    for btype, body in bl:
        if btype != 5:
            continue
        iface, = struct.unpack_from("<I", body, 0)
        o = options(body[12:])

        def time_of(v):
            hi, lo = struct.unpack("<II", v)
            return (hi << 32) | lo

        out.append({"iface": iface, "start": time_of(o[2][0]), "end": time_of(o[3][0]),
                    "recv": struct.unpack("<Q", o[4][0])[0],
                    "drop": struct.unpack("<Q", o[5][0])[0] if 5 in o else None})
    return out


def sim_record_ok(data, card, port, kind, seq):
    """The simulated library's layout of a record (docs/devsim.md)."""
    size, = struct.unpack_from("<H", data, 0)
    c, p, k, s = struct.unpack_from("<HHII", data, 8)
    payload_ok = all(data[i] == (seq + i) & 0xFF for i in range(28, len(data)))
    return size == len(data) and (c, p, k, s) == (card, port, kind, seq) and payload_ok


def unprivileged():
    """What runs a program as the user nobody (tshark takes WIRESHARK_EXTCAP_DIR only from a user
    without special privileges): a prefix, or () when this is not root."""
    if os.geteuid() != 0:
        return ()
    return ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
