// The page of `tavrel --web`. It speaks to the tavrel process that served it,
// over one WebSocket: panel messages out, states and the IDE side's questions
// in. Model text is markdown, rendered and then sanitised before it reaches
// the document; everything else is set as text.
import { marked } from "./lib/marked.js?token=__TAVREL_TOKEN__";
import DOMPurify from "./lib/purify.js?token=__TAVREL_TOKEN__";
import hljs from "./lib/highlight.js?token=__TAVREL_TOKEN__";

const TOKEN = "__TAVREL_TOKEN__";
const $ = (id) => document.getElementById(id);

let socket = null;
let state = null;
let searchId = 0;
const rendered = new Map(); // markdown text -> sanitised, highlighted HTML

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === "class") node.className = v;
    else if (k === "text") node.textContent = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) if (c) node.append(c);
  return node;
}

function connected() {
  return socket !== null && socket.readyState === WebSocket.OPEN;
}

// False when the message could not leave: the caller keeps what it was for.
function send(message) {
  if (!connected()) return false;
  socket.send(JSON.stringify(message));
  return true;
}

function panel(messageType, data) {
  return send({ type: "panel", messageType, data });
}

// ---- model text

// Model text may not draw over the page or pose as its controls: no styles,
// no forms or their fields, nothing embedded, nothing that changes how the
// document loads. No ids or classes of its own either: they would name the
// page's own elements and take their looks.
const PURIFY = {
  USE_PROFILE: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "option", "optgroup", "datalist",
    "fieldset", "label", "output", "iframe", "frame", "frameset", "object", "embed", "applet", "link", "meta",
    "base", "img", "picture", "source", "video", "audio", "track", "svg", "math", "canvas", "dialog",
    "template", "slot", "portal", "marquee"],
  FORBID_ATTR: ["style", "id", "name", "form", "formaction", "srcset", "background", "popover", "tabindex",
    "accesskey", "contenteditable", "autofocus"],
  ALLOW_DATA_ATTR: false,
};

// An image becomes a link to it, and nothing is fetched: a picture from
// model text could report that the answer was read, or carry what it
// should not.
function imageAsLink(node) {
  if (node.nodeName !== "IMG") return;
  const link = node.ownerDocument.createElement("a");
  const src = node.getAttribute("src") || "";
  const alt = node.getAttribute("alt") || "";
  link.textContent = `[image${alt ? `: ${alt}` : ""}]`;
  if (/^https?:/i.test(src)) link.setAttribute("href", src);
  link.setAttribute("class", "image-link");
  node.replaceWith(link);
}

