#include "console_page.hpp"

namespace tarnix::devserver {

// Record data reaches the document only through textContent and dataset, never as markup.
const std::string_view kInspectPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Inspect</title>
<style>
  :root { --fg: #1d2430; --muted: #6b7482; --line: #dde1e7; --bg: #f6f7f9; --accent: #2d6cdf; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.45 system-ui, sans-serif; color: var(--fg); background: var(--bg); }
  header { display: flex; gap: 1em; align-items: center; padding: 0.8em 1.2em;
           background: #fff; border-bottom: 1px solid var(--line); position: sticky; top: 0; }
  h1 { font-size: 1.1em; margin: 0; }
  h1 span { color: var(--accent); }
  #state { flex: 1; color: var(--muted); }
  #state[data-state="open"] { color: #1f8a4c; }
  #state[data-state="closed"], #state[data-state="error"] { color: #b3261e; }
  #notice { margin: 0.8em 1.2em; color: #b3261e; }
  #empty { margin: 2em 1.2em; color: var(--muted); }
  main { padding: 0.6em 1.2em; }
  details.row { background: #fff; border: 1px solid var(--line); border-radius: 6px; margin: 0 0 0.4em; }
  details.row.replay { border-left: 4px solid var(--accent); }
  summary { display: grid; grid-template-columns: 5em minmax(8em, 1fr) 4.5em 3.5em 6em 6.5em 5em 5.5em;
            gap: 0.6em; align-items: center; padding: 0.45em 0.8em; cursor: pointer;
            font-family: ui-monospace, monospace; }
  summary::-webkit-details-marker { display: none; }
  .method { font-weight: 600; }
  .path { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
  .kind { color: var(--accent); font-size: 0.85em; }
  .status { font-weight: 600; }
  .status.s2 { color: #1f8a4c; } .status.s3 { color: #8a6d1f; }
  .status.s4, .status.s5 { color: #b3261e; }
  .size, .time, .duration { color: var(--muted); text-align: right; }
  button { font: inherit; padding: 0.15em 0.7em; border: 1px solid var(--line); border-radius: 4px;
           background: #fff; cursor: pointer; }
  button:disabled { cursor: default; color: var(--muted); }
  .detail { display: grid; grid-template-columns: 1fr 1fr; gap: 1em; padding: 0.4em 0.8em 0.8em;
            border-top: 1px solid var(--line); }
  .detail h3 { font-size: 0.95em; margin: 0.4em 0; }
  table { border-collapse: collapse; width: 100%; font-family: ui-monospace, monospace; font-size: 0.9em; }
  th, td { text-align: left; vertical-align: top; padding: 0.1em 0.5em 0.1em 0; word-break: break-all; }
  th { color: var(--muted); font-weight: 500; white-space: nowrap; }
  pre.body { background: var(--bg); border: 1px solid var(--line); border-radius: 4px; padding: 0.6em;
             max-height: 24em; overflow: auto; white-space: pre-wrap; word-break: break-all; }
</style>
</head>
<body>
<header>
  <h1>Inspect <span id="subdomain"></span></h1>
  <span id="state" data-state="loading">Loading&hellip;</span>
  <button id="clear" type="button">Clear</button>
</header>
<p id="notice" hidden></p>
<p id="empty">No requests yet. Send one through the tunnel (with curl, for example) and it appears here
  as it happens, with its response.</p>
<main id="requests"></main>
<script>
"use strict";
(() => {
  const kMaxRows = 500;
  // Fields the replay must not copy: the local server's address, framing that the replayed body
  // sets anew, and the size note that only the feed adds.
  const kNotReplayed = new Set(["host", "content-length", "transfer-encoding", "connection",
                                "x-body-size"]);
  const subdomain = new URLSearchParams(location.search).get("subdomain") || "";
  const list = document.getElementById("requests");
  const stateLine = document.getElementById("state");
  const noticeLine = document.getElementById("notice");
  const emptyLine = document.getElementById("empty");
  const entries = new Map();  // record id -> row, in arrival order
  let inspector = null;       // {port, secret} once the record is read
  let retryMs = 1000;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function setState(state, text) {
    stateLine.dataset.state = state;
    stateLine.textContent = text;
  }
  function notice(text) {
    noticeLine.textContent = text;
    noticeLine.hidden = !text;
  }
  function formatSize(n) {
    if (!(n > 0)) return "0 B";
    if (n < 1024) return n + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
    return (n / 1048576).toFixed(1) + " MiB";
  }
  // Fractions beyond milliseconds are dropped: not every Date parser takes nine digits.
  function parseTime(ts) {
    return Date.parse(String(ts || "").replace(/(\.\d{3})\d+/, "$1"));
  }
  function headerText(value) {
    if (typeof value === "string") return value;
    if (Array.isArray(value)) {
      return value.map(v => (typeof v === "string" ? v : JSON.stringify(v))).join(", ");
    }
    return JSON.stringify(value);
  }
  function headerTable(headers) {
    const table = el("table", "headers");
    const names = Object.keys(headers || {}).sort((a, b) => a.localeCompare(b));
    for (const name of names) {
      const tr = el("tr");
      tr.append(el("th", "", name), el("td", "", headerText(headers[name])));
      table.append(tr);
    }
    if (names.length === 0) {
      const tr = el("tr");
      tr.append(el("td", "none", "(no headers)"));
      table.append(tr);
    }
    return table;
  }
  function section(title, record) {
    const s = el("section");
    s.append(el("h3", "", title), headerTable(record.headers));
    s.append(el("pre", "body", record.body ? record.body : "(no body)"));
    return s;
  }
  // A body that the feed shortened or replaced by a note cannot be sent again as it was.
  function replayable(req) {
    if (!req) return false;
    return new TextEncoder().encode(req.body || "").length === (req.bodySize || 0);
  }

  function entryFor(id) {
    let entry = entries.get(id);
    if (entry) return entry;
    const isReplay = id.startsWith("replay-");
    const row = el("details", isReplay ? "row replay" : "row");
    row.dataset.id = id;
    const cells = {
      method: el("span", "method"), path: el("span", "path"),
      kind: el("span", "kind", isReplay ? "replay" : ""), status: el("span", "status", "\u2026"),
      size: el("span", "size"), time: el("span", "time"), duration: el("span", "duration"),
    };
    const button = el("button", "replay-button", "Replay");
    button.type = "button";
    button.disabled = true;
    const summary = el("summary");
    summary.append(cells.method, cells.path, cells.kind, cells.status, cells.size, cells.time,
                   cells.duration, button);
    const detail = el("div", "detail");
    row.append(summary, detail);
    entry = {id, row, cells, button, detail, req: null, res: null};
    button.addEventListener("click", ev => {
      ev.preventDefault();  // keep the row as it is
      replay(entry);
    });
    entries.set(id, entry);
    list.prepend(row);
    emptyLine.hidden = true;
    while (entries.size > kMaxRows) {
      const [oldest, old] = entries.entries().next().value;
      old.row.remove();
      entries.delete(oldest);
    }
    return entry;
  }

  function render(entry) {
    const {req, res, cells} = entry;
    if (req) {
      cells.method.textContent = req.method || "";
      cells.path.textContent = req.path || "";
      cells.path.title = req.path || "";
      const t = parseTime(req.timestamp);
      cells.time.textContent = isNaN(t) ? "" : new Date(t).toLocaleTimeString();
    }
    if (res) {
      const status = Number(res.status) || 0;
      cells.status.textContent = String(status);
      cells.status.className = "status s" + String(status).charAt(0);
      cells.size.textContent = formatSize(res.bodySize);
    }
    if (req && res) {
      const ms = parseTime(res.timestamp) - parseTime(req.timestamp);
      cells.duration.textContent = ms >= 0 ? ms + " ms" : "";
    }
    const canReplay = replayable(req) && inspector !== null;
    entry.button.disabled = !canReplay;
    entry.button.title = canReplay ? "Send this request to the local server again"
                                   : "The request's body was not shown in full";
    const parts = [];
    if (req) parts.push(section("Request", req));
    if (res) parts.push(section("Response", res));
    entry.detail.replaceChildren(...parts);
  }

  function onRecord(record) {
    if (!record || typeof record.id !== "string") return;
    if (record.type !== "http_request" && record.type !== "http_response") return;
    const entry = entryFor(record.id);
    if (record.type === "http_request") entry.req = record; else entry.res = record;
    render(entry);
  }

  function connect() {
    const query = "subdomain=" + encodeURIComponent(subdomain) +
                  "&secret=" + encodeURIComponent(inspector.secret);
    const ws = new WebSocket("ws://localhost:" + inspector.port + "/inspect?" + query);
    setState("connecting", "Connecting to the inspector on port " + inspector.port + "\u2026");
    ws.addEventListener("open", () => {
      retryMs = 1000;
      setState("open", "Live: requests to " + subdomain + " appear here as they happen");
    });
    ws.addEventListener("message", ev => {
      if (typeof ev.data !== "string") return;
      let record;
      try {
        record = JSON.parse(ev.data);
      } catch {
        return;
      }
      onRecord(record);
    });
    ws.addEventListener("close", () => {
      setState("closed", "No inspector on port " + inspector.port +
                         " (is tarnix running for " + subdomain + "?); trying again\u2026");
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 10000);
    });
  }

  async function replay(entry) {
    const req = entry.req;
    const headers = {};
    for (const [name, value] of Object.entries(req.headers || {})) {
      if (!kNotReplayed.has(name.toLowerCase())) headers[name] = headerText(value);
    }
    const payload = {method: req.method || "GET", path: req.path || "/", headers,
                     body: req.body || ""};
    const url = "http://localhost:" + inspector.port + "/replay?secret=" +
                encodeURIComponent(inspector.secret);
    try {
      // The replay route lets only the local server's own origin read its answers, so the
      // replay goes as a simple request (no preflight) and its outcome arrives on the feed.
      await fetch(url, {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"},
                        body: JSON.stringify(payload)});
      notice("");
    } catch (err) {
      notice("The replay could not be sent: " + err.message);
    }
  }

  async function start() {
    document.getElementById("subdomain").textContent = subdomain;
    if (!subdomain) {
      setState("error", "No subdomain given: open /console/inspect?subdomain=<name>");
      return;
    }
    document.title = "Inspect " + subdomain;
    let info;
    try {
      const r = await fetch("/console/api/inspect?subdomain=" + encodeURIComponent(subdomain),
                            {cache: "no-store"});
      if (!r.ok) throw new Error("HTTP " + r.status);
      info = await r.json();
    } catch (err) {
      setState("error", "Cannot read the tunnel record: " + err.message);
      return;
    }
    if (!info.inspectEnabled) {
      setState("error", "The tunnel record does not enable the inspector");
      return;
    }
    inspector = {port: Number(info.inspectPort), secret: String(info.inspectSecret || "")};
    connect();
  }

  document.getElementById("clear").addEventListener("click", () => {
    entries.clear();
    list.replaceChildren();
    emptyLine.hidden = false;
  });
  start();
})();
</script>
</body>
</html>
)page";

}  // namespace tarnix::devserver
