// The page's own words in English, French and German. The words the control
// panel has too come from its language files instead (qivweb sends them in
// its first message, by the panel's message numbers: the data-m attributes).
"use strict";
const PAGE_TEXTS = {
  en: {
    webPanel: "web panel", connecting: "connecting", connected: "live", disconnected: "connection lost, trying again",
    noServer: "no server running", running: "server running, pid {0}", sessions: "Sessions:",
    resumed: "Sessions resumed since the server started:", pid: "pid",
    subscriptions: "Subscriptions (fill / capacity, lost)", streams: "Streams", port: "Port", kind: "Kind",
    subscribers: "Subscribers", started: "Started", pids: "Clients", rate: "Records/s", view: "view",
    viewing: "viewing", stopView: "stop", live: "Live view", liveHint: "Choose a started stream above to see its newest records.",
    liveOf: "card {0} port {1} kind {2}", liveRead: "{0} records read; qivweb's own ring dropped {1}",
    seq: "Sequence", time: "Time (s)", presence: "Presence", rest: "Rest (hex)", overflow: "overflow",
    plots: "The last 10 minutes", plotRate: "Records per second, by stream (read by the live view)",
    plotLost: "Records lost per second, by stream", plotClientLost: "Records lost per second, by client",
    nothingYet: "nothing yet", notStarted: "stopped", self: "(this panel)",
  },
  fr: {
    webPanel: "panneau web", connecting: "connexion", connected: "en direct", disconnected: "connexion perdue, nouvel essai",
    noServer: "aucun serveur en marche", running: "serveur en marche, pid {0}", sessions: "Sessions :",
    resumed: "Sessions reprises depuis le démarrage du serveur :", pid: "pid",
    subscriptions: "Abonnements (remplissage / capacité, perdus)", streams: "Flux", port: "Port", kind: "Type",
    subscribers: "Abonnés", started: "Démarrés", pids: "Clients", rate: "Enreg./s", view: "voir",
    viewing: "affiché", stopView: "arrêter", live: "Vue en direct",
    liveHint: "Choisissez un flux démarré ci-dessus pour voir ses derniers enregistrements.",
    liveOf: "carte {0} port {1} type {2}", liveRead: "{0} enregistrements lus ; l'anneau de qivweb en a perdu {1}",
    seq: "Séquence", time: "Temps (s)", presence: "Présence", rest: "Reste (hex)", overflow: "débordement",
    plots: "Les 10 dernières minutes", plotRate: "Enregistrements par seconde, par flux (lus par la vue en direct)",
    plotLost: "Enregistrements perdus par seconde, par flux", plotClientLost: "Enregistrements perdus par seconde, par client",
    nothingYet: "rien pour l'instant", notStarted: "arrêté", self: "(ce panneau)",
  },
  de: {
    webPanel: "Web-Bedienfeld", connecting: "Verbindung wird aufgebaut", connected: "live",
    disconnected: "Verbindung verloren, neuer Versuch", noServer: "kein Server in Betrieb",
    running: "Server in Betrieb, PID {0}", sessions: "Sitzungen:", resumed: "Seit dem Serverstart fortgesetzte Sitzungen:",
    pid: "PID", subscriptions: "Abonnements (Füllung / Kapazität, verloren)", streams: "Datenströme", port: "Port",
    kind: "Art", subscribers: "Abonnenten", started: "Gestartet", pids: "Clients", rate: "Datensätze/s",
    view: "anzeigen", viewing: "angezeigt", stopView: "beenden", live: "Live-Ansicht",
    liveHint: "Wählen Sie oben einen gestarteten Datenstrom, um seine neuesten Datensätze zu sehen.",
    liveOf: "Karte {0} Port {1} Art {2}", liveRead: "{0} Datensätze gelesen; qivwebs eigener Ring verlor {1}",
    seq: "Folgenummer", time: "Zeit (s)", presence: "Präsenz", rest: "Rest (hex)", overflow: "Überlauf",
    plots: "Die letzten 10 Minuten", plotRate: "Datensätze pro Sekunde, je Datenstrom (von der Live-Ansicht gelesen)",
    plotLost: "Verlorene Datensätze pro Sekunde, je Datenstrom", plotClientLost: "Verlorene Datensätze pro Sekunde, je Client",
    nothingYet: "noch nichts", notStarted: "gestoppt", self: "(dieses Bedienfeld)",
  },
};
