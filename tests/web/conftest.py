"""A real qivserverd on the simulated device library and qivweb beside it, in
a namespace of their own; helpers to start clients and to talk HTTP."""
import glob
import http.client
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

BIN = os.environ.get("QIV_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/normal/bin"))
OUT = os.environ.get("QIV_WEB_OUT", "/tmp")
NAMESPACE = f"web{os.getpid()}x"
os.environ["QIV_NAMESPACE"] = NAMESPACE


def program(name):
    return os.path.join(BIN, name)


def stop_process(proc, signals=(signal.SIGTERM, signal.SIGTERM), timeout=10):
    for sig in signals:
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()


class Server:
    def __init__(self):
        self.proc = subprocess.Popen([program("qivserverd")], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        line = self.proc.stdout.readline()
        if "ready" not in line:
            stop_process(self.proc)
            raise RuntimeError(f"qivserverd did not start: {line!r}")

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()


class Web:
    """qivweb on a port the system picks; `url` once it serves."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([program("qivweb"), "--listen", "127.0.0.1:0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "serving" not in line:
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            stop_process(self.proc)
            raise RuntimeError(f"qivweb did not start: {line!r} {err!r}")
        self.url = line.split()[2]
        self.tls = self.url.startswith("https")
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))
        self.host = f"127.0.0.1:{self.port}"

    def connection(self, timeout=10):
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout, context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def get(self, path, headers=None, method="GET"):
        c = self.connection()
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """A clean stop: status 0 and no sanitizer's report; its log."""
        stop_process(self.proc)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        assert "Sanitizer" not in err and "runtime error" not in err, err
        assert self.proc.returncode == 0, (self.proc.returncode, err)
        return err


def remove_own_objects():
    bases = [f"/dev/shm/qiv-{os.geteuid()}", "/dev/shm"]
    if os.environ.get("XDG_RUNTIME_DIR"):
        bases.insert(0, os.path.join(os.environ["XDG_RUNTIME_DIR"], "qiv"))
    for path in [p for base in bases for p in glob.glob(os.path.join(base, f"*{NAMESPACE}*"))]:
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            try:
                os.unlink(path)
            except OSError:
                pass


@pytest.fixture(scope="session", autouse=True)
def own_objects():
    yield
    remove_own_objects()


@pytest.fixture(scope="session")
def server(own_objects):
    s = Server()
    yield s
    s.stop()


@pytest.fixture()
def web(server):
    w = Web()
    yield w
    w.stop()


def qivctl_status():
    out = subprocess.run([program("qivctl"), "--json", "status"], capture_output=True, text=True, timeout=20)
    return out.stdout.splitlines()


def wait_until(check, timeout_s=20.0, what="condition"):
    deadline = time.monotonic() + timeout_s
    while True:
        v = check()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Dump:
    """qivctl dump of one stream: a client that holds the card and reads."""

    def __init__(self, card=0, port=0, kind=1):
        self.proc = subprocess.Popen([program("qivctl"), "dump", str(card), str(port), str(kind)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()  # "dumping 1 stream(s) of card 0; Ctrl-C stops", after the open
        self.started = time.monotonic()
        if "dumping" not in line:
            stop_process(self.proc)
            raise RuntimeError(f"qivctl dump did not start: {line!r}")
        self.pid = self.proc.pid

    def end(self):
        """Ctrl-C: it stops its stream, closes the card and ends; the time it ended."""
        stop_process(self.proc, signals=(signal.SIGINT,), timeout=20)
        ended = time.monotonic()
        self.proc.stderr.close()
        return ended


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
