#include "serve_page.h"

namespace vek::cli {

// Plain HTML, CSS and script, no build step and nothing from another host.
// The token (when the server asks for one) is kept in this tab's session
// storage and sent as a header, never as a cookie.
const std::string& Serve_Page() {
    // In pieces: a compiler need not take one literal of more than 4095
    // characters.
    static const char* const pieces[] = {
R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vek terminals</title>
<link rel="icon" href="data:,">
<style>
  :root { font-family: system-ui, sans-serif; font-size: 17px; color: #111; background: #fafafa; }
  body { margin: 0 auto; padding: 0.8rem; max-width: 80rem; }
  h1 { font-size: 1.4rem; margin: 0.2rem 0 0.8rem; }
  h2 { font-size: 1.15rem; margin: 1.4rem 0 0.5rem; }
  table { border-collapse: collapse; width: 100%; background: #fff; }
  th, td { border: 1px solid #bbb; padding: 0.45rem 0.5rem; text-align: left; vertical-align: top; }
  th { background: #e8e8e8; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  button, input[type=file] { font-size: 1rem; min-height: 2.6rem; padding: 0.3rem 0.9rem; margin: 0.15rem; }
  button { border: 2px solid #333; border-radius: 0.3rem; background: #fff; cursor: pointer; }
  button:disabled { border-style: dashed; color: #777; cursor: default; }
  .bar { display: flex; gap: 0.5rem; align-items: center; flex-wrap: wrap; margin-bottom: 0.6rem; }
  .state-up::before { content: "\2714  "; }
  .state-down { font-weight: bold; text-decoration: underline; }
  .state-down::before { content: "\2716  "; }
  .state-unknown::before { content: "?  "; }
  .failed { font-weight: bold; }
  .failed::before { content: "\26A0  "; }
  progress { width: 8rem; height: 1.1rem; }
  #message { min-height: 1.4rem; font-weight: bold; }
  .scroll { overflow-x: auto; }
  @media (max-width: 50rem) { th.wide, td.wide { display: none; } }
</style>
</head>
<body>
<h1>Terminals</h1>
<div class="bar">
  <button id="collect-all" type="button">Collect all</button>
  <label>Task file <input id="task-file" type="file"></label>
  <label><input id="backup" type="checkbox"> store records first</label>
  <span id="token-box" hidden><label>Token <input id="token" type="password" autocomplete="off"></label>
    <button id="token-save" type="button">Use token</button></span>
</div>
<div id="message" role="status" aria-live="polite"></div>
<div class="scroll">
<table id="terminals">
  <thead><tr><th>#</th><th>Port</th><th>State</th><th>Records</th><th>Progress</th>
    <th class="wide">Last collection</th><th>Last error</th><th>Actions</th></tr></thead>
  <tbody></tbody>
</table>
</div>
<h2>Recent collections</h2>
<div class="scroll">
<table id="collections">
  <thead><tr><th>Collection</th><th>Port</th><th>Data file</th><th>Records</th><th class="wide">Finished</th></tr></thead>
  <tbody></tbody>
</table>
</div>
<script>
"use strict";
const live = new Map();  // terminal index -> {done, total} during a job
let terminals = [];

function headers(extra) {
  const h = Object.assign({}, extra || {});
  const token = sessionStorage.getItem("vek-token");
  if (token) h["Authorization"] = "Bearer " + token;
  return h;
}

async function api(path, options) {
  const o = Object.assign({}, options || {});
  o.headers = headers(o.headers);
  const res = await fetch(path, o);
  if (res.status === 401) document.getElementById("token-box").hidden = false;
  return res;
}

function say(text) { document.getElementById("message").textContent = text; }

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

function draw() {
  const body = document.querySelector("#terminals tbody");
  body.textContent = "";
  for (const t of terminals) {
)PAGE",
R"PAGE(    const row = document.createElement("tr");
    row.dataset.index = t.index;
    cell(row, String(t.index), "num");
    cell(row, t.port);
    const state = t.reachable === null ? ["not checked yet", "state-unknown"]
                : t.reachable ? ["reachable", "state-up"] : ["not reachable", "state-down"];
    cell(row, t.activity !== "idle" ? state[0] + ", " + t.activity : state[0], state[1]).classList.add("state");
    const total = t.records === null ? null : t.records.reduce((a, b) => a + b, 0);
    const rec = cell(row, total === null ? "unknown" : String(total), "num records");
    if (t.records) rec.title = t.records.map((n, i) => "file " + i + ": " + n).join(", ");
    const p = cell(row, "");
    const l = live.get(t.index) || (t.progress.total > 0 ? t.progress : null);
    if (l && l.total > 0) {
      const bar = document.createElement("progress");
      bar.max = l.total;
      bar.value = Math.min(l.done, l.total);
      const pct = Math.round(100 * Math.min(l.done, l.total) / l.total);
      bar.setAttribute("aria-label", (t.activity === "downloading" ? "sent " : "collected ") + pct + "%");
      p.appendChild(bar);
      p.appendChild(document.createTextNode(" " + pct + "%"));
    } else {
      p.textContent = "-";
    }
    const last = t.last_collection;
    cell(row, last ? last.when.slice(0, 19) + ": " + last.records + " records, " + last.result : "none",
         "wide last" + (last && last.result !== "ok" ? " failed" : ""));
    const err = t.last_error;
    cell(row, err ? err.reason : "none", err ? "failed error" : "error");
    const actions = cell(row, "");
    const c = document.createElement("button");
    c.type = "button";
    c.textContent = "Collect";
    c.className = "collect";
    c.disabled = t.activity !== "idle";
    c.addEventListener("click", () => collect([t.index]));
    actions.appendChild(c);
    const d = document.createElement("button");
    d.type = "button";
    d.textContent = "Send task";
    d.className = "send-task";
    d.disabled = t.activity !== "idle";
    d.addEventListener("click", () => sendTask(t.index));
    actions.appendChild(d);
    body.appendChild(row);
  }
}

async function refresh() {
  try {
    const res = await api("api/terminals");
    if (!res.ok) return;
    terminals = (await res.json()).terminals;
    draw();
  } catch (e) { say("The server cannot be reached: " + e.message); }
}

async function refreshCollections() {
  const res = await api("api/collections?limit=20");
  if (!res.ok) return;
  const body = document.querySelector("#collections tbody");
  body.textContent = "";
  for (const c of (await res.json()).collections) {
    const row = document.createElement("tr");
    cell(row, String(c.id), "num");
    cell(row, c.port);
    cell(row, String(c.data_file) + " (" + c.file_name + ")");
    cell(row, String(c.records), "num");
    cell(row, c.finished.slice(0, 19), "wide");
    body.appendChild(row);
  }
}

// The job's server-sent events read through fetch, so that the token can go
// in a header.
async function follow(job) {
  const res = await api("api/jobs/" + job + "/events");
  if (!res.ok || !res.body) return;
  const reader = res.body.getReader();
  const text = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += text.decode(value, { stream: true });
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const chunk = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
)PAGE",
R"PAGE(      const data = chunk.split("\n").filter(l => l.startsWith("data: ")).map(l => l.slice(6)).join("\n");
      if (!data) continue;
      const state = JSON.parse(data);
      for (const item of state.terminals) {
        if (item.state === "running") live.set(item.index, { done: item.done, total: item.total });
        else live.delete(item.index);
      }
      draw();
      if (state.state === "done") {
        const failed = state.terminals.filter(i => i.state !== "ok");
        const records = state.terminals.reduce((a, i) => a + i.records, 0);
        say("Collection " + state.id + " finished: " + records + " records from " +
            (state.terminals.length - failed.length) + " of " + state.terminals.length + " terminals" +
            (failed.length ? "; failed: " + failed.map(i => i.port + " (" + i.result + ")").join(", ") : ""));
      }
    }
  }
  live.clear();
  await refresh();
  await refreshCollections();
}

async function collect(which) {
  say("Collecting...");
  const res = await api("api/collect", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ terminals: which })
  });
  const answer = await res.json();
  if (!res.ok) { say("Not collected: " + answer.error); return; }
  say("Collection " + answer.job + " running");
  await refresh();
  await follow(answer.job);
}

async function sendTask(index) {
  const input = document.getElementById("task-file");
  const file = input.files[0];
  if (!file) { say("Choose a task file first."); return; }
  const backup = document.getElementById("backup").checked;
  say("Sending " + file.name + "...");
  const query = "?name=" + encodeURIComponent(file.name) + (backup ? "&backup=1" : "");
  // The request is answered when the task is on the terminal; meanwhile the
  // terminal's progress (blocks sent) is read a few times a second.
  const watch = setInterval(refresh, 250);
  let res, answer;
  try {
    res = await api("api/terminals/" + index + "/download" + query, { method: "POST", body: file });
    answer = await res.json();
  } finally { clearInterval(watch); }
  if (res.ok) say("Task " + answer.task + " sent to terminal " + index + ".");
  else if (answer.problems) say("Not sent: " + answer.problems.map(p => "line " + p.line + ": " + p.section + ": " + p.what).join("; "));
  else say("Not sent: " + answer.error);
  await refresh();
}

document.getElementById("collect-all").addEventListener("click", () => collect("all"));
document.getElementById("token-save").addEventListener("click", () => {
  sessionStorage.setItem("vek-token", document.getElementById("token").value);
  document.getElementById("token-box").hidden = true;
  refresh();
  refreshCollections();
});
refresh();
refreshCollections();
setInterval(() => { if (live.size === 0) refresh(); }, 3000);
</script>
</body>
</html>
)PAGE"};
    static const std::string page = [] {
        std::string all;
        for (const char* p : pieces) all += p;
        return all;
    }();
    return page;
}

}  // namespace vek::cli