// Only the language marked puts on a code block is kept of its classes.
function keepLanguageClass(node, data) {
  if (data.attrName !== "class") return;
  const language = node.nodeName === "CODE" && /^language-[A-Za-z0-9_+#.-]{1,40}$/.test(data.attrValue);
  if (!language && !(node.nodeName === "A" && data.attrValue === "image-link")) data.keepAttr = false;
}

DOMPurify.addHook("uponSanitizeElement", imageAsLink);
DOMPurify.addHook("uponSanitizeAttribute", keepLanguageClass);

// A code block gets a bar with its language and a Copy button; the button
// works through the history's one click handler, since rendered HTML is
// reused without its listeners.
function decorateCode(div) {
  for (const pre of div.querySelectorAll("pre")) {
    const code = pre.querySelector("code");
    if (!code) continue;
    const named = [...code.classList].find((c) => c.startsWith("language-"));
    const language = named ? named.slice("language-".length) : "";
    hljs.highlightElement(code);
    const block = el("div", { class: "code-block" },
      el("div", { class: "code-bar" },
        el("span", { class: "language", text: language || "text" }),
        el("button", { type: "button", class: "copy", text: "Copy" })));
    pre.replaceWith(block);
    block.append(pre);
  }
  // A wide table scrolls inside its own box, not the page.
  for (const table of div.querySelectorAll("table")) {
    const box = el("div", { class: "table-box" });
    table.replaceWith(box);
    box.append(table);
  }
}

function markdown(text) {
  const div = el("div", { class: "markdown" });
  const cached = rendered.get(text);
  if (cached !== undefined) {
    div.innerHTML = cached;
    return div;
  }
  div.innerHTML = DOMPurify.sanitize(marked.parse(text, { gfm: true }), PURIFY);
  decorateCode(div);
  for (const a of div.querySelectorAll("a")) {
    a.setAttribute("target", "_blank");
    a.setAttribute("rel", "noopener noreferrer");
  }
  // Kept as rendered: a state comes with every piece of a streamed answer,
  // and the entries before it have not changed.
  if (rendered.size > 500) rendered.clear();
  rendered.set(text, div.innerHTML);
  return div;
}

async function copyCode(button) {
  const code = button.closest(".code-block")?.querySelector("pre");
  if (!code) return;
  try {
    await navigator.clipboard.writeText(code.textContent);
    button.textContent = "Copied";
  } catch {
    button.textContent = "Copy failed";
  }
  setTimeout(() => { button.textContent = "Copy"; }, 1500);
}

// ---- the history

function userInputOf(node) {
  const step = node.step || {};
  if (step.name === "User Input" || (node.observation && "user_input" in node.observation))
    return typeof step.user_input === "string" ? step.user_input : null;
  return null;
}

function errorOf(node) {
  const o = node.observation;
  if (o && typeof o === "object" && "error" in o && "title" in o) return { title: String(o.title), text: String(o.error) };
  return null;
}

function button(label, cls, onclick) {
  return el("button", { type: "button", class: cls, text: label, onclick });
}

// The page names the timeline's nodes itself: the state has no ids, and a
// node added after an undo goes into the middle of the timeline (right after
// the current node, before the ones undone). Following where the server puts
// nodes keeps each entry's element, and showing entries in the order they
// came keeps new ones at the bottom.
let nextKey = 1;
let keys = [];        // parallel to the last timeline
let names = [];       // the step kind each key was given for (stepKind)
let lastCurrent = -1;
const shown = new Map();      // key -> { li, signature }
const stopped = new Set();    // keys of entries stopped from this page
let pendingRetry = null;      // { key, timer }
let sawFuture = false;
const undoneKeys = new Set(); // keys of the entries undone in the last state

// What a step is, as far as the state tells: its kind's fields (its name
// changes when its title comes), and for the user's input, the input.
function stepKind(node) {
  const step = node.step && typeof node.step === "object" ? node.step : {};
  return Object.keys(step).sort().join(",") + (typeof step.user_input === "string" ? `\n${step.user_input}` : "");
}

function alignKeys(timeline, current, fresh) {
  const n = timeline.length;
  if (fresh || n === 0) {
    keys = [];
    names = [];
  }
  if (n > keys.length) {
    // add_node puts new nodes right after the current one.
    const at = Math.min(Math.max(lastCurrent + 1, 0), keys.length);
    const added = n - keys.length;
    keys.splice(at, 0, ...Array.from({ length: added }, () => nextKey++));
    names.splice(at, 0, ...Array.from({ length: added }, () => null));
  } else if (n < keys.length) {
    // Removed at the current node: a future step replayed, or a step popped.
    const at = Math.min(Math.max(lastCurrent, 0), n);
    keys.splice(at, keys.length - n);
    names.splice(at, names.length - n);
  }
  // A node that is not the step it was is a new entry; so is an undone one
  // that runs again (the server replays what was undone after the next
  // question): it goes below, where it ran.
  const rerun = [];
  timeline.forEach((node, i) => {
    const name = stepKind(node);
    if (names[i] !== null && names[i] !== name) keys[i] = nextKey++;
    else if (i <= current && undoneKeys.has(keys[i])) {
      rerun.push(i);
      keys[i] = nextKey++;
    }
    names[i] = name;
  });
  undoneKeys.clear();
  timeline.forEach((node, i) => { if (i > current) undoneKeys.add(keys[i]); });
  lastCurrent = current;
  return rerun;
}

function entrySignature(node, index, undone, isStopped) {
  return JSON.stringify([index, undone, isStopped, node.active, node.deleted, node.depth, node.step, node.observation,
    Array.isArray(node.logs) ? node.logs.length : 0, node.usage || null]);
}

// An entry's token counts ({sent, received, cached, estimated, cost}), or null.
function usageOf(node) {
  const u = node.usage;
  if (!u || typeof u !== "object") return null;
  const count = (v) => (Number.isInteger(v) && v > 0 ? v : 0);
  return {
    sent: count(u.input_tokens), received: count(u.output_tokens),
    cached: count(u.cache_read_tokens) + count(u.cache_write_tokens), estimated: u.estimated === true,
    cost: typeof u.cost === "number" && u.cost >= 0 ? u.cost : null,
  };
}

// Tenths rounded half up in whole numbers, as the terminal rounds them.
function shortCount(n) {
  if (n < 1000) return String(n);
  if (n < 999950) {
    const tenths = Math.floor((n + 50) / 100);
    return `${Math.floor(tenths / 10)}.${tenths % 10}k`;
  }
  const tenths = Math.floor((n + 50000) / 100000);
  return `${Math.floor(tenths / 10)}.${tenths % 10}M`;
}

// The terminal writes the same line (src/client/usage_line.cpp).
function usageLine(u) {
  const about = u.estimated ? "~" : "";
  let line = `Tokens: ${about}${shortCount(u.sent)} sent, ${about}${shortCount(u.received)} received`;
  if (u.cached > 0) line += ` (${shortCount(u.cached)} cached)`;
  if (u.cost !== null) line += u.cost < 0.01 ? `, $${u.cost.toFixed(4)}` : `, $${u.cost.toFixed(2)}`;
  if (u.estimated) line += " (estimated)";
  return line;
}

function sessionUsage(timeline) {
  let total = null;
  for (const node of timeline) {
    const u = usageOf(node);
    if (!u) continue;
    if (!total) total = { sent: 0, received: 0, cached: 0, estimated: false, cost: 0 };
    total.sent += u.sent; total.received += u.received; total.cached += u.cached;
    total.estimated = total.estimated || u.estimated;
    total.cost = total.cost !== null && u.cost !== null ? total.cost + u.cost : null;
  }
  return total;
}

function renderEntry(node, index, key, undone) {
  const step = node.step || {};
  const isStopped = stopped.has(key);
  const depth = Number.isInteger(node.depth) ? node.depth : 0;
  const error = errorOf(node);
  const input = userInputOf(node);
  const classes = ["entry"];
  if (node.active) classes.push("active");
  if (undone) classes.push("undone");
  if (isStopped) classes.push("stopped");
  if (error) classes.push("failed");
  const li = el("li", { class: classes.join(" "), "data-index": String(index), "data-key": String(key) });
  // Set through the style object, which the page's policy allows.
  li.style.marginLeft = `${Math.min(depth, 8) * 1.5}rem`;
  const actions = el("span", { class: "actions" });
  if (Array.isArray(node.logs) && node.logs.length > 0)
    actions.append(button("Logs", "logs", () => panel("show_logs_at_index", { index })));
  if (!undone && !node.active && !isStopped)
    actions.append(button("Undo", "undo", () => undo(index)));
  if (!node.active && !isStopped)
    actions.append(button("Delete", "delete", () => panel("delete_at_index", { index })));
  li.append(el("div", { class: "head" },
    el("span", { class: "index", text: `[${index}]` }),
    el("span", { class: "title", text: input !== null ? "You" : (step.name || "Step") }),
    node.active ? el("span", { class: "spinner", title: "running" }) : null,
    undone ? el("span", { class: "badge mark", text: "undone" }) : null,
    isStopped ? el("span", { class: "badge mark", text: "stopped" }) : null,
    actions));
  if (input !== null) {
    li.append(el("div", { class: "user-input", text: input }));
  } else if (typeof step.description === "string" && step.description !== "") {
    li.append(markdown(step.description));
  }
  if (typeof step.prompt === "string" && node.active && !node.observation)
    li.append(el("div", { class: "prompt", text: step.prompt }));
  const usage = usageOf(node);
  if (usage && !node.active) li.append(el("div", { class: "usage dim", text: usageLine(usage) }));
  if (error && !isStopped) {
    // Only a failed step waits for a retry; that is the one place to offer it.
    li.append(el("div", { class: "error" },
      el("strong", { text: error.title }),
      el("pre", { text: error.text }),
      el("div", { class: "buttons" },
        button("Retry", "retry", () => retry(index, key)),
        button("Delete", "delete", () => panel("delete_at_index", { index })))));
  }
  return li;
}

// `changed`: the indexes of the only entries that may have changed (a patch
// that moved nothing), or null for all of them.
function renderHistory(fresh, changed = null) {
  const list = $("history");
  const history = (state && state.history) || {};
  const timeline = Array.isArray(history.timeline) ? history.timeline : [];
  const current = Number.isInteger(history.current_index) ? history.current_index : timeline.length - 1;
  const rerun = alignKeys(timeline, current, fresh);
  const total = sessionUsage(timeline);
  $("session-usage").textContent = total ? `Session: ${usageLine(total).slice(8)}` : "";
  const shownRerun = rerun.filter((i) => !(timeline[i].deleted || (timeline[i].step && timeline[i].step.hide)));
  if (shownRerun.length > 0 && !fresh) note("What was undone runs again; it shows below.");

  const wanted = [];
  let firstUndone = null;
  timeline.forEach((node, index) => {
    const step = node.step || {};
    const key = keys[index];
    const undone = index > current;
    // A deleted entry leaves the list, unless it was stopped here: then it
    // stays, marked, to show what was stopped.
    if ((node.deleted || step.hide) && !(node.deleted && stopped.has(key))) return;
    if (undone && firstUndone === null) firstUndone = index;
    const isStopped = stopped.has(key);
    let entry = shown.get(key);
    // An entry the patch left alone, at the same place and in the same
    // standing, is as it was: not even its signature is made again.
    const same = changed !== null && entry && !changed.has(index) && entry.index === index &&
      entry.undone === undone && entry.stopped === isStopped;
    if (!same) {
      const signature = entrySignature(node, index, undone, isStopped);
      if (!entry || entry.signature !== signature) {
        const li = renderEntry(node, index, key, undone);
        if (entry) entry.li.replaceWith(li);
        entry = { li, signature };
        shown.set(key, entry);
      }
      Object.assign(entry, { index, undone, stopped: isStopped });
    }
    wanted.push({ key, li: entry.li });
  });
  wanted.sort((a, b) => a.key - b.key);
  const keep = new Set(wanted.map((w) => w.key));
  for (const [key, entry] of shown) {
    if (!keep.has(key)) {
      entry.li.remove();
      shown.delete(key);
    }
  }
  const nearBottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 80;
  // Moved only where out of place: a moved element loses a selection in it.
  let at = list.firstElementChild;
  for (const { li } of wanted) {
    if (at === li) { at = at.nextElementSibling; continue; }
    list.insertBefore(li, at);
  }
  if (nearBottom) window.scrollTo(0, document.body.scrollHeight);

  const hasFuture = firstUndone !== null;
  if (hasFuture && !sawFuture && !fresh)
    note(`Undone back to [${firstUndone}]: the entries from there on are marked "undone"; new ones come below.`);
  sawFuture = hasFuture;

  if (pendingRetry && !keys.includes(pendingRetry.key)) clearRetry();
}

function undo(index) {
  panel("reverse_to_index", { index });
}

function clearRetry() {
  if (!pendingRetry) return;
  clearTimeout(pendingRetry.timer);
  pendingRetry = null;
}

// The server drops a retry of a step that no longer waits for one (its run
// ended, or the session was resumed): the user is told rather than left
// waiting.
function retry(index, key) {
  if (!panel("retry_at_index", { index })) return;
  clearRetry();
  pendingRetry = {
    key,
    timer: setTimeout(() => {
      pendingRetry = null;
      const timeline = (state && state.history && state.history.timeline) || [];
      const at = keys.indexOf(key);
      const node = timeline[at];
      if (node && !(node.step && node.step.hide) && errorOf(node))
        note(`[${at}] cannot be retried any more: its run has ended. Ask again instead.`, "warn");
    }, 3000),
  };
}

// The entry that runs now: the last active one.
function runningIndex() {
  const timeline = (state && state.history && state.history.timeline) || [];
  for (let i = timeline.length - 1; i >= 0; --i) {
    const node = timeline[i];
    if (node.active && !node.deleted) return i;
  }
  return -1;
}

function stop() {
  const index = runningIndex();
  if (index < 0) return false;
  if (!send({ type: "stop", index })) return false;
  stopped.add(keys[index]);
  return true;
}

function itemId(item) {
  const d = item.description || {};
  const id = d.id || {};
  return `${id.provider_title}-${id.item_id}`;
}

function renderContext() {
  const items = (state && state.selected_context_items) || [];
  $("selected").replaceChildren(...items.map((item) => {
    const d = item.description || {};
    return el("li", { class: "item" },
      el("span", { class: "name", text: d.name || itemId(item) }),
      d.description ? el("span", { class: "dim", text: ` ${d.description}` }) : null,
      item.editing ? el("span", { class: "badge", text: "editing" }) : null,
      button("Remove", "remove", () => panel("delete_context_with_ids", { ids: [itemId(item)] })));
  }));
  if (items.length === 0) $("selected").append(el("li", { class: "dim", text: "Nothing selected." }));
}

let freshState = true;

function onState(s) {
  state = s;
  renderHistory(freshState);
  freshState = false;
  renderContext();
  updateCompletions();
  updateControls();
}

// A patch of the server's state (nodes by index, where the timeline now ends,
// changed fields), applied to the state held; only the entries it names are
// looked at again, unless the timeline moved.
function onPatch(p) {
  if (!state || !p || typeof p !== "object") return;
  const history = state.history || (state.history = { timeline: [], current_index: -1 });
  if (!Array.isArray(history.timeline)) history.timeline = [];
  const timeline = history.timeline;
  const before = timeline.length;
  let moved = false;
  if (Number.isInteger(p.removed_from) && p.removed_from < timeline.length) {
    timeline.length = Math.max(0, p.removed_from);
    moved = true;
  }
  const changed = new Set();
  for (const [key, node] of Object.entries(p.nodes || {})) {
    const i = Number(key);
    if (!Number.isInteger(i) || i < 0 || i > timeline.length) continue;
    timeline[i] = node;
    changed.add(i);
    if (i >= before) moved = true;
  }
  let items = false;
  for (const [key, value] of Object.entries(p.fields || {})) {
    if (key === "current_index") {
      if (history.current_index !== value) moved = true;
      history.current_index = value;
    } else if (key !== "history") {
      state[key] = value;
      if (key === "selected_context_items") items = true;
    }
  }
  renderHistory(false, moved ? null : changed);
  if (items) renderContext();
  updateCompletions();
  updateControls();
}

function busy() {
  return !!(state && state.active) || runningIndex() >= 0;
}

function updateControls() {
  const up = connected();
  $("send").disabled = !up || state === null;
  $("send").title = up ? "Send (Enter)" : "Not connected: what you type is kept";
  const running = runningIndex() >= 0;
  $("stop").hidden = !running;
  $("stop").disabled = !up;
  document.body.classList.toggle("busy", busy());
  document.body.classList.toggle("offline", !up);
}

// ---- the IDE side's questions and notes

function openQuestions() {
  return [...$("questions").querySelectorAll(".question")];
}

function answer(card, yes) {
  if (send({ type: "answer", id: Number(card.dataset.id), yes })) card.classList.add("answering");
}

// The card is put fully on screen, between the header and the input box
// that sticks to the bottom, so that its buttons are never under the box.
function showWhole(card) {
  const top = $("top").getBoundingClientRect().bottom;
  const bottom = $("ask").getBoundingClientRect().top;
  const rect = card.getBoundingClientRect();
  if (rect.height > bottom - top || rect.top < top) window.scrollBy(0, rect.top - top - 8);
  else if (rect.bottom > bottom) window.scrollBy(0, rect.bottom - bottom + 8);
}

function onAsk(m) {
  const diff = m.kind === "diff";
  const yes = diff ? "Accept" : "Run";
  const no = diff ? "Reject" : "Skip";
  const card = el("div", { class: `question ${m.kind}`, id: `question-${m.id}`, "data-id": String(m.id), tabindex: "-1" },
    el("div", { class: "asked", text: m.question }),
    diff ? el("pre", { class: "diff" }, ...diffLines(m.subject.split("\n")))
      : el("pre", { class: "command", text: `$ ${m.subject}` }),
    el("div", { class: "buttons" },
      button(`${yes} (y)`, "yes " + (diff ? "accept" : "run"), () => answer(card, true)),
      button(`${no} (n)`, "no " + (diff ? "reject" : "skip"), () => answer(card, false))));
  $(`question-${m.id}`)?.remove();
  $("questions").append(card);
  // The keys answer it unless the user is typing something.
  if (document.activeElement === document.body || $("input").value === "") card.focus({ preventScroll: true });
  showWhole(card);
  // What comes just after it (the live diff ending, notes, a state) moves
  // it: for a moment, it is kept whole on screen through those changes.
  placing = { card, until: Date.now() + 2000 };
}

let placing = null;
new ResizeObserver(() => {
  if (!placing) return;
  if (Date.now() > placing.until || !placing.card.isConnected) { placing = null; return; }
  showWhole(placing.card);
}).observe(document.getElementById("conversation"));

function diffLines(lines) {
  return lines.map((line, i) => {
    let cls = "ctx";
    if (i === 0) cls = "header";
    else if (line.startsWith("+++") || line.startsWith("---")) cls = "meta";
    else if (line.startsWith("@@")) cls = "hunk";
    else if (line.startsWith("+")) cls = "add";
    else if (line.startsWith("-")) cls = "del";
    return el("div", { class: cls, text: line || " " });
  });
}

function onLive(lines) {
  $("live-diff").replaceChildren(...diffLines(lines));
  $("live").hidden = false;
}

function note(text, cls = "note") {
  const notes = $("notes");
  notes.append(el("div", { class: cls, text }));
  while (notes.children.length > 12) notes.firstChild.remove();
}

function onOutput(text) {
  const notes = $("notes");
  let pre = notes.lastElementChild;
  if (!pre || pre.tagName !== "PRE") {
    pre = el("pre", { class: "output" });
    notes.append(pre);
  }
  pre.textContent += text;
}

// ---- the input box and its completion

function commands() {
  return ((state && state.slash_commands) || []).filter((c) => typeof c.name === "string");
}

function matches() {
  const text = $("input").value;
  if (!text.startsWith("/") || /\s/.test(text)) return [];
  return commands().filter((c) => `/${c.name}`.startsWith(text));
}

function updateCompletions() {
  const box = $("completions");
  const found = matches();
  box.hidden = found.length === 0;
  box.replaceChildren(...found.map((c) =>
    el("div", { class: "completion", role: "option", onmousedown: (e) => { e.preventDefault(); complete(c.name); } },
      el("span", { class: "name", text: `/${c.name}` }),
      el("span", { class: "dim", text: ` ${c.description || ""}` }))));
}

function complete(name) {
  $("input").value = `/${name} `;
  $("input").focus();
  updateCompletions();
}

// ↑ in the empty box takes the last question back into it; sent, it
// replaces that question (and what followed it is undone).
let editing = null; // { index, text }

function lastQuestion() {
  const timeline = (state && state.history && state.history.timeline) || [];
  const current = state && state.history ? state.history.current_index : timeline.length - 1;
  for (let i = Math.min(current, timeline.length - 1); i >= 0; --i) {
    const node = timeline[i];
    if (node.deleted || (node.step && node.step.hide)) continue;
    const text = userInputOf(node);
    if (text !== null) return { index: i, text };
  }
  return null;
}

function setEditing(target) {
  editing = target;
  $("editing").hidden = target === null;
  if (target) $("editing-what").textContent = `Editing your question [${target.index}]: Enter asks it again in its place.`;
}

function submit() {
  const text = $("input").value.trim();
  if (!text) return;
  const timeline = (state && state.history && state.history.timeline) || [];
  const index = state && state.history ? state.history.current_index : -1;
  const current = timeline[index];
  let sent;
  if (editing && text !== editing.text) {
    sent = panel("refinement_input", { input: text, index: editing.index });
  } else if (editing) {
    sent = true; // unchanged: nothing to ask again
  } else if (current && current.active && current.step && typeof current.step.prompt === "string" && !current.observation) {
    // A step that waits for the user's answer takes the text.
    sent = panel("step_user_input", { input: text, index });
  } else {
    sent = panel("main_input", { input: text });
  }
  // Kept while it cannot go; the box says why.
  if (!sent) return;
  $("input").value = "";
  setEditing(null);
  updateCompletions();
}

$("ask").addEventListener("submit", (e) => { e.preventDefault(); submit(); });
$("input").addEventListener("input", () => {
  if ($("input").value === "") setEditing(null);
  updateCompletions();
});
$("input").addEventListener("keydown", (e) => {
  if (e.key === "Tab") {
    const found = matches();
    if (found.length > 0) {
      e.preventDefault();
      // The longest text all matches share, or the one match.
      let common = `/${found[0].name}`;
      for (const c of found) while (!`/${c.name}`.startsWith(common)) common = common.slice(0, -1);
      if (found.length === 1) complete(found[0].name);
      else { $("input").value = common; updateCompletions(); }
    }
  } else if (e.key === "Enter" && !e.shiftKey) {
    e.preventDefault();
    submit();
  } else if (e.key === "ArrowUp" && $("input").value === "") {
    const last = lastQuestion();
    if (last) {
      e.preventDefault();
      setEditing(last);
      $("input").value = last.text;
      $("input").setSelectionRange(last.text.length, last.text.length);
    }
  } else if (e.key === "Escape" && editing) {
    e.preventDefault();
    e.stopPropagation();
    setEditing(null);
    $("input").value = "";
  }
});
$("editing-cancel").addEventListener("click", () => { setEditing(null); $("input").value = ""; $("input").focus(); });
$("stop").addEventListener("click", () => stop());

function typing(target) {
  return target instanceof HTMLElement && (target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName));
}

