"""The page in a real browser (Debian's Chromium over the DevTools protocol):
a client's card appears and goes in time, the live view shows a stream's
records in order, a plot draws points, and a foreign page's WebSocket gets
nothing."""
import http.server
import os
import shutil
import threading
import time

from conftest import OUT, Dump, free_tcp_port

from cdp import Browser

PIDS_ON_CARD0 = ("Array.from(document.querySelectorAll('#clients tbody tr'))"
                 ".filter(r => r.dataset.cards.split(',').includes('0')).map(r => Number(r.dataset.pid))")


def test_page_follows_a_client_and_views_its_stream(web):
    b = Browser()
    try:
        b.navigate(web.url)
        assert b.wait_for("document.getElementById('link').classList.contains('up')", 10)[0], "no WebSocket"

        dump = Dump(0, 0, 1)
        try:
            # The client's pid holding card 0 shows within 2 s of the open.
            found, _ = b.wait_for(f"({PIDS_ON_CARD0}).includes({dump.pid})", 5)
            shown_after = time.monotonic() - dump.started
            assert found and shown_after < 2.0, f"pid {dump.pid} on card 0 after {shown_after:.2f} s"

            # The live view of its stream: records with increasing sequence numbers.
            assert b.wait_for("document.querySelector(\"button.view[data-id='0/0/1']\") !== null", 5)[0]
            b.evaluate("document.querySelector(\"button.view[data-id='0/0/1']\").click()")
            rows, _ = b.wait_for("document.querySelectorAll('#live tbody tr').length >= 20 && "
                                 "Array.from(document.querySelectorAll('#live tbody tr')).map(r => Number(r.dataset.seq))",
                                 10)
            assert rows, "the live view shows no records"
            newest_first = rows
            assert all(a > b for a, b in zip(newest_first, newest_first[1:])), newest_first
            # More come, and they are newer.
            later, _ = b.wait_for(f"(() => {{ const s = Number(document.querySelector('#live tbody tr').dataset.seq);"
                                  f" return s > {newest_first[0]} ? s : 0; }})()", 5)
            assert later, "the live view stopped"

            # The records-per-second plot has points (a sample a second).
            points, _ = b.wait_for("Number(document.getElementById('plot-rate').dataset.points) >= 2 && "
                                   "Number(document.getElementById('plot-rate').dataset.points)", 10)
            assert points, "the plot has no points"
            assert b.evaluate("document.querySelectorAll('#plot-rate polyline').length") >= 1

            time.sleep(2)  # a few more seconds on the plots for the pictures
            b.screenshot(os.path.join(OUT, "web-page.png"))
            b.viewport(390, 844, scale=2, mobile=True)
            time.sleep(0.5)
            b.screenshot(os.path.join(OUT, "web-phone.png"), full_page=False)
            b.viewport(1280, 900)
            for name in ("web-page.png", "web-phone.png"):
                if os.environ.get("QIV_WEB_SCREENSHOTS"):  # the pictures of docs/img, on request
                    shutil.copy(os.path.join(OUT, name), os.path.join(os.environ["QIV_WEB_SCREENSHOTS"], name))
        finally:
            ended = dump.end()
        # ... and drops it within 2 s of its end.
        gone, _ = b.wait_for(f"!({PIDS_ON_CARD0}).includes({dump.pid}) && true", 5)
        dropped_after = time.monotonic() - ended
        assert gone and dropped_after < 2.0, f"pid {dump.pid} still on card 0 {dropped_after:.2f} s after its end"
        # With the stream gone the view ends, and qivweb lets go of the card.
        assert b.wait_for(f"({PIDS_ON_CARD0}).length === 0", 5)[0], "qivweb still holds card 0"
    finally:
        b.close()


def test_page_texts_follow_the_language_files(web):
    b = Browser()
    try:
        b.navigate(web.url)
        assert b.wait_for("document.getElementById('version').textContent.startsWith('qivweb')", 10)[0]
        texts = {}
        for lang in ("en", "fr", "de"):
            b.evaluate(f"(() => {{ const s = document.getElementById('language'); s.value = '{lang}';"
                       f" s.dispatchEvent(new Event('change')); }})()")
            texts[lang] = b.evaluate("[document.querySelector('[data-m=\"10\"]').textContent,"
                                     " document.querySelector('[data-m=\"12\"]').textContent,"
                                     " document.querySelector('[data-t=\"streams\"]').textContent]")
        # Message 10 and 12 as the tray panel's language files have them.
        assert texts["en"][:2] == ["Cards opened by applications:", "Client applications"]
        assert texts["fr"][:2] == ["Cartes ouvertes par les applications :", "Applications clientes"]
        assert texts["de"][:2] == ["Von Anwendungen geöffnete Karten:", "Client-Anwendungen"]
        assert [texts[l][2] for l in ("en", "fr", "de")] == ["Streams", "Flux", "Datenströme"]
    finally:
        b.close()


class ForeignPage(http.server.BaseHTTPRequestHandler):
    """Another site's page that tries qivweb's WebSocket from the browser."""
    target = ""

    def do_GET(self):
        body = (f"<!DOCTYPE html><title>waiting</title><script>"
                f"const ws = new WebSocket('ws://{self.target}/ws');"
                f"ws.onmessage = () => {{ document.title = 'got data'; }};"
                f"ws.onerror = () => {{ if (document.title === 'waiting') document.title = 'refused'; }};"
                f"</script>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_a_foreign_page_gets_nothing_from_the_websocket(web):
    ForeignPage.target = web.host
    port = free_tcp_port()
    httpd = http.server.HTTPServer(("127.0.0.1", port), ForeignPage)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    b = Browser()
    try:
        b.navigate(f"http://127.0.0.1:{port}/")
        title, _ = b.wait_for("document.title !== 'waiting' && document.title", 10)
        assert title == "refused", title
    finally:
        b.close()
        httpd.shutdown()
        httpd.server_close()
