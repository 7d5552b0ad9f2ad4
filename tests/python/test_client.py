"""The Python package and qivctl's JSON against a real server."""
import json
import os
import re
import subprocess
import sys
import time

import pytest

import qivclient
from qivclient import _lib
from conftest import NAMESPACE, Server, program, remove_own_objects, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "../../python/examples/dump.py")
PYTHON = sys.executable


def ctl_json(*args):
    p = subprocess.run([program("qivctl"), "--json", *args], capture_output=True, text=True, timeout=60)
    return p.returncode, [json.loads(line) for line in p.stdout.splitlines()]


def python(code_or_file, *args, env=None):
    cmd = [PYTHON, *(["-c", code_or_file] if "\n" in code_or_file or " " in code_or_file else [code_or_file]),
           *args]
    e = dict(os.environ, PYTHONPATH=os.path.join(HERE, "../../python"))
    e.update(env or {})
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=e)


def test_device_information_of_the_simulated_cards(server):
    with qivclient.Session() as s:
        for card, model in [(0, 32), (1, 16), (2, 8), (3, 255)]:
            assert s.request(0, 11, card=card) == qivclient.RES_OK
            assert s.block.u32(540) == model
        r = s.request(0, 11, card=9)  # no such card: the device's code and text
        assert r != qivclient.RES_OK and qivclient.result_text(r) is None
        assert "device:" in s.describe(r)


@pytest.mark.parametrize("make", [
    lambda: qivclient.u16(523, 0),          # before the argument area
    lambda: qivclient.u16(9999, 0),         # past the end of the block
    lambda: qivclient.raw(9990, bytes(11)),
    lambda: qivclient.u8(600, 256),
    lambda: qivclient.u16(600, -1),
    lambda: qivclient.u32(600, 2 ** 32),
    lambda: qivclient.i32(600, 2 ** 31),
    lambda: qivclient.u16(600, True),
    lambda: qivclient.u32(600, 1.5),
    lambda: qivclient.text(600, "abcd", size=4),  # no room for the NUL
])
def test_bad_fields_are_refused_before_anything_is_sent(make):
    with pytest.raises(ValueError):
        make()


def test_fields_land_little_endian_and_block_reads_are_checked(server):
    with qivclient.Session() as s:
        s.block.put(qivclient.u32(600, 0x01020304), qivclient.i32(604, -2), qivclient.u16(608, 0xBEEF),
                    qivclient.text(610, "hé", size=6))
        assert s.block.bytes(600, 16) == bytes([4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE]) + "hé".encode() + b"\0\0\0"
        assert (s.block.u32(600), s.block.i32(604), s.block.text(610, 6)) == (0x01020304, -2, "hé")
        for bad in [lambda: s.block.u32(9997), lambda: s.block.u8(-1), lambda: s.block.bytes(9000, 1001)]:
            with pytest.raises((ValueError, Exception)):
                bad()
        block = s.block
    with pytest.raises(qivclient.QivError):  # the block of an ended session is gone
        block.u32(600)


@pytest.mark.parametrize("steps,expected", [
    ([(0, 12, {"card": 0})], qivclient.RES_NOT_OPEN),                         # close a card never opened
    ([(9, 0, {})], qivclient.RES_UNKNOWN_REQUEST),                            # unknown type
    ([(1, 200, {"card": 0, "port": 0})], qivclient.RES_UNKNOWN_REQUEST),      # subtype outside the table
    ([(0, 10, {"card": 1}), (0, 10, {"card": 1})], qivclient.RES_ALREADY_OPEN),
    ([(0, 10, {"card": 1}), (1, 17, {"card": 1, "port": 0})], qivclient.RES_STREAM_STATE),  # stop, not started
])
def test_results_the_server_writes_are_explained(server, steps, expected):
    with qivclient.Session() as s:
        for type_, subtype, where in steps:
            r = s.request(type_, subtype, **where)
        assert r == expected
        meaning = qivclient.result_text(r)
        assert meaning and meaning in s.describe(r) and "device" not in s.describe(r)


def check_records(records, card, port, kind):
    assert [(r.card, r.port, r.kind) for r in records] == [(card, port, kind)] * len(records)
    seqs = [r.seq for r in records]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), seqs
    assert not any(r.overflow for r in records[1:])


