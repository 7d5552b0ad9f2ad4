"""A real qivserverd on the simulated device library, in a namespace of its own."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

BIN = os.environ.get("QIV_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/normal/bin"))
NAMESPACE = f"py{os.getpid()}x"
os.environ["QIV_NAMESPACE"] = NAMESPACE
os.environ.setdefault("QIVCLIENT_LIBRARY", os.path.join(BIN, "libqivclient.so.1"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../python"))


def program(name):
    return os.path.join(BIN, name)


class Server:
    def __init__(self, env=None, path=None):
        self.proc = subprocess.Popen([path or program("qivserverd")], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        line = self.proc.stdout.readline()  # the ready line, or why it could not start
        self.ready_line = line.strip()
        if "ready" not in line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"qivserverd did not start: {line!r}")

    def stop(self):
        # A second signal stops it even while a client still holds a card.
        for _ in range(2):
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def remove_own_objects():
    """The objects of this run's namespaces: a folder each in the user's object directory."""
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
    """Whatever this run's servers and clients left in /dev/shm goes at the end."""
    yield
    remove_own_objects()


@pytest.fixture(scope="session")
def server(own_objects):
    s = Server()
    yield s
    s.stop()


def wait_until(check, timeout_s=20.0, what="condition"):
    """Polls check() until it is true; the status block is rewritten every 100 ms."""
    deadline = time.monotonic() + timeout_s
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)