document.addEventListener("keydown", (e) => {
  if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === "Escape") {
    if (!$("completions").hidden) { $("completions").hidden = true; return; }
    if (stop()) e.preventDefault();
    return;
  }
  // y and n answer the oldest open question, where they are not typed text.
  if ((e.key === "y" || e.key === "n") && !(typing(e.target) && e.target.value !== "")) {
    const card = openQuestions().find((c) => !c.classList.contains("answering"));
    if (!card) return;
    e.preventDefault();
    answer(card, e.key === "y");
  }
});

$("history").addEventListener("click", (e) => {
  const copy = e.target.closest("button.copy");
  if (copy) copyCode(copy);
});

// ---- the context picker

let searchTimer = null;
let hitAt = -1;

function hitButtons() {
  return [...$("hits").querySelectorAll("li.hit")];
}

function markHit(at) {
  const hits = hitButtons();
  hitAt = hits.length === 0 ? -1 : Math.max(0, Math.min(at, hits.length - 1));
  hits.forEach((h, i) => {
    h.classList.toggle("chosen", i === hitAt);
    h.setAttribute("aria-selected", i === hitAt ? "true" : "false");
  });
  if (hitAt >= 0) hits[hitAt].scrollIntoView({ block: "nearest" });
}

$("search").addEventListener("input", () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    const query = $("search").value.trim();
    if (!query) { $("hits").replaceChildren(); hitAt = -1; return; }
    send({ type: "search", id: ++searchId, query });
  }, 150);
});
$("search").addEventListener("keydown", (e) => {
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    markHit(hitAt + (e.key === "ArrowDown" ? 1 : -1));
  } else if (e.key === "Enter") {
    e.preventDefault();
    const hits = hitButtons();
    const chosen = hits[hitAt >= 0 ? hitAt : 0];
    chosen?.querySelector("button.add").click();
  } else if (e.key === "Escape") {
    $("search").value = "";
    $("hits").replaceChildren();
    hitAt = -1;
    e.stopPropagation();
  }
});

