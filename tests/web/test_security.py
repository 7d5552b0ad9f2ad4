"""qivweb's refusals: no start on a non-loopback address without TLS and an
auth file; with them, wrong passwords, missing or wrong tokens and foreign
Origins get nothing; failed logins are limited and logged without the
password; without an auth file only loopback names are served."""
import base64
import os
import shutil
import subprocess

import pytest

from conftest import Web, program, stop_process
import rawws

PASSWORD = "s3cret horse battery"


def run_qivweb(*args, stdin=None):
    return subprocess.run([program("qivweb"), *args], input=stdin, capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("args,missing", [
    (["--listen", "0.0.0.0:0"], "TLS (--tls CERT KEY) and an auth file"),
    (["--listen", "[::]:0"], "TLS (--tls CERT KEY) and an auth file"),
    (["--listen", "192.0.2.1:0", "--tls", "c.pem", "k.pem"], "an auth file"),
    (["--listen", "0.0.0.0:0", "--auth", "auth"], "TLS"),
])
def test_no_start_on_the_network_without_tls_and_auth(args, missing, tmp_path):
    # As root in a network namespace of its own (only a loopback), so that a
    # qivweb that wrongly starts opens nothing to any network.
    isolate = ["unshare", "--net", "--"] if os.geteuid() == 0 and shutil.which("unshare") else []
    try:
        r = subprocess.run([*isolate, program("qivweb"), *args], capture_output=True, text=True, timeout=10,
                           cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail("qivweb started")
    assert r.returncode == 1, r
    assert "not the loopback" in r.stderr and missing in r.stderr, r.stderr
    assert r.stdout == ""  # it never said it serves


@pytest.mark.parametrize("args", [
    ["--listen", "example.org:80"], ["--listen", "127.0.0.1"], ["--listen", "127.0.0.1:70000"],
    ["--add-user", "alice"], ["--add-user", "al/ice", "--auth", "x"], ["--tls", "only-one"], ["--bogus"],
])
def test_bad_arguments(args, tmp_path):
    r = subprocess.run([program("qivweb"), *args], capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 2, r
    assert "usage:" in r.stderr


@pytest.fixture(scope="module")
def secrets(tmp_path_factory):
    d = tmp_path_factory.mktemp("qivweb-secrets")
    cert, key, auth = d / "cert.pem", d / "key.pem", d / "auth"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o600)
    r = run_qivweb("--add-user", "alice", "--auth", str(auth), stdin=PASSWORD + "\n")
    assert r.returncode == 0, r.stderr
    r = run_qivweb("--add-token", "prometheus", "--auth", str(auth))
    assert r.returncode == 0, r.stderr
    token = r.stdout.strip()
    assert token.startswith("qivweb_")
    text = auth.read_text()
    assert PASSWORD not in text and token not in text
    assert (os.stat(auth).st_mode & 0o777) == 0o600
    return {"cert": str(cert), "key": str(key), "auth": str(auth), "token": token}


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def test_tls_and_auth(server, secrets):
    w = Web("--tls", secrets["cert"], secrets["key"], "--auth", secrets["auth"])
    try:
        assert w.url.startswith("https://")
        good, token = basic("alice", PASSWORD), "Bearer " + secrets["token"]
        cases = [  # path, headers, status, body expected
            ("/", {}, 401, False),
            ("/", {"Authorization": basic("alice", "wrong password")}, 401, False),
            ("/", {"Authorization": basic("mallory", PASSWORD)}, 401, False),
            ("/", {"Authorization": good}, 200, True),
            ("/metrics", {}, 401, False),
            ("/metrics", {"Authorization": "Bearer "}, 401, False),
            ("/metrics", {"Authorization": "Bearer qivweb_not-the-token"}, 401, False),
            ("/metrics", {"Authorization": token}, 200, True),
            ("/metrics", {"Authorization": good, "Origin": "https://evil.example"}, 403, False),
            ("/nothing-here", {"Authorization": token}, 404, False),
            ("/../etc/passwd", {"Authorization": token}, 404, False),
        ]
        for path, headers, want, body in cases:
            status, hdrs, content = w.get(path, headers)
            assert status == want, (path, headers, status)
            assert bool(content) == body, (path, headers, content[:80])
            if want == 401:
                assert hdrs.get("WWW-Authenticate", "").startswith("Basic")
            assert hdrs.get("Strict-Transport-Security")
        status, _, content = w.get("/metrics", {"Authorization": token}, method="POST")
        assert status == 404 and content == b""
        # Plain HTTP to the TLS port gets no page.
        c = subprocess.run(["curl", "-s", "-m", "5", f"http://127.0.0.1:{w.port}/"], capture_output=True)
        assert b"<html" not in c.stdout
    finally:
        log = w.stop()
    assert "failed login from 127.0.0.1 as user alice" in log
    assert "failed login from 127.0.0.1 as user mallory" in log
    assert "a bearer token" in log
    assert "wrong password" not in log and PASSWORD not in log and "not-the-token" not in log


def test_websocket_checks_origin_and_credentials(server, secrets):
    import ssl
    w = Web("--tls", secrets["cert"], secrets["key"], "--auth", secrets["auth"])
    try:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        good = basic("alice", PASSWORD)

        def upgrade(origin, auth):
            import socket
            raw = socket.create_connection(("127.0.0.1", w.port), timeout=5)
            s = ctx.wrap_socket(raw)
            key = base64.b64encode(os.urandom(16))
            req = (f"GET /ws HTTP/1.1\r\nHost: {w.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key.decode()}\r\nSec-WebSocket-Version: 13\r\n")
            if origin:
                req += f"Origin: {origin}\r\n"
            if auth:
                req += f"Authorization: {auth}\r\n"
            s.sendall((req + "\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    break
                head += chunk
            rest = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""
            s.close()
            return head.split(b"\r\n")[0].decode(), rest

        assert upgrade(f"https://{w.host}", good)[0] == "HTTP/1.1 101 Switching Protocols"
        for origin, auth, want in [
            ("https://evil.example", good, "403"),
            (f"http://{w.host}", good, "403"),  # the page is https: another origin
            (None, good, "403"),
            (f"https://{w.host}", None, "401"),
            (f"https://{w.host}", basic("alice", "nope nope"), "401"),
        ]:
            status, rest = upgrade(origin, auth)
            assert want in status, (origin, auth, status)
            assert rest == b""
    finally:
        w.stop()


def test_failed_logins_are_rate_limited(server, secrets):
    w = Web("--auth", secrets["auth"])
    try:
        for i in range(5):
            assert w.get("/", {"Authorization": basic("alice", f"guess number {i}")})[0] == 401
        # Now even the right password waits, without being checked.
        status, headers, body = w.get("/", {"Authorization": basic("alice", PASSWORD)})
        assert status == 429 and headers.get("Retry-After") == "60" and body == b""
        assert w.get("/metrics", {"Authorization": "Bearer " + secrets["token"]})[0] == 429
        metrics = None
    finally:
        log = w.stop()
    assert "5 in the last minute, refused for 60 s" in log
    assert "guess number" not in log and PASSWORD not in log


def test_without_auth_only_loopback_names_and_our_origin(web):
    status, _, body = web.get("/", {"Host": "evil.example"})  # a name rebound to 127.0.0.1
    assert status == 403 and body == b""
    status, _, body = web.get("/metrics", {"Host": f"attacker.example:{web.port}"})
    assert status == 403 and body == b""
    assert web.get("/", {"Host": f"localhost:{web.port}"})[0] == 200
    for origin, want in [(None, "403"), ("http://evil.example", "403"), ("null", "403"),
                         (f"http://localhost:{web.port}", "403"),  # the page is at 127.0.0.1: another origin
                         (f"http://127.0.0.1:{web.port}", "101")]:
        s, status, head = rawws.handshake(web.port, origin=origin)
        assert want in status, (origin, status)
        if want == "403":
            s.settimeout(1)
            frames = rawws.read_frames(s)
            assert frames == [] or all(op == 8 for op, _ in frames), frames
        s.close()


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"), reason="a network namespace needs root")
def test_the_network_with_tls_and_auth_starts(secrets):
    # In a network namespace of its own (only its loopback), so listening on
    # every address opens nothing to any network.
    p = subprocess.Popen(["unshare", "--net", "--", program("qivweb"), "--listen", "0.0.0.0:0", "--tls", secrets["cert"],
                          secrets["key"], "--auth", secrets["auth"]], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        line = p.stdout.readline()
        assert line.startswith("qivweb: serving https://0.0.0.0:"), (line, p.stderr.read() if p.poll() else "")
    finally:
        stop_process(p)
        p.stdout.close()
        p.stderr.close()