@pytest.mark.parametrize("batch_read", [None, False], ids=["auto", "one-per-request"])
def test_stream_records_arrive_in_order(server, batch_read):
    with qivclient.Session(batch_read=batch_read) as s, s.open_card(0), s.stream(0, 0, 1) as st:
        assert s.batch_read == (batch_read is None and hasattr(qivclient.library(), "qiv_read_records"))
        records = list(st.records(60))
    assert len(records) == 60
    check_records(records, 0, 0, 1)


def test_records_carry_the_servers_stamps_and_its_clock_turns_them_into_wall_time(server, monkeypatch):
    with qivclient.Session() as s, s.open_card(0):
        clock = s.server_clock()
        assert clock is not None
        before = qivclient.clock_ns()
        with s.stream(0, 0, 1) as st:
            records = list(st.records(50))
        after = qivclient.clock_ns()
        stamps = [r.stamp for r in records]
        assert all(before <= t <= after for t in stamps), (before, stamps[:3], after)
        assert stamps == sorted(stamps)
        # The pairing was made at the server's start, before these reads; the
        # wall time of a stamp is close to this machine's wall clock now.
        assert clock.stamp_at_start_ns < before
        assert abs(clock.wall_ns(stamps[-1]) - time.time_ns()) < 5 * 10**9
        assert clock.wall_ns(0) is None
    # Through the one-record read, or a library without stamps: stamps 0.
    with qivclient.Session(batch_read=False) as s, s.open_card(0), s.stream(0, 0, 1) as st:
        assert {r.stamp for r in st.records(5)} == {0}
    monkeypatch.setattr(_lib, "has_stamps", lambda: False)
    with qivclient.Session() as s, s.open_card(0), s.stream(0, 0, 1) as st:
        got = list(st.records(5))
        assert {r.stamp for r in got} == {0}
        assert s.server_clock() is None


def test_a_library_without_the_batch_read_reads_one_record_per_request(server, monkeypatch):
    monkeypatch.setattr(_lib, "has_batch_read", lambda: False)
    with qivclient.Session() as s:
        assert not s.batch_read
        with s.open_card(2), s.stream(2, 0, 1) as st:
            records = list(st.records(20))
    check_records(records, 2, 0, 1)


def test_a_larger_ring_is_given_within_its_bounds(server):
    with qivclient.Session() as s, s.open_card(0):
        assert s.set_ring_capacity(1, 0, 0, 4000)[:2] == (1, 4000)
        result, capacity, available = s.set_ring_capacity(1, 0, 0, 10 ** 6)
        assert (result, capacity) == (46, 4000) and 4000 <= available <= 65535
        with s.stream(0, 0, 1) as st:
            records = list(st.records(20))
    check_records(records, 0, 0, 1)


def test_filters_keep_records_out_and_a_budget_is_taken(server):
    # The simulated library's sequence number is a u32 at 16: its low two bits 1.
    with qivclient.Session() as s, s.open_card(0):
        assert s.set_filters(1, 0, 0, [(16, 1, 0x03, 1)]) == (1, None)
        assert s.set_latency_budget(1, 0, 0, 2000) == 1
        assert s.set_filters(1, 0, 0, [(16, 1, 0x03, 1), (16, 3, 0xFF, 1)]) == (qivclient.RES_FILTER, 1)
        with s.stream(0, 0, 1) as st:
            records = list(st.records(12))
            assert s.filtered_count(1, 0, 0) >= 3 * len(records) - 3
    seqs = [r.seq for r in records]
    assert all(q % 4 == 1 for q in seqs), seqs
    assert seqs == list(range(seqs[0], seqs[0] + 4 * len(seqs), 4))


def test_stream_kinds_match_the_servers_tables():
    out = subprocess.run([program("qiv_stream_kinds")], capture_output=True, text=True, check=True).stdout
    server_table = {int(f[0]): tuple(map(int, f[1:])) for f in (l.split() for l in out.splitlines())}
    python_table = {k: (v.set_event, v.start, v.stop, v.read, v.record_size, v.presence_at)
                    for k, v in qivclient.STREAM_KINDS.items()}
    assert server_table and python_table == server_table


def test_large_records_and_every_kind_of_a_card(server):
    # Every data stream card 0's model registers, each with its own record size.
    rc, cards = ctl_json("cards")
    assert rc == 0
    streams = [(x["port"], x["kind"]) for x in cards[0]["streams"] if x["kind"] != 17]
    assert streams
    with qivclient.Session() as s, s.open_card(0):
        for port, kind in streams:
            with s.stream(0, port, kind) as st:
                records = list(st.records(3))
            check_records(records, 0, port, kind)
            assert all(len(r.data) == qivclient.STREAM_KINDS[kind].record_size for r in records)


