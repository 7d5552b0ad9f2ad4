"""qivctl record, qivctl dump --pcapng and qivextcap, judged by tshark,
capinfos and scapy (conftest.py)."""
import collections
import os
import pathlib
import signal
import subprocess
import time

import pytest
from scapy.utils import RawPcapNgReader

from conftest import (LUA, blocks, capinfos, ns_of_epoch, program, sim_record_ok, statistics, tshark_fields,
                      unprivileged, wait_until)

FIELDS = ["frame.interface_id", "frame.time_epoch", "frame.drop_count", "qiv.record_size", "qiv.card", "qiv.port",
          "qiv.kind", "qiv.overflow", "qiv.sim.card", "qiv.sim.port", "qiv.sim.seq", "qiv.sim.time"]
Packet = collections.namedtuple("Packet", "iface ns drop size card port kind overflow sim_card sim_port seq due_us")


def packets(path, **kw):
    out = []
    for f in tshark_fields(path, FIELDS, **kw):
        f += [""] * (len(FIELDS) - len(f))
        out.append(Packet(int(f[0]), ns_of_epoch(f[1]), int(f[2] or 0), int(f[3]), int(f[4] or -1), int(f[5] or -1),
                          int(f[6]), f[7] == "1", int(f[8]), int(f[9]), int(f[10]), int(f[11])))
    return out


def by_interface(pkts):
    out = collections.defaultdict(list)
    for p in pkts:
        out[p.iface].append(p)
    return out


def rest_of(proc):
    """What a process that was read line by line prints until it ends (communicate() would
    miss the lines already buffered by those reads)."""
    rest = proc.stdout.read()
    proc.wait(timeout=60)
    return rest


def json_lines(text):
    import json
    return [json.loads(l) for l in text.splitlines() if l.startswith("{")]


def test_a_recording_of_two_streams_holds_exactly_their_records(servers, tmp_path):
    server = servers("card 0 32\ncard 1 16\nrate 1 5000\ncard-event 0\n")
    path = str(tmp_path / "two.pcapng")
    r = server.ctl("--json", "record", path, "0", "0", "1", "1", "0", "1", "--count", "10000")
    assert r.returncode == 0, r.stdout + r.stderr
    summary = json_lines(r.stdout)
    assert summary[-1]["received"] == 10000 and summary[-1]["lost"] == 0 and summary[-1]["files"] == 1

    # The interfaces: names, descriptions with the cards' models, link type, nanoseconds.
    rc, info = capinfos(path)
    assert rc == 0, info
    assert "Number of packets:   10000" in info or "Number of packets:   10 k" in info
    assert "Number of interfaces in file: 2" in info
    for name, description in [("qiv-0-0-1", "card 0, model 32, port 0, kind 1, 54-byte records"),
                              ("qiv-1-0-1", "card 1, model 16, port 0, kind 1, 54-byte records")]:
        assert f"Name = {name}" in info and f"Description = {description}" in info, info
    assert info.count("Encapsulation = USER 0") == 2 and info.count("Time precision = nanoseconds (9)") == 2

    # Every record of each stream, in order, stamps never going back, no drops;
    # the dissector's fields agree with the interface and the record.
    pkts = packets(path)
    assert len(pkts) == 10000
    streams = by_interface(pkts)
    assert sorted(streams) == [0, 1]
    for iface, card in [(0, 0), (1, 1)]:
        ps = streams[iface]
        assert [p.seq for p in ps] == list(range(1, len(ps) + 1))
        assert all(b.ns >= a.ns for a, b in zip(ps, ps[1:]))
        assert all((p.card, p.port, p.kind, p.size, p.sim_card, p.sim_port) == (card, 0, 1, 54, card, 0) for p in ps)
        assert not any(p.overflow or p.drop for p in ps)
    # The statistics at the end: each interface's packets, no losses, around the stamps.
    stats = statistics(path)
    assert [(s["iface"], s["recv"], s["drop"]) for s in stats] == [(0, len(streams[0]), 0), (1, len(streams[1]), 0)]
    for s in stats:
        ps = streams[s["iface"]]
        assert s["start"] <= ps[0].ns and s["end"] >= ps[-1].ns

    # scapy reads the same packets with the same stamps, and the bytes are the records as made.
    reader = RawPcapNgReader(path)
    read = list(reader)
    reader.close()
    assert reader.interfaces == [(147, 54, 1_000_000_000)] * 2
    assert len(read) == len(pkts)
    for (data, meta), p in zip(read, pkts):
        assert (meta.tshigh << 32 | meta.tslow) == p.ns and meta.linktype == 147 and meta.wirelen == 54
        assert sim_record_ok(data, p.sim_card, 0, 1, p.seq)


