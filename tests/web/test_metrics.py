"""/metrics: Prometheus's own promtool accepts it, and its lost counter is the
lost count qivctl --json status gives for the same subscription."""
import json
import re
import subprocess

from conftest import Dump, program, qivctl_status, wait_until


def promtool_check(text):
    return subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)


def test_metrics_pass_promtool_and_count_what_qivctl_counts(web):
    lossy = subprocess.Popen([program("qivweb_lossy_client"), "0", "1", "1", "1500"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    dump = None
    try:
        assert lossy.stdout.readline().strip() == "started"
        stopped = lossy.stdout.readline().split()
        assert stopped[0] == "stopped" and int(stopped[1]) > 0, stopped  # its ring dropped records, and stands still
        dump = Dump(0, 0, 1)  # and a client that keeps up, on another stream of the card

        def qivctl_lost():
            for line in qivctl_status():
                o = json.loads(line)
                if o.get("subscription") and o["pid"] == lossy.pid and (o["card"], o["port"], o["kind"]) == (0, 1, 1):
                    return o["lost"]
            return None
        # The status block is rewritten within 100 ms of a change: once it
        # shows the stopped ring's count, the count stands still.
        wait_until(lambda: qivctl_lost() == int(stopped[1]), 5, "the stopped ring's lost count in qivctl status")
        expected = qivctl_lost()

        status, headers, body = web.get("/metrics")
        assert status == 200
        assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = body.decode()
        check = promtool_check(text)
        assert check.returncode == 0, check.stdout + check.stderr

        pattern = (rf'^qiv_subscription_lost_records_total\{{pid="{lossy.pid}",program="[^"]*",card="0",port="1",'
                   rf'kind="1"\}} (\d+)$')
        found = re.findall(pattern, text, re.M)
        assert found == [str(expected)], (found, expected)
        assert f'qiv_subscription_started{{pid="{dump.pid}",program="qivctl",card="0",port="0",kind="1"}} 1' in text
        # The streams' own record counts (status block version 3): the dumped stream runs.
        delivered = re.findall(r'^qiv_stream_records_delivered_total\{card="0",port="0",kind="1"\} (\d+)$', text, re.M)
        assert len(delivered) == 1 and int(delivered[0]) > 0, delivered
        assert re.search(rf'^qiv_subscription_filtered_records_total\{{pid="{dump.pid}",program="qivctl",card="0",'
                         rf'port="0",kind="1"\}} 0$', text, re.M)
        assert re.search(r"^qiv_card_open\{card=\"0\"\} 1$", text, re.M)
        assert re.search(r"^qiv_card_clients\{card=\"0\"\} 2$", text, re.M)
        assert re.search(r"^qiv_sessions 2$", text, re.M)
        assert re.search(r"^qiv_card_open_records 2$", text, re.M)
        assert re.search(r"^qiv_cards_in_use 1$", text, re.M)
    finally:
        if dump:
            dump.end()
        lossy.stdin.close()
        lossy.wait(timeout=20)
        lossy.stdout.close()


def test_metrics_without_a_server_pass_promtool(tmp_path):
    # A qivweb whose namespace has no server: it says so, and still serves.
    import os
    from conftest import Web
    env_ns = os.environ["QIV_NAMESPACE"]
    os.environ["QIV_NAMESPACE"] = env_ns + "none"
    try:
        w = Web()
    finally:
        os.environ["QIV_NAMESPACE"] = env_ns
    try:
        status, _, body = w.get("/metrics")
        assert status == 200
        assert "qiv_server_up 0" in body.decode()
        check = promtool_check(body.decode())
        assert check.returncode == 0, check.stdout + check.stderr
    finally:
        w.stop()
