// The page at / of the metrics endpoint: the fleet at a glance, for people. Everything it needs is
// in this one answer; it reads /agents (relative, so it also works behind a path prefix) and
// puts every text an agent wrote in with textContent, never as markup. It draws one page of
// rows at a time, so that a fleet of tens of thousands stays light in the browser.
#include "agents/agent_views.h"

namespace monitor::agents {

// Returns the fleet page as one constant string, with its styles and script inline, so a call does
// no work beyond making a view. In the browser, load fetches the agents JSON, sums each agent's
// per-kind counts into total, replaces the agents array, refreshes the totals line and calls
// arrange. That filters and sorts into shown, clamps page and calls draw, which rebuilds the table
// body from one slice. Header clicks and filter input rerun arrange on the data already held,
// while the pager buttons just call draw. A load runs at start, on Reload and every 30 seconds,
// keeping the reader's filter, sort and page.
absl::string_view AgentsPage() {
  // The raw string keeps backslashes as typed, so the CSS arrows and the regular expressions reach
  // the browser unchanged; the text must not contain the closing delimiter. In arrange, filter
  // yields a new array, so sorting shown leaves agents in the order received, and the default view
  // (state, ascending) skips the sort and relies on that order. Descending state compares keys
  // such as 0:a1 for silent and 1:a1 otherwise. The page index is clamped as the list shrinks:
  // 1,200 rows make 3 pages, so the highest index is 2, and an empty list gives page 0. A failed
  // fetch leaves the earlier rows up beneath the error text.
  static constexpr char kPage[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>monitor-server agents</title>
<style>
body { font: 14px system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .6em; }
#totals span { display: inline-block; margin-right: 1.5em; font-size: 1.1em; }
#totals b { font-size: 1.4em; }
.silent { color: #b00020; }
table { border-collapse: collapse; margin-top: 1em; width: 100%; }
th, td { padding: .25em .6em; border-bottom: 1px solid #ddd; text-align: left; white-space: nowrap; }
th { cursor: pointer; background: #f4f4f4; user-select: none; }
th.sorted::after { content: " \25B2"; }
th.sorted.down::after { content: " \25BC"; }
tr.silent td { background: #fdecee; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
#pager { margin-top: .8em; }
#error { color: #b00020; }
</style>
</head>
<body>
<h1>Agents</h1>
<div id="totals">loading&hellip;</div>
<div id="error"></div>
<p><label>Filter <input id="filter" type="search" placeholder="system number, subject, peer"></label>
<button id="reload" type="button">Reload</button></p>
<table>
<thead><tr>
<th data-key="state">State</th><th data-key="sys_no">System number</th>
<th data-key="ago">Last report</th><th data-key="first_seen">First seen</th>
<th data-key="subject">Certificate subject</th><th data-key="peer">Peer</th>
<th data-key="connected">Connected</th>
<th data-key="total">Reports</th>
</tr></thead>
<tbody id="rows"></tbody>
</table>
<div id="pager"><button id="prev" type="button">&lsaquo; Previous</button>
<span id="page"></span> <button id="next" type="button">Next &rsaquo;</button></div>
<script>
"use strict";
const PAGE = 500;
let agents = [], shown = [], sortKey = "state", sortDown = false, page = 0;
const $ = (id) => document.getElementById(id);
function ago(seconds) {
  seconds = Math.max(0, Math.round(seconds));
  if (seconds < 60) return seconds + " s ago";
  const m = Math.floor(seconds / 60), h = Math.floor(m / 60), d = Math.floor(h / 24);
  if (m < 60) return m + " min " + (seconds % 60) + " s ago";
  if (h < 24) return h + " h " + (m % 60) + " min ago";
  return d + " d " + (h % 24) + " h ago";
}
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}
function value(a, key) {
  if (key === "state") return (a.state === "silent" ? 0 : 1) + ":" + a.sys_no;
  if (key === "ago") return a.seconds_since_last_report;
  if (key === "total") return a.total;
  return a[key];
}
function arrange() {
  const words = $("filter").value.toLowerCase();
  shown = agents.filter((a) => !words ||
    (a.sys_no + " " + a.subject + " " + a.peer).toLowerCase().includes(words));
  if (sortKey !== "state" || sortDown) {
    shown.sort((a, b) => {
      const x = value(a, sortKey), y = value(b, sortKey);
      const order = x < y ? -1 : x > y ? 1 : 0;
      return sortDown ? -order : order;
    });
  }
  for (const th of document.querySelectorAll("th")) {
    th.className = th.dataset.key === sortKey ? (sortDown ? "sorted down" : "sorted") : "";
  }
  page = Math.min(page, Math.max(0, Math.ceil(shown.length / PAGE) - 1));
  draw();
}
function draw() {
  const body = document.createDocumentFragment();
  for (const a of shown.slice(page * PAGE, (page + 1) * PAGE)) {
    const row = document.createElement("tr");
    row.className = a.state;
    cell(row, a.state, a.state === "silent" ? "silent" : "");
    cell(row, a.sys_no);
    cell(row, ago(a.seconds_since_last_report));
    cell(row, a.first_seen.replace("T", " ").replace(/\.\d+Z$/, " UTC"));
    cell(row, a.subject);
    cell(row, a.peer);
    cell(row, a.connected ? "yes" : "no");
    cell(row, String(a.total), "num");
    row.title = Object.entries(a.reports).map(([k, n]) => k + " " + n).join(", ");
    body.appendChild(row);
  }
  $("rows").replaceChildren(body);
  const pages = Math.max(1, Math.ceil(shown.length / PAGE));
  $("page").textContent = "page " + (page + 1) + " of " + pages + " (" + shown.length + " agents)";
  $("prev").disabled = page === 0;
  $("next").disabled = page + 1 >= pages;
}
function totals(data) {
  const t = $("totals");
  t.replaceChildren();
  const add = (label, n, cls) => {
    const s = document.createElement("span");
    const b = document.createElement("b");
    b.textContent = String(n);
    s.append(b, " " + label);
    if (cls && n > 0) s.className = cls;
    t.appendChild(s);
  };
  add("agents", data.agents_total);
  add("reporting", data.reporting);
  add("silent", data.silent, "silent");
  add("connected to this server", data.connected);
  const note = document.createElement("span");
  note.textContent = "silent after " + ago(data.silent_after_seconds).replace(" ago", "") +
    " without a report; as of " + data.now.replace("T", " ").replace(/\.\d+Z$/, " UTC");
  t.appendChild(note);
  if (data.untracked_reports > 0) add("reports from agents past the table's bound", data.untracked_reports, "silent");
}
async function load() {
  try {
    const answer = await fetch("agents", {cache: "no-store"});
    if (!answer.ok) throw new Error("/agents answered " + answer.status);
    const data = await answer.json();
    for (const a of data.agents) a.total = Object.values(a.reports).reduce((x, y) => x + y, 0);
    agents = data.agents;
    totals(data);
    $("error").textContent = "";
    arrange();
    document.body.dataset.loaded = "1";
  } catch (e) {
    $("error").textContent = "cannot read /agents: " + e.message;
  }
}
for (const th of document.querySelectorAll("th")) {
  th.addEventListener("click", () => {
    if (sortKey === th.dataset.key) sortDown = !sortDown; else { sortKey = th.dataset.key; sortDown = false; }
    arrange();
  });
}
$("filter").addEventListener("input", () => { page = 0; arrange(); });
$("prev").addEventListener("click", () => { page--; draw(); });
$("next").addEventListener("click", () => { page++; draw(); });
$("reload").addEventListener("click", load);
load();
setInterval(load, 30000);
</script>
</body>
</html>
)HTML";
  // sizeof counts the zero byte that ends the literal, so one is taken off: a literal of three
  // characters has size 4 and gives a view of length 3. Without the subtraction the view would
  // carry a stray zero byte after the closing html tag. This works because kPage is an array;
  // declared as a pointer, sizeof would give the pointer's size and cut the page to a few bytes.
  // The view owns nothing, but kPage is static, so it stays valid after the return and callers
  // need not copy or free it. Were kPage an ordinary local, the view would dangle.
  return absl::string_view(kPage, sizeof kPage - 1);
}

}  // namespace monitor::agents