@pytest.mark.parametrize("json", [False, True])
def test_dump_pcapng_to_stdout_feeds_tshark_and_nothing_else(servers, tmp_path, json):
    server = servers("card 0 32\nrate 1 2000\ncard-event 0\n")
    args = [program("qivctl")] + (["--json"] if json else []) + ["dump", "0", "0", "1", "--count", "300",
                                                                  "--pcapng", "-"]
    dump = subprocess.run(args, env=server.env(), capture_output=True, timeout=60)
    assert dump.returncode == 0, dump.stderr
    # Standard output is the file alone: whole blocks to its last byte.
    bl, rest = blocks(dump.stdout)
    assert rest == 0 and bl[0][0] == 0x0A0D0D0A and sum(1 for t, _ in bl if t == 6) == 300
    # And tshark reads it from a pipe.
    cat = subprocess.Popen(args, env=server.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ts = subprocess.run(["tshark", "-X", f"lua_script:{LUA}", "-r", "-", "-T", "fields", "-e", "qiv.sim.seq"],
                        stdin=cat.stdout, capture_output=True, text=True, timeout=60)
    cat.stdout.close()
    assert cat.wait(timeout=60) == 0
    assert ts.returncode == 0, ts.stderr
    seqs = [int(s) for s in ts.stdout.split()]
    assert len(seqs) == 300 and seqs == list(range(seqs[0], seqs[0] + 300))


# Kind 1, and kind 7 (4136-byte records, on demand: its subscription, and so
# its ring, comes with its start).
@pytest.mark.parametrize("kind", [1, 7])
def test_a_recorder_that_reads_too_slowly_tells_each_loss_where_it_was(servers, tmp_path, kind):
    server = servers("card 0 32\nrate all 1000\ncard-event 0\n")
    path = str(tmp_path / "slow.pcapng")
    rec = subprocess.Popen([program("qivctl"), "--json", "record", path, "0", "0", str(kind), "--ring", "600"],
                           env=server.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        sub = lambda: [s for s in server.subscriptions(rec.pid) if s["kind"] == kind and s["port"] == 0]
        wait_until(lambda: sub() and sub()[0]["capacity"] == 600 and os.path.exists(path),
                   what="the recorder's subscription")
        # Stopped, it reads nothing: its 600-record ring fills and the server drops.
        rec.send_signal(signal.SIGSTOP)
        wait_until(lambda: sub()[0]["lost"] >= 500, what="records lost while the recorder is stopped")
        rec.send_signal(signal.SIGCONT)
        # Caught up: no record is lost any more, and the lost count stands.
        wait_until(lambda: sub()[0]["fill"] < 300, what="the recorder catching up")
        told = sub()[0]["lost"]
        rec.send_signal(signal.SIGINT)
        out, err = rec.communicate(timeout=60)
    finally:
        if rec.poll() is None:
            rec.kill()
            rec.wait()
    assert rec.returncode == 0, err
    assert json_lines(out)[-1]["lost"] == told

    pkts = packets(path)
    assert sum(p.drop for p in pkts) == told
    # Each drop count sits on the first record after the records it counts:
    # the sequence numbers jump over exactly that many, and only there.
    for a, b in zip(pkts, pkts[1:]):
        assert b.seq - a.seq - 1 == b.drop, (a, b)
    assert pkts[0].seq == 1
    # The server marked the oldest record of the full ring.
    assert any(p.overflow for p in pkts)
    # A packet's time is the server's stamp of its record (when the stream
    # thread took it from the device), not when the stopped recorder read it:
    # against the time each record was due (the simulated library's field, in
    # us of the same monotonic clock) every packet keeps the same offset, to
    # well within the time the recorder was stopped (over a second: its ring
    # of 600 filled and 500 more were lost at 1000 a second).
    offsets = [p.ns - p.due_us * 1000 for p in pkts]
    assert max(offsets) - min(offsets) < 200_000_000, (min(offsets), max(offsets))
    stats = statistics(path)
    assert [(s["recv"], s["drop"]) for s in stats] == [(len(pkts), told)]


def interfaces_and_records(path):
    """A file's interfaces (name, description) and each one's records, in order: which packet is
    of which interface as tshark tells, the bytes as scapy reads them."""
    of = [(f[0], f[1]) for f in tshark_fields(path, ["frame.interface_name", "frame.interface_description"])]
    reader = RawPcapNgReader(path)
    data = [bytes(d) for d, _ in reader]
    reader.close()
    assert len(data) == len(of)
    records = collections.defaultdict(list)
    for iface, d in zip(of, data):
        records[iface].append(d)
    return records


def test_a_recording_replayed_and_recorded_again_gives_the_same_records(servers, tmp_path):
    first = str(tmp_path / "first.pcapng")
    live = servers("card 0 32\ncard 1 16\nrate 1 2000\ncard-event 0\n")
    r = live.ctl("--json", "record", first, "0", "0", "1", "1", "0", "1", "--count", "2000")
    assert r.returncode == 0, r.stdout + r.stderr
    assert json_lines(r.stdout)[-1]["lost"] == 0
    live.stop()

    # The recording's cards, played at its pace by the simulated library, and
    # recorded again by a client like any other.
    again = str(tmp_path / "again.pcapng")
    replaying = servers(f"replay {first}\ncard-event 0\n")
    r = replaying.ctl("--json", "record", again, "0", "0", "1", "1", "0", "1", "--count", "1600")
    assert r.returncode == 0, r.stdout + r.stderr
    assert json_lines(r.stdout)[-1]["lost"] == 0

    # The same interfaces (cards, models, ports, kinds), and each stream's
    # records the same bytes in the same order, from its first record on.
    recorded, replayed = interfaces_and_records(first), interfaces_and_records(again)
    assert sorted(replayed) == sorted(recorded)
    assert sum(len(v) for v in replayed.values()) == 1600
    for iface, records in replayed.items():
        assert records, iface
        assert records == recorded[iface][:len(records)], iface


@pytest.mark.parametrize("how", [["--rotate-mb", "0.5", "--count", "12000"],
                                 ["--rotate-seconds", "0.3", "--seconds", "1.2"]])
def test_rotation_loses_and_repeats_nothing(servers, tmp_path, how):
    server = servers("card 0 32\nrate 1 10000\nqueue 65536\ncard-event 0\n")
    path = str(tmp_path / "rot.pcapng")
    r = server.ctl("--json", "record", path, "0", "0", "1", *how)
    assert r.returncode == 0, r.stdout + r.stderr
    files = sorted(tmp_path.glob("rot-*.pcapng"))
    summary = json_lines(r.stdout)[-1]
    assert summary["files"] == len(files) and summary["lost"] == 0
    if how[0] == "--rotate-mb":
        # 12 000 packets of 88 bytes and the files' own blocks: three files.
        assert [f.name for f in files] == ["rot-00001.pcapng", "rot-00002.pcapng", "rot-00003.pcapng"]
        assert all(f.stat().st_size <= 500_000 for f in files)
    else:
        assert len(files) >= 3
    seqs = []
    for f in files:
        rc, info = capinfos(str(f))
        assert rc == 0, info
        pkts = packets(str(f))
        # Each file ends with its statistics: its own packets, no losses.
        assert [(s["recv"], s["drop"]) for s in statistics(str(f))] == [(len(pkts), 0)]
        seqs += [p.seq for p in pkts]
    assert seqs == list(range(1, summary["received"] + 1))


def test_a_live_capture_in_tshark_is_a_client_like_any_other(servers, open_tmp):
    """tshark -i on a qivextcap interface takes 500 records while two other
    clients read the same stream: all three get the same records, nobody
    loses any, and the capture leaves nothing behind when tshark stops it."""
    prefix = unprivileged()
    tmp_path = pathlib.Path(open_tmp)
    extcap = tmp_path / "extcap"
    extcap.mkdir()
    os.chmod(extcap, 0o755)
    os.symlink(program("qivextcap"), extcap / "qivextcap")
    server = servers("card 0 32\nrate 1 1000\ncard-event 0\n", prefix=prefix, folder=open_tmp)
    env = server.env(WIRESHARK_EXTCAP_DIR=str(extcap), HOME=str(tmp_path))
    env.pop("XDG_RUNTIME_DIR", None)

    listing = subprocess.run(list(prefix) + [program("qivextcap"), "--extcap-interfaces"], env=env,
                             capture_output=True, text=True, timeout=60)
    assert "interface {value=qiv-0-0-1}" in listing.stdout, listing.stdout + listing.stderr
    dlts = subprocess.run(list(prefix) + [program("qivextcap"), "--extcap-interface", "qiv-0-0-1", "--extcap-dlts"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert dlts.stdout.startswith("dlt {number=147}"), dlts.stdout
    assert "qiv-0-0-1" in subprocess.run(list(prefix) + ["tshark", "-D"], env=env, capture_output=True, text=True,
                                         timeout=60).stdout

    readers = [subprocess.Popen(list(prefix) + [program("qivctl"), "--json", "dump", "0", "0", "1"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for _ in range(2)]
    try:
        first = [r.stdout.readline() for r in readers]  # both read before the capture starts
        assert all('"seq"' in l for l in first), first
        before = sorted(r.pid for r in readers)
        wait_until(lambda: server.sessions() == before, what="the readers' sessions")
        out = str(tmp_path / "live.pcapng")
        cap = subprocess.run(list(prefix) + ["tshark", "-X", f"lua_script:{LUA}", "-i", "qiv-0-0-1", "-c", "500",
                                             "-w", out], env=env, capture_output=True, text=True, timeout=120)
        assert cap.returncode == 0, cap.stderr
        assert "Error" not in cap.stderr, cap.stderr
        # A capture stopped by tshark itself (SIGTERM to qivextcap) ends cleanly too.
        out2 = str(tmp_path / "stopped.pcapng")
        live = subprocess.Popen(list(prefix) + ["tshark", "-i", "qiv-0-0-1", "-w", out2], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_until(lambda: len(server.sessions()) == len(before) + 1, what="the second capture's session")
        wait_until(lambda: os.path.exists(out2) and os.path.getsize(out2) > 4096, what="the second capture's records")
        live.send_signal(signal.SIGINT)
        _, err2 = live.communicate(timeout=60)
        assert live.returncode == 0, err2
        # Neither capture leaves a session behind.
        wait_until(lambda: server.sessions() == before, what="the captures' sessions to end")
        lost = [s["lost"] for s in server.status() if s.get("subscription") and s["kind"] == 1 and s["port"] == 0]
        assert lost == [0, 0]
    finally:
        for r in readers:
            r.send_signal(signal.SIGINT)
        dumped = [rest_of(r) for r in readers]
    captured = packets(out)
    assert len(captured) == 500
    seqs = [p.seq for p in captured]
    assert seqs == list(range(seqs[0], seqs[0] + 500))
    for text, line in zip(dumped, first):
        lines = json_lines(line + text)
        got = [l["seq"] for l in lines if "seq" in l]
        assert got == list(range(got[0], got[0] + len(got))) and not any(l.get("overflow") for l in lines)
        assert set(seqs) <= set(got)
        assert lines[-1]["lost"] == 0 and lines[-1]["gaps"] == 0
    assert len(packets(out2)) > 0


def test_bad_input_fails_clearly_and_leaves_the_server_and_others_untouched(servers, tmp_path):
    server = servers("card 0 32\nrate 1 1000\ncard-event 0\n")
    other = subprocess.Popen([program("qivctl"), "--json", "dump", "0", "0", "1"], env=server.env(),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    f = str(tmp_path / "x.pcapng")
    # Exit status 1: the recording failed; 2: its arguments, refused before any server is asked.
    cases = [
        (["record", str(tmp_path / "no" / "folder" / "x.pcapng"), "0", "0", "1"], "no such folder", 1),
        (["record", f, "0", "9", "1"], "the card has no such stream", 1),
        (["record", f, "9", "0", "1"], "cannot open card 9", 1),
        (["record", f, "0", "0", "17"], "kind 17 has no records", 1),
        (["record", f, "0", "0", "1", "0", "0", "1"], "named twice", 2),
        (["record", "-", "0", "0", "1", "--rotate-mb", "1"], "does not rotate", 2),
        (["record", f, "0", "0", "1", "--rotate-mb", "0"], "bad --rotate-mb", 2),
        (["record", f, "0", "0"], "usage: qivctl record", 2),
        (["dump", "0", "0", "1", "--resume", "--pcapng", f], "--resume does not go with --pcapng", 2),
    ]
    try:
        first = other.stdout.readline()
        for args, message, code in cases:
            r = server.ctl(*args)
            assert r.returncode == code, (args, r.stdout, r.stderr)
            assert message in r.stderr, (args, r.stderr)
            assert not os.path.exists(f), args
        # Nothing of the failed recorders stays: only the other client's session.
        wait_until(lambda: server.sessions() == [other.pid], what="only the other client's session")
    finally:
        other.send_signal(signal.SIGINT)
        text = rest_of(other)
    lines = json_lines(first + text)
    seqs = [l["seq"] for l in lines if "seq" in l]
    assert seqs == list(range(1, len(seqs) + 1)) and lines[-1]["lost"] == 0


def whole_packets(path):
    with open(path, "rb") as f:
        bl, rest = blocks(f.read())
    return sum(1 for t, _ in bl if t == 6), rest


def test_a_killed_recorder_a_gone_server_and_a_full_disk_leave_readable_files(servers, tmp_path):
    # SIGKILL: every block written before it stands; a reader reads them all.
    server = servers("card 0 32\nrate 1 5000\ncard-event 0\n")
    path = str(tmp_path / "killed.pcapng")
    rec = subprocess.Popen([program("qivctl"), "record", path, "0", "0", "1"], env=server.env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 100_000, what="records in the file")
    rec.kill()
    rec.wait()
    n, rest = whole_packets(path)
    pkts = packets(path, cut_short=rest != 0)
    assert len(pkts) == n and [p.seq for p in pkts] == list(range(1, n + 1))

    # The server goes under the recorder: a clear failure, and the file ends with its statistics.
    path = str(tmp_path / "gone.pcapng")
    rec = subprocess.Popen([program("qivctl"), "record", path, "0", "0", "1"], env=server.env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 50_000, what="records in the file")
    server.kill()
    err = rec.communicate(timeout=60)[1]
    assert rec.returncode == 1 and "server gone" in err, err
    n, rest = whole_packets(path)
    assert rest == 0
    pkts = packets(path)
    assert len(pkts) == n and [p.seq for p in pkts] == list(range(pkts[0].seq, pkts[0].seq + n))
    assert [s["recv"] for s in statistics(path)] == [n]

    # A full disk: a clear failure, exit 1, and a file of whole blocks that a reader reads to its end.
    if os.geteuid() != 0:
        pytest.skip("a small file system of its own needs root (unshare, mount)")
    server = servers("card 0 32\nrate 1 5000\ncard-event 0\n")
    disk = tmp_path / "disk"
    disk.mkdir()
    kept = str(tmp_path / "full.pcapng")
    script = (f"mount -t tmpfs -o size=256k qivtest {disk} && "
              f"{{ {program('qivctl')} record {disk}/full.pcapng 0 0 1 2>{tmp_path}/err; echo $? >{tmp_path}/rc; "
              f"cp {disk}/full.pcapng {kept}; }}")
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script], env=server.env(),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    err = (tmp_path / "err").read_text()
    assert (tmp_path / "rc").read_text().strip() == "1", err
    assert "cannot write" in err and "No space left on device" in err, err
    n, rest = whole_packets(kept)
    assert rest == 0 and n > 1000
    pkts = packets(kept)
    assert len(pkts) == n and [p.seq for p in pkts] == list(range(1, n + 1))
    rc, info = capinfos(kept)
    assert rc == 0, info
