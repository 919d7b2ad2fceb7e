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

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function panel(messageType, data) {
  send({ type: "panel", messageType, data });
}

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

function markdown(text) {
  const div = el("div", { class: "markdown" });
  const cached = rendered.get(text);
  if (cached !== undefined) {
    div.innerHTML = cached;
    return div;
  }
  div.innerHTML = DOMPurify.sanitize(marked.parse(text, { gfm: true }), PURIFY);
  for (const code of div.querySelectorAll("pre code")) hljs.highlightElement(code);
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

function renderHistory() {
  const list = $("history");
  const timeline = (state && state.history && state.history.timeline) || [];
  const entries = [];
  timeline.forEach((node, index) => {
    const step = node.step || {};
    if (node.deleted || step.hide) return;
    const depth = Number.isInteger(node.depth) ? node.depth : 0;
    const li = el("li", { class: "entry" + (node.active ? " active" : ""), "data-index": String(index) });
    li.style.marginLeft = `${Math.min(depth, 8) * 1.5}rem`;
    const input = userInputOf(node);
    const head = el("div", { class: "head" },
      el("span", { class: "index", text: `[${index}]` }),
      el("span", { class: "title", text: input !== null ? "You" : (step.name || "Step") }),
      node.active ? el("span", { class: "spinner", title: "running" }) : null,
      el("span", { class: "actions" },
        Array.isArray(node.logs) && node.logs.length > 0
          ? button("Logs", "logs", () => panel("show_logs_at_index", { index })) : null,
        button("Undo", "undo", () => panel("reverse_to_index", { index })),
        button("Retry", "retry", () => panel("retry_at_index", { index })),
        button("Delete", "delete", () => panel("delete_at_index", { index }))));
    li.append(head);
    if (input !== null) {
      li.append(el("div", { class: "user-input", text: input }));
    } else if (typeof step.description === "string" && step.description !== "") {
      li.append(markdown(step.description));
    }
    if (typeof step.prompt === "string" && node.active && !node.observation)
      li.append(el("div", { class: "prompt", text: step.prompt }));
    const error = errorOf(node);
    if (error) {
      li.classList.add("failed");
      li.append(el("div", { class: "error" },
        el("strong", { text: error.title }),
        el("pre", { text: error.text }),
        el("div", {},
          button("Retry", "retry", () => panel("retry_at_index", { index })),
          button("Delete", "delete", () => panel("delete_at_index", { index })))));
    }
    entries.push(li);
  });
  const nearBottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 80;
  list.replaceChildren(...entries);
  if (nearBottom) window.scrollTo(0, document.body.scrollHeight);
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

function onState(s) {
  state = s;
  renderHistory();
  renderContext();
  updateCompletions();
  $("send").disabled = false;
  document.body.classList.toggle("busy", !!s.active);
}

// ---- the IDE side's questions and notes

function onAsk(m) {
  const yes = m.kind === "diff" ? "Accept" : "Run";
  const no = m.kind === "diff" ? "Reject" : "Skip";
  const card = el("div", { class: `question ${m.kind}`, id: `question-${m.id}` },
    el("div", { text: m.question }),
    m.kind === "command" ? el("pre", { class: "command", text: `$ ${m.subject}` })
      : el("pre", { class: "diff" }, ...diffLines(m.subject.split("\n"))),
    el("div", { class: "buttons" },
      button(yes, "yes " + (m.kind === "diff" ? "accept" : "run"), () => send({ type: "answer", id: m.id, yes: true })),
      button(no, "no " + (m.kind === "diff" ? "reject" : "skip"), () => send({ type: "answer", id: m.id, yes: false }))));
  $(`question-${m.id}`)?.remove();
  $("questions").append(card);
  card.scrollIntoView({ block: "nearest" });
}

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

function submit() {
  const text = $("input").value.trim();
  if (!text) return;
  const timeline = (state && state.history && state.history.timeline) || [];
  const index = state && state.history ? state.history.current_index : -1;
  const current = timeline[index];
  // A step that waits for the user's answer takes the text.
  if (current && current.active && current.step && typeof current.step.prompt === "string" && !current.observation)
    panel("step_user_input", { input: text, index });
  else
    panel("main_input", { input: text });
  $("input").value = "";
  updateCompletions();
}

$("ask").addEventListener("submit", (e) => { e.preventDefault(); submit(); });
$("input").addEventListener("input", updateCompletions);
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
  }
});

// ---- the context picker

let searchTimer = null;
$("search").addEventListener("input", () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    const query = $("search").value.trim();
    if (!query) { $("hits").replaceChildren(); return; }
    send({ type: "search", id: ++searchId, query });
  }, 150);
});

function onSearch(m) {
  if (m.id !== searchId) return; // an older search's answer
  const hits = $("hits");
  if (m.error) { hits.replaceChildren(el("li", { class: "warn", text: m.error })); return; }
  if (!m.hits || m.hits.length === 0) {
    hits.replaceChildren(el("li", { class: "dim", text: `Nothing matches "${m.query}".` }));
    return;
  }
  hits.replaceChildren(...m.hits.map((h) =>
    el("li", { class: "hit" },
      button("Add", "add", () => {
        panel("select_context_item", { id: h.id, query: m.query });
        hits.replaceChildren();
        $("search").value = "";
      }),
      el("span", { class: "name", text: ` ${h.name || h.id}` }),
      h.where ? el("span", { class: "dim", text: ` ${h.where}` }) : null)));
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

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(TOKEN)}`);
  socket.addEventListener("open", () => {
    $("connection").textContent = "connected";
    $("connection").className = "badge ok";
  });
  socket.addEventListener("close", () => {
    $("connection").textContent = "disconnected";
    $("connection").className = "badge bad";
    $("questions").replaceChildren();
    setTimeout(connect, 2000);
  });
  socket.addEventListener("message", (event) => {
    let m;
    try { m = JSON.parse(event.data); } catch { return; }
    switch (m.type) {
      case "hello":
        $("where").textContent = `${m.workspace} · session ${m.session_id}`;
        $("notes").replaceChildren();
        $("questions").replaceChildren();
        $("live").hidden = true;
        break;
      case "state": onState(m.state); break;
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