function onSearch(m) {
  if (m.id !== searchId) return; // an older search's answer
  const hits = $("hits");
  hitAt = -1;
  if (m.error) { hits.replaceChildren(el("li", { class: "warn", text: m.error })); return; }
  if (!m.hits || m.hits.length === 0) {
    hits.replaceChildren(el("li", { class: "dim", text: `Nothing matches "${m.query}".` }));
    return;
  }
  hits.replaceChildren(...m.hits.map((h) =>
    el("li", { class: "hit", role: "option" },
      button("Add", "add", () => {
        panel("select_context_item", { id: h.id, query: m.query });
        hits.replaceChildren();
        hitAt = -1;
        $("search").value = "";
      }),
      el("span", { class: "name", text: ` ${h.name || h.id}` }),
      h.where ? el("span", { class: "dim", text: ` ${h.where}` }) : null)));
  markHit(0);
}

$("select-form").addEventListener("submit", (e) => {
  e.preventDefault();
  send({ type: "select", spec: $("select-spec").value.trim() });
});
$("select-clear").addEventListener("click", () => { send({ type: "select", spec: "" }); $("select-spec").value = ""; });

function onSelection(ranges) {
  $("selection").replaceChildren(...ranges.map((r) => el("li", { text: `${r.file}:${r.start}-${r.end}` })));
  if (ranges.length === 0) $("selection").append(el("li", { class: "dim", text: "None." }));
}