def test_events_time_out_and_are_signalled_by_stream_data(server):
    with qivclient.Event() as idle:
        assert idle.wait(50) is False
    with qivclient.Session() as s, s.open_card(1), s.stream(1, 0, 1) as st:
        assert st.event.wait(20000) is True


def test_a_session_left_by_an_exception_releases_its_card(server):
    with pytest.raises(KeyError):
        with qivclient.Session() as s, s.open_card(3):
            raise KeyError("the client gave up")

    def released():
        rc, lines = ctl_json("status")
        return rc == 0 and not any(l.get("open") and l["pid"] == os.getpid() for l in lines)
    wait_until(released, what="the card-open record to go")


def test_a_killed_client_process_releases_its_card(server):
    p = subprocess.Popen([PYTHON, "-c", "import qivclient, sys; s = qivclient.Session().login(); "
                          "s.open_card(3); s.stream(3, 0, 1).start(); print('held', flush=True); "
                          "sys.stdin.read()"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(HERE, "../../python")))
    assert p.stdout.readline().strip() == "held"
    pid = p.pid
    wait_until(lambda: any(l.get("open") and l["pid"] == pid for l in ctl_json("status")[1]),
               what="the client's card-open record")
    p.kill()
    p.wait()
    p.stdin.close()
    p.stdout.close()
    wait_until(lambda: not any(l.get("pid") == pid and not l.get("running") for l in ctl_json("status")[1]),
               what="the killed client's records to go")


def test_dump_example_prints_count_records(server):
    p = python(EXAMPLE, "0", "0", "1", "10")
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert len(lines) == 10
    seqs = []
    for line in lines:
        m = re.fullmatch(r"card 0 port 0 kind 1 seq (\d+)( OVERFLOW)?", line)
        assert m, line
        seqs.append(int(m.group(1)))
    assert seqs == list(range(seqs[0], seqs[0] + 10))
    bad = python(EXAMPLE, "0", "0")
    assert bad.returncode != 0 and "usage" in bad.stderr


def test_without_a_server_login_says_so():
    p = python("import qivclient\ntry:\n qivclient.Session().login()\nexcept qivclient.QivError as e:\n"
               " print(e.status, e)", env={"QIV_NAMESPACE": NAMESPACE + "none"})
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith("1 login failed: no server running"), p.stdout


def test_a_missing_library_is_named():
    p = python("import qivclient\ntry:\n qivclient.Session()\nexcept OSError as e:\n print('OSError', e)",
               env={"QIVCLIENT_LIBRARY": "/nonexistent/libqivclient.so.1"})
    assert p.stdout.startswith("OSError") and "/nonexistent/libqivclient.so.1" in p.stdout, p.stdout + p.stderr


# ---- qivctl --json --------------------------------------------------------------
def test_qivctl_cards_lists_streams_as_objects(server):
    rc, cards = ctl_json("cards")
    assert rc == 0 and [c["card"] for c in cards] == [0, 1, 2, 3]
    for c in cards:
        assert c["streams"][0] == {"port": 0, "kind": 17}
        assert all(set(x) == {"port", "kind"} and isinstance(x["kind"], int) for x in c["streams"])
        assert c["pass_through"] == (c["model"] == 255)
        assert len(c["info"]) == 4


@pytest.mark.parametrize("args,result,source", [
    (["0", "11", "u16:524=0"], 1, None),
    (["9", "0"], 25, "server"),
    (["0", "12", "u16:524=2"], 5, "server"),
    (["0", "11", "u16:524=9"], None, "device"),  # no such card: the device's code
])
def test_qivctl_call_json(server, args, result, source):
    rc, lines = ctl_json("call", *args)
    assert len(lines) == 1
    answer = lines[0]
    assert answer["error_source"] == source
    if result is not None:
        assert answer["result"] == result
    assert (rc == 0) == (answer["result"] == 1)
    if source == "server":
        assert answer["error_text"] == qivclient.result_text(answer["result"])
    assert all(k.isdigit() and 524 <= int(k) < 10000 and re.fullmatch("[0-9a-f]{2}", v)
               for k, v in answer["changed"].items())
    if args[:2] == ["0", "11"] and result == 1:
        assert answer["changed"]["540"] == "20"  # model 32


