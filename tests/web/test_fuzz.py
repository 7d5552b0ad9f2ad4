"""10 000 malformed HTTP requests and WebSocket frames, from a table of cases
and seeded random mutations of good ones: qivweb keeps serving, and the
server's books are what they were."""
import concurrent.futures
import json
import random
import socket

from conftest import qivctl_status
import rawws

HTTP_CASES = 5000
WS_CASES = 5000


def http_requests(port, rng):
    host = f"127.0.0.1:{port}".encode()
    good = [b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
            b"GET /metrics HTTP/1.1\r\nHost: " + host + b"\r\nConnection: keep-alive\r\n\r\n",
            b"GET /ws HTTP/1.1\r\nHost: " + host + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://" + host +
            b"\r\n\r\n"]
    table = [
        b"", b"\r\n\r\n", b"GET\r\n\r\n", b"GET / HTTP/1.1\r\n\r\n", b"GET / HTTP/9.9\r\nHost: " + host + b"\r\n\r\n",
        b"GET / HTTP/1.0\r\n\r\n", b"GET /\r\n", b"G\x00T / HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET / HTTP/1.1\nHost: " + host + b"\n\n",
        b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nHost: " + host + b"\r\n\r\n",
        b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nX: " + b"b" * 9000 + b"\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n" + b"X-A: b\r\n" * 2000 + b"\r\n",
        b"POST /metrics HTTP/1.1\r\nHost: " + host + b"\r\nContent-Length: 5\r\n\r\nhello",
        b"POST / HTTP/1.1\r\nHost: " + host + b"\r\nContent-Length: 99999999999999999999\r\n\r\n",
        b"POST / HTTP/1.1\r\nHost: " + host + b"\r\nContent-Length: -1\r\n\r\n",
        b"POST / HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nxx\r\n0\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: " + host + b"\r\n folded: header\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost " + host + b"\r\n\r\n", b"GET / HTTP/1.1\r\nHo st: x\r\n\r\n",
        b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"GET http://evil.example/ HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"GET * HTTP/1.1\r\nHost: " + host + b"\r\n\r\n", b"OPTIONS * HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: " + host + b"\r\n\r\n", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(64),  # a TLS hello to the plain port
        b"GET / HTTP/1.1\r\nHost: \xff\xfe\r\n\r\n", b"GET /\xc3\x28 HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"GET /ws HTTP/1.1\r\nHost: " + host + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Version: 13\r\nOrigin: http://" + host + b"\r\n\r\n",  # no key
        b"GET /ws HTTP/1.1\r\nHost: " + host + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: x\r\nSec-WebSocket-Version: 99\r\nOrigin: http://" + host + b"\r\n\r\n",
    ]
    out = list(table)
    while len(out) < HTTP_CASES:
        r = bytearray(rng.choice(good))
        for _ in range(rng.randint(1, 6)):
            op = rng.randrange(5)
            i = rng.randrange(len(r)) if r else 0
            if op == 0 and r:
                r[i] = rng.randrange(256)
            elif op == 1:
                r[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
            elif op == 2 and r:
                del r[i:i + rng.randint(1, 30)]
            elif op == 3:
                r[i:i] = rng.choice([b"\r\n", b"\n", b":", b" ", b"\x00", b"%", b"\r\n\r\n", b"Content-Length: 7\r\n"])
            else:
                r = r[:i]
        out.append(bytes(r))
    return out[:HTTP_CASES]


def ws_frames(rng):
    f = rawws.frame
    table = [
        f(1, b"view 0 0 1", mask=False),                  # unmasked
        f(1, b"view off", rsv=4),                          # a reserved bit
        *[f(op, b"x") for op in (3, 4, 5, 6, 7, 11, 12, 13, 14, 15)],
        f(9, b"p" * 126),                                  # a control frame too long
        f(9, b"p", fin=False),                             # a fragmented control frame
        f(0, b"continuation first"),
        f(1, b"", length=(1 << 63) - 1),                   # a length beyond anything
        f(1, b"short", length=100),                        # fewer bytes than it says
        f(8, b"\x03\xe7"), f(8, b"\x13\x88"), f(8, b"x"),  # close codes 999 and 5000, a close of one byte
        f(1, b"\xc3\x28\xa0\xa1"),                         # malformed UTF-8
        f(1, b"view " + b"9" * 200),                       # longer than a command may be
        f(2, b"view 0 0 1"),                               # binary
        f(1, b"view 99 0 1"), f(1, b"view 0 0 17"), f(1, b"view -1 0 1"), f(1, b"view 0 0 1 "),
        f(1, b"view 0 0 1"),  # no client started it: refused
        f(1, b"\x00"), f(1, b"{\"view\":1}"), f(1, b"view", fin=False) + f(1, b" 0 0 1"),
        f(1, b"v" * 70, fin=False) + f(0, b"v" * 70),     # fragments together longer than a command
    ]
    words = [b"view", b"off", b"0", b"1", b"15", b"16", b"65535", b"65536", b" ", b"  ", b"-", b"\xff", b"\n"]
    out = list(table)
    while len(out) < WS_CASES:
        k = rng.randrange(4)
        if k == 0:
            out.append(bytes(rng.randrange(256) for _ in range(rng.randint(1, 64))))
        elif k == 1:
            payload = b"".join(rng.choice(words) for _ in range(rng.randint(1, 8)))
            out.append(f(1, payload))
        elif k == 2:
            raw = bytearray(f(rng.choice([0, 1, 2, 8, 9, 10]), bytes(rng.randrange(256) for _ in range(rng.randint(0, 140)))))
            raw[rng.randrange(len(raw))] = rng.randrange(256)
            out.append(bytes(raw))
        else:
            out.append(f(1, b"view " + str(rng.randint(0, 20)).encode() + b" " + str(rng.randint(0, 70000)).encode() +
                         b" " + str(rng.randint(0, 30)).encode()))
    return out[:WS_CASES]


def send_http(port, data):
    """The status line of the answer ("" when none came)."""
    answer = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk[:64] if len(answer) < 64 else b""
        finally:
            s.close()
    except OSError:
        pass  # the server may close at once; what counts is that it goes on serving
    return answer.split(b"\r\n")[0].decode(errors="replace")


def send_ws(port, data):
    try:
        s, status, _ = rawws.handshake(port, origin=f"http://127.0.0.1:{port}")
        try:
            if "101" not in status:
                return status
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
        finally:
            s.close()
    except OSError:
        pass
    return "101"


def books(lines):
    return [json.loads(l) for l in lines]


def test_malformed_requests_and_frames(web):
    before = qivctl_status()
    rng = random.Random(35)
    requests = http_requests(web.port, rng)
    frames = ws_frames(rng)
    assert len(requests) + len(frames) == 10000
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        answers = list(pool.map(lambda d: send_http(web.port, d), requests))
        refused = [s for s in pool.map(lambda d: send_ws(web.port, d), frames) if s != "101"]
    # The cases reached the parser: most get a 400, some still a page or a 404.
    codes = {}
    for a in answers:
        codes[a[9:12]] = codes.get(a[9:12], 0) + 1
    print("answers by status:", codes)
    assert codes.get("400", 0) > HTTP_CASES // 4 and codes.get("200", 0) > 0, codes
    # A handshake may wait only while 32 pages are open at once.
    assert len(refused) < WS_CASES // 10, refused[:5]
    assert web.alive(), "qivweb ended"
    status, _, body = web.get("/metrics")
    assert status == 200 and b"qiv_server_up 1" in body
    status, _, body = web.get("/")
    assert status == 200 and b"<html" in body
    s, status, _ = rawws.handshake(web.port, origin=f"http://127.0.0.1:{web.port}")
    assert "101" in status
    s.settimeout(5)
    first = s.recv(65536)
    s.close()
    assert b'"type":"hello"' in first
    # The server: the same process, the same books (qivweb never logged in).
    assert books(qivctl_status()) == books(before)
