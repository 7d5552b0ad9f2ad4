// qivweb's page: one WebSocket (/ws) brings every update; the page only
// draws what comes and sends one kind of command, "view CARD PORT KIND" or
// "view off". Texts: the panel's words by message number from the language
// files (the hello message), the page's own from texts.js. Nothing here
// writes markup from received text: every text goes in as a text node.
"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  let panelTexts = {};      // language -> {number: text}
  let language = "en";
  let lastState = null;
  let viewing = null;       // the stream id this page views
  let rows = [];            // newest first
  const SECONDS = 600;
  let history = { t: 0, series: new Map() };  // id -> {id, group, label, v[SECONDS]}
  let socket = null;

  function chooseLanguage() {
    const stored = window.localStorage ? localStorage.getItem("qivweb.language") : null;
    const wanted = stored ? [stored] : (navigator.languages || [navigator.language || "en"]);
    for (const l of wanted) {
      const code = String(l).slice(0, 2).toLowerCase();
      if (PAGE_TEXTS[code]) return code;
    }
    return "en";
  }
  function t(key, ...args) {
    const table = PAGE_TEXTS[language] || PAGE_TEXTS.en;
    let s = table[key] !== undefined ? table[key] : PAGE_TEXTS.en[key] || key;
    args.forEach((a, i) => { s = s.replace("{" + i + "}", String(a)); });
    return s;
  }
  function m(n, fallback) {
    const mine = panelTexts[language] || {};
    if (mine[n]) return mine[n];
    const en = panelTexts.en || {};
    return en[n] || fallback;
  }
  function applyTexts() {
    document.documentElement.lang = language;
    $("language").value = language;
    for (const e of document.querySelectorAll("[data-t]")) e.textContent = t(e.dataset.t);
    for (const e of document.querySelectorAll("[data-m]")) {
      if (!e.dataset.fallback) e.dataset.fallback = e.textContent;
      e.textContent = m(e.dataset.m, e.dataset.fallback);
    }
    $("caption").textContent = m(21, "QIVServer");
    document.title = m(21, "QIVServer");
    setLink(socket && socket.readyState === 1);
    if (lastState) drawState(lastState);
    drawRows();
    drawPlots();
  }
  function setLink(up) {
    const l = $("link");
    l.className = "link " + (up ? "up" : "down");
    l.textContent = up ? t("connected") : t(socket ? "disconnected" : "connecting");
  }
  function cell(tr, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
    return td;
  }
  function replaceBody(table, trs) {
    const body = table.tBodies[0];
    while (body.firstChild) body.removeChild(body.firstChild);
    for (const tr of trs) body.appendChild(tr);
  }

  function drawState(s) {
    lastState = s;
    $("state").textContent = s.running ? t("running", s.serverPid) : t("noServer");
    $("state").className = s.running ? "ok" : "bad";
    $("cardRecords").textContent = s.running ? s.cardRecords : 0;
    $("cardsInUse").textContent = s.running ? s.cardsInUse : 0;
    $("sessions").textContent = s.running ? s.sessions : 0;
    $("resumed").textContent = s.running ? s.resumed : 0;
    const clients = (s.clients || []).map((c) => {
      const tr = document.createElement("tr");
      tr.dataset.pid = c.pid;
      tr.dataset.cards = c.cards.join(",");
      cell(tr, String(c.pid));
      cell(tr, (c.program || "?") + (c.pid === s.ownPid ? " " + t("self") : ""));
      cell(tr, c.cards.join(", "));
      // Started subscriptions one by one; the stopped ones (a card's streams
      // are all subscribed at its open) as a count, unless they lost records.
      const listed = c.subs.filter((x) => x.started || x.lost > 0);
      const stopped = c.subs.length - listed.length;
      const subs = listed.map((x) => x.card + "/" + x.port + "/" + x.kind + ": " + x.fill + " / " + x.capacity +
                                     ", " + x.lost + (x.started ? "" : " (" + t("notStarted") + ")"));
      if (stopped > 0) subs.push("+" + stopped + " " + t("notStarted"));
      cell(tr, subs.join("; "), "subs");
      const got = history.series.get("clientRecords:" + c.pid);
      const lastGot = got ? got.v[got.v.length - 1] : null;
      cell(tr, lastGot === null || lastGot === undefined ? "–" : String(lastGot), "num");
      return tr;
    });
    replaceBody($("clients"), clients);
    const streams = (s.streams || []).map((x) => {
      const tr = document.createElement("tr");
      tr.dataset.id = x.id;
      cell(tr, String(x.card));
      cell(tr, String(x.port));
      cell(tr, String(x.kind));
      cell(tr, String(x.subscribers));
      cell(tr, String(x.started));
      cell(tr, x.pids.join(", "));
      // What the stream's thread handed out (a server of status block
      // version 3); else what the live view read of it.
      const rate = history.series.get("records:" + x.id) || history.series.get("rate:" + x.id);
      const last = rate ? rate.v[rate.v.length - 1] : null;
      cell(tr, last === null || last === undefined ? "–" : String(last), "num");
      const td = cell(tr, "");
      if (x.records && x.startedByOthers > 0) {
        const b = document.createElement("button");
        b.className = "view";
        b.dataset.id = x.id;
        b.textContent = viewing === x.id ? t("stopView") : t("view");
        b.addEventListener("click", () => {
          if (viewing === x.id) send("view off");
          else send("view " + x.card + " " + x.port + " " + x.kind);
        });
        td.appendChild(b);
      }
      if (viewing === x.id) tr.className = "viewing";
      return tr;
    });
    replaceBody($("streams"), streams);
  }

  function hex(s) { return s.replace(/(..)/g, "$1 ").trim(); }
  function drawRows() {
    if (!viewing) {
      $("liveName").textContent = "";
      $("liveNote").textContent = t("liveHint");
      replaceBody($("live"), []);
      return;
    }
    const [card, port, kind] = viewing.split("/");
    $("liveName").textContent = "– " + t("liveOf", card, port, kind);
    const trs = rows.map((r) => {
      const tr = document.createElement("tr");
      tr.dataset.seq = r.seq;
      if (r.overflow) tr.className = "overflow";
      cell(tr, r.seq === null ? "?" : String(r.seq), "num");
      cell(tr, r.time === null ? "?" : (r.time / 1e6).toFixed(6), "num");
      cell(tr, (r.presence === null ? "?" : "0x" + r.presence.toString(16)) + (r.overflow ? " " + t("overflow") : ""));
      cell(tr, hex(r.hex) + (r.more ? " …" : ""), "hex");
      return tr;
    });
    replaceBody($("live"), trs);
  }

  function drawPlots() {
    const all = Array.from(history.series.values());
    for (const group of ["records", "clientRecords", "rate", "lost", "clientLost"]) {
      drawPlot($("plot-" + group), $("legend-" + group), all.filter((s) => s.group === group), t("nothingYet"));
    }
  }
  function takeHistory(h) {
    history = { t: h.t, series: new Map() };
    for (const s of h.series) history.series.set(s.id, { id: s.id, group: s.group, label: s.label, v: s.v.slice(-SECONDS) });
    drawPlots();
  }
  function takeSample(msg) {
    const steps = history.t ? Math.max(1, Math.min(SECONDS, msg.t - history.t)) : 1;
    history.t = msg.t;
    const seen = new Set();
    for (const x of msg.series) {
      let s = history.series.get(x.id);
      if (!s) {
        s = { id: x.id, group: x.group, label: x.label, v: new Array(SECONDS).fill(null) };
        history.series.set(x.id, s);
      }
      s.label = x.label;
      seen.add(x.id);
    }
    for (const [id, s] of history.series) {
      for (let i = 0; i < steps; i++) { s.v.shift(); s.v.push(null); }
      const x = msg.series.find((y) => y.id === id);
      if (x) s.v[s.v.length - 1] = x.v;
      else if (!s.v.some((v) => v !== null)) history.series.delete(id);
    }
    drawPlots();
  }
  function takeRows(msg) {
    if (msg.id !== viewing) return;
    for (const r of msg.rows) rows.unshift(r);
    rows = rows.slice(0, 50);
    drawRows();
    const note = msg.reading ? t("liveRead", msg.records, msg.ownLost) : (msg.problem || "");
    $("liveNote").textContent = note;
  }
  function takeView(msg) {
    if (msg.ok && msg.id) {
      viewing = msg.id;
      rows = [];
    } else if (msg.ok) {
      viewing = null;
      rows = [];
    } else if (!msg.id || msg.id === viewing) {
      viewing = null;
      rows = [];
    }
    drawRows();
    if (!msg.ok) $("liveNote").textContent = msg.problem;
    if (lastState) drawState(lastState);
  }

  function send(text) { if (socket && socket.readyState === 1) socket.send(text); }
  function connect() {
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
    const ws = new WebSocket(url);
    socket = ws;
    ws.onopen = () => setLink(true);
    ws.onclose = () => {
      setLink(false);
      viewing = null;
      setTimeout(connect, 2000);
    };
    ws.onmessage = (e) => {
      let msg;
      try { msg = JSON.parse(e.data); } catch (err) { return; }
      switch (msg.type) {
        case "hello":
          panelTexts = msg.texts || {};
          $("version").textContent = "qivweb " + msg.version;
          applyTexts();
          break;
        case "state": drawState(msg); break;
        case "history": takeHistory(msg); break;
        case "sample": takeSample(msg); if (lastState) drawState(lastState); break;
        case "rows": takeRows(msg); break;
        case "view": takeView(msg); break;
      }
    };
  }

  language = chooseLanguage();
  $("language").addEventListener("change", (e) => {
    language = e.target.value;
    if (window.localStorage) localStorage.setItem("qivweb.language", language);
    applyTexts();
  });
  applyTexts();
  connect();
})();