def test_qivctl_status_and_dump_lines_are_json(server):
    rc, lines = ctl_json("status")
    assert rc == 0 and lines[0]["running"] is True
    rc, lines = ctl_json("dump", "1", "0", "1", "--count", "5")
    assert rc == 0
    assert [l["seq"] for l in lines[:5]] == list(range(lines[0]["seq"], lines[0]["seq"] + 5))
    assert set(lines[-1]) == {"received", "lost", "gaps"}


# ---- the installed tree -------------------------------------------------------
@pytest.mark.skipif(not os.environ.get("QIV_BUILD_DIR"), reason="needs the build folder (run through ctest)")
def test_an_installed_tree_runs_from_its_own_folders(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ.get("CMAKE_COMMAND", "cmake"), "--install", os.environ["QIV_BUILD_DIR"],
                    "--prefix", str(prefix)], check=True, capture_output=True, timeout=120)
    pc = next(prefix.glob("lib*/**/pkgconfig/qivclient.pc"))
    assert f"prefix={prefix}\n" in pc.read_text()
    unit = (prefix / "lib/systemd/user/qivserverd.service").read_text()
    assert f"ExecStart={prefix}/bin/qivserverd\n" in unit
    env = dict(os.environ, QIV_NAMESPACE=NAMESPACE + "inst")
    env.pop("QIVCLIENT_LIBRARY")
    server = Server(env=env, path=str(prefix / "bin/qivserverd"))
    try:
        assert re.search(r"device library \S*/lib[^ ]*/qivserver/libdorudi\.so$", server.ready_line), server.ready_line
        assert str(prefix) in server.ready_line
        cards = subprocess.run([str(prefix / "bin/qivctl"), "cards"], env=env, capture_output=True, text=True,
                               timeout=60)
        assert cards.returncode == 0 and cards.stdout.startswith("card 0: model 32"), cards.stdout + cards.stderr
        lib = next(prefix.glob("lib*/libqivclient.so.1"))
        dump = python(str(prefix / "share/doc/qivserver/examples/dump.py"), "0", "0", "1", "3",
                      env=dict(QIV_NAMESPACE=env["QIV_NAMESPACE"], QIVCLIENT_LIBRARY=str(lib),
                               PYTHONPATH=str(next(prefix.glob("lib/python3/dist-packages")))))
        assert dump.returncode == 0 and len(dump.stdout.splitlines()) == 3, dump.stdout + dump.stderr
    finally:
        server.stop()


RESUMING_CLIENT = r"""
import sys
import qivclient
states = []
with qivclient.Session(resume=True, resume_timeout_ms=60000, on_resume=lambda r: states.append(r["state"])) as s:
    with s.open_card(0), s.stream(0, 0, 1) as st:
        for _ in st.records(5):
            pass
        print("streaming", flush=True)
        sys.stdin.readline()  # the test kills the server and starts another
        first = st.read()
        while not first.resumed:  # waits through the resume: the library's wait, as records() does
            s.wait_records([(1, 0, 0)], st.event, 10000)
            first = st.read()
        print("gap", first.lost, flush=True)
        for _ in st.records(5):
            pass
        r = s.resume_report()
        print("resumes", r["resumes"], "states", states, flush=True)
"""


def test_a_resuming_session_carries_on_after_the_server_is_killed():
    """Session(resume=True): the first read after the restart says so; the stream goes on."""
    env = dict(os.environ, QIV_NAMESPACE=NAMESPACE + "r", PYTHONPATH=os.path.join(HERE, "../../python"))
    first = Server(env=env)
    client = subprocess.Popen([PYTHON, "-c", RESUMING_CLIENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, env=env)
    second = None
    try:
        assert client.stdout.readline().strip() == "streaming"
        first.proc.kill()
        first.proc.wait()
        first.proc.stdout.close()
        second = Server(env=env)
        client.stdin.write("go\n")
        client.stdin.flush()
        out, _ = client.communicate(timeout=120)
        assert client.returncode == 0, out
        lines = out.splitlines()
        assert lines[0] == "gap None", out  # the stream was started: what it lost is not known
        assert lines[1] == f"resumes 1 states [{qivclient.RESUME_LOST}, {qivclient.RESUME_RESTORING}, " \
                           f"{qivclient.RESUME_SERVING}]", out
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
        if second is not None:
            second.stop()