// ---- the connection

// Tabs of this origin tell one another where the run is now: a tab of an
// earlier run on the same port finds the new one's address this way. Only
// the page's own origin hears it, and only while a tab of the run is open.
const runs = "BroadcastChannel" in window ? new BroadcastChannel("tavrel-run") : null;
let session = null;
let stale = false;
let retryDelay = 1000;

function pageAddress() {
  return `${location.origin}/?token=${encodeURIComponent(TOKEN)}`;
}

if (runs) {
  runs.addEventListener("message", (e) => {
    const m = e.data || {};
    if (m.type === "where" && connected()) runs.postMessage({ type: "here", token: TOKEN, address: pageAddress() });
    else if (m.type === "here" && stale && m.token !== TOKEN && typeof m.address === "string"
             && m.address.startsWith(`${location.origin}/?token=`)) offerNewRun(m.address);
  });
}

function setConnection(text, cls) {
  $("connection").textContent = text;
  $("connection").className = `badge ${cls}`;
}

function offerNewRun(address) {
  const link = el("a", { href: address, text: "Open the running one" });
  $("banner").replaceChildren(el("span", { text: "This tab belongs to an earlier run of Tavrel. " }), link);
  $("banner").hidden = false;
}

// Why the socket does not open: the page's server is gone, or another run
// (with another token) took its port.
async function diagnose() {
  try {
    const r = await fetch(`/?token=${encodeURIComponent(TOKEN)}`, { method: "GET", cache: "no-store" });
    return r.status === 403 ? "other run" : "up";
  } catch {
    return "gone";
  }
}

async function onClosed() {
  updateControls();
  $("questions").replaceChildren();
  const why = await diagnose();
  if (why === "other run") {
    stale = true;
    setConnection("earlier run", "bad");
    $("banner").replaceChildren(el("span", {
      text: "This tab belongs to an earlier run of Tavrel: another run now answers at this address. "
        + "Open the address it printed." }));
    $("banner").hidden = false;
    runs?.postMessage({ type: "where" });
    retryDelay = 10000;
  } else if (why === "gone") {
    setConnection("disconnected", "bad");
    $("banner").replaceChildren(el("span", {
      text: "Tavrel is not running at this address: the run that served this tab has ended. "
        + "Start it again with tavrel --web; this tab reconnects if it comes back on the same address." }));
    $("banner").hidden = false;
    retryDelay = Math.min(retryDelay * 2, 10000);
  } else {
    setConnection("reconnecting…", "bad");
    retryDelay = 1000;
  }
  setTimeout(connect, retryDelay);
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(TOKEN)}`);
  socket.addEventListener("open", () => {
    setConnection("connected", "ok");
    $("banner").hidden = true;
    stale = false;
    retryDelay = 1000;
    freshState = true;
    updateControls();
  });
  socket.addEventListener("close", () => { onClosed(); });
  socket.addEventListener("message", (event) => {
    let m;
    try { m = JSON.parse(event.data); } catch { return; }
    switch (m.type) {
      case "hello":
        $("where").textContent = `${m.workspace} · session ${m.session_id}`;
        $("where").title = $("where").textContent;
        if (session !== null && session !== m.session_id) note(`This is now session ${m.session_id}.`, "warn");
        session = m.session_id;
        $("notes").replaceChildren();
        $("questions").replaceChildren();
        $("live").hidden = true;
        break;
      case "state": onState(m.state); break;
      case "patch": onPatch(m.patch); break;
      case "status": note(m.text); break;
      case "output": onOutput(m.text); break;
      case "ask": onAsk(m); break;
      case "answered": $(`question-${m.id}`)?.remove(); break;
      case "live": onLive(m.lines); break;
      case "end_live": $("live").hidden = true; break;
      case "page": {
        const d = el("details", { class: "page", open: "" }, el("summary", { text: m.title }), el("pre", { text: m.contents }));
        $("notes").append(d);
        break;
      }
      case "search": onSearch(m); break;
      case "selection": onSelection(m.ranges); break;
      case "closed": note(m.text, "warn"); break;
    }
  });
}

connect();
