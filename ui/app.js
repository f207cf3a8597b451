"use strict";

// The page of the window "main". One classic script in sections: the shell
// (bridge, state, icons, toasts, hover descriptions, dialogs, keyboard,
// views, sidebar), the connection catalogue and forms, then the screens that
// build on them (file browser, drive control, account, settings), and the
// start-up at the end. Every text that comes from a provider, a record or
// another machine is set as text, never as markup.

// ======================================================================
// Shell: bridge
// ======================================================================

const bridge = window.__VELLORA__;

function invoke(cmd, args) {
  if (!bridge) return Promise.reject("the native bridge is not available");
  return bridge.invoke(cmd, args || {});
}

function listen(event, cb) {
  if (!bridge) return Promise.reject("the native bridge is not available");
  return bridge.listen(event, (msg) => cb(msg ? msg.payload : undefined));
}

function setWindowTitle(title) {
  try {
    if (bridge) bridge.setTitle(title).catch(() => {});
  } catch (e) {
    // a refused or missing title service changes nothing
  }
}

// Text of a failure as the commands give it: a sentence, or a record with a message.
function errText(err) {
  if (err && typeof err === "object" && typeof err.message === "string") return err.message;
  return String(err);
}

function $(id) {
  return document.getElementById(id);
}

// ======================================================================
// Shell: page state and preferences
// ======================================================================

const state = {
  connections: [],
  functional: new Set(),
  view: "empty",
  selectedType: null,
  editingId: null,
  formIsNew: true,
  selectedConnId: null,
  browserPath: "/",
  selectedEntry: null,
  mounts: [],
  mounted: new Set(),
  mountAvailable: false,
  mountNote: "",
  _lastEntries: null,
  browseSeq: 0,
  previewEntry: null,
  _fileText: null,
  draggingOut: false,
  showHidden: false,
  driveWorking: new Set(), // connection ids whose mount or eject runs
  mountFailed: new Set(), // names of connections whose auto-mount failure was shown
  notices: [], // files the drives could not send, shown until dismissed
  uploads: undefined, // the host's last report of the uploads by drive (see driveUploads)
  signIns: [], // connections whose server refused their sign-in, one each, shown until dismissed
  leftAtOrigin: [], // files a drive could not keep, left on the server under a hidden name, until dismissed
};

function loadPref(k) {
  try {
    const v = window.localStorage.getItem("vellora." + k);
    return v === null ? undefined : v;
  } catch (e) {
    return undefined;
  }
}

function savePref(k, v) {
  try {
    window.localStorage.setItem("vellora." + k, v);
  } catch (e) {
    // the choice holds until the page is reloaded
  }
}

state.showHidden = loadPref("showHidden") === "1";

function setMountState(list) {
  state.mounts = Array.isArray(list) ? list : [];
  state.mounted = new Set(state.mounts.map((m) => m.id));
}

// ======================================================================
// Shell: line icons
// ======================================================================

// 20 x 20 drawings: [kind, attributes] pairs.
const ICONS = {
  plus: [["path", { d: "M10 4v12M4 10h12" }]],
  minus: [["path", { d: "M4 10h12" }]],
  pencil: [["path", { d: "M13.5 3.5l3 3L7 16H4v-3zM11.5 5.5l3 3" }]],
  gear: [
    ["circle", { cx: 10, cy: 10, r: 2.4 }],
    ["path", { d: "M10 2.5v2.2M10 15.3v2.2M2.5 10h2.2M15.3 10h2.2M4.7 4.7l1.6 1.6M13.7 13.7l1.6 1.6M4.7 15.3l1.6-1.6M13.7 6.3l1.6-1.6" }],
    ["circle", { cx: 10, cy: 10, r: 5.3 }],
  ],
  person: [
    ["circle", { cx: 10, cy: 6.5, r: 3.2 }],
    ["path", { d: "M3.5 17.5c0-3.6 2.9-5.8 6.5-5.8s6.5 2.2 6.5 5.8" }],
  ],
  up: [["path", { d: "M10 16V4M5 9l5-5 5 5" }]],
  refresh: [["path", { d: "M16 10a6 6 0 0 1-10.4 4.1M4 10a6 6 0 0 1 10.4-4.1M14.8 2.8v3.4h-3.4M5.2 17.2v-3.4h3.4" }]],
  upload: [["path", { d: "M10 13V3.5M6 7.5l4-4 4 4M3 12v4.5h14V12" }]],
  download: [["path", { d: "M10 3.5V13M6 9l4 4 4-4M3 12v4.5h14V12" }]],
  "folder-plus": [["path", { d: "M2.5 5v10.5h15V7.5h-7.2l-2-2.5zM10 9v4.5M7.8 11.2h4.4" }]],
  trash: [["path", { d: "M3.5 5.5h13M8 5.5v-2h4v2M5 5.5l1 11h8l1-11M8.5 8.5v5M11.5 8.5v5" }]],
  eye: [
    ["path", { d: "M1.8 10S4.8 4.5 10 4.5 18.2 10 18.2 10 15.2 15.5 10 15.5 1.8 10 1.8 10z" }],
    ["circle", { cx: 10, cy: 10, r: 2.5 }],
  ],
  "eye-off": [
    ["path", { d: "M1.8 10S4.8 4.5 10 4.5 18.2 10 18.2 10 15.2 15.5 10 15.5 1.8 10 1.8 10z" }],
    ["circle", { cx: 10, cy: 10, r: 2.5 }],
    ["path", { d: "M3 3l14 14" }],
  ],
  drive: [
    ["path", { d: "M2.5 11.5h15v4.5h-15zM4 11.5l2-6.5h8l2 6.5" }],
    ["circle", { cx: 14.3, cy: 13.75, r: 0.8 }],
  ],
  eject: [["path", { d: "M10 4l6 7H4zM4 15h12" }]],
};

const SVG_NS = "http://www.w3.org/2000/svg";

function makeIcon(name) {
  const parts = ICONS[name];
  if (!parts) return null;
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 20 20");
  svg.setAttribute("class", "ico");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  for (const [kind, attrs] of parts) {
    const el = document.createElementNS(SVG_NS, kind);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    svg.appendChild(el);
  }
  return svg;
}

function applyIcons(root) {
  const els = [];
  if (root.matches && root.matches("[data-icon]")) els.push(root);
  els.push(...root.querySelectorAll("[data-icon]"));
  for (const el of els) {
    for (const old of Array.from(el.querySelectorAll(":scope > svg.ico"))) old.remove();
    const icon = makeIcon(el.getAttribute("data-icon"));
    if (icon) el.prepend(icon);
    const tip = el.getAttribute("data-tip");
    if (tip && !el.hasAttribute("aria-label") && !el.hasAttribute("aria-labelledby"))
      el.setAttribute("aria-label", tip);
  }
}

// ======================================================================
// Shell: toasts
// ======================================================================

let toastTimer = null;
let toastLasting = false;
let toastOverdue = false; // a lasting toast's time ran out while the pointer was on it

// A web address, or a path that begins with "/" or "~/": such a toast is
// read (or copied) rather than glanced at, so it stays LASTING_TOAST_MS at
// least, and while the pointer rests on it, unless it is dismissed.
const LASTING_TOAST = /\b[a-z][a-z0-9+.-]*:\/\/\S|(?:^|[\s"'(])~?\/[^\s"'\/]/i;
const LASTING_TOAST_MS = 15000;
const TOAST_MS = 3200;
const TOAST_GAP = 8; // px the toast keeps from any control
const TOAST_BOTTOM = 24; // px, its place above the window's bottom edge
// What a toast must never cover: what the top layer offers to press or to
// type a line in. Text areas and lists are read under it.
const CONTROLS = "button, input, select, a[href], .tile, .conn-item, .crumb.link";

function toast(msg, ms = TOAST_MS) {
  const el = $("toast");
  $("toast-text").textContent = msg;
  el.classList.remove("hidden");
  clearTimeout(toastTimer);
  toastLasting = LASTING_TOAST.test(msg);
  toastOverdue = false;
  toastTimer = setTimeout(toastDue, toastLasting ? Math.max(ms, LASTING_TOAST_MS) : ms);
  placeToast();
}

function toastDue() {
  toastTimer = null;
  if (toastLasting && $("toast").matches(":hover")) toastOverdue = true;
  else hideToast();
}

function hideToast() {
  clearTimeout(toastTimer);
  toastTimer = null;
  toastOverdue = false;
  $("toast").classList.add("hidden");
}

// The toast shows over the page, which never moves for it: at its place
// near the bottom when that covers no control of the top layer (the open
// dialog, else the window), otherwise at the nearest height that covers none.
function placeToast() {
  const el = $("toast");
  if (el.classList.contains("hidden")) return;
  el.style.bottom = TOAST_BOTTOM + "px";
  const layer = dialogStack.length ? dialogStack[dialogStack.length - 1].box : document;
  const box = el.getBoundingClientRect();
  const taken = [];
  for (const c of layer.querySelectorAll(CONTROLS)) {
    if (el.contains(c)) continue;
    const r = c.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && r.left < box.right + TOAST_GAP && r.right > box.left - TOAST_GAP) taken.push(r);
  }
  const free = (top) => !taken.some((r) => r.top < top + box.height + TOAST_GAP && r.bottom > top - TOAST_GAP);
  const tops = [];
  for (let d = 0; d <= innerHeight; d += 4) tops.push(box.top - d, box.top + d);
  const top = tops.find((t) => t >= 0 && t + box.height <= innerHeight && free(t));
  if (top !== undefined) el.style.bottom = Math.round(innerHeight - top - box.height) + "px";
}

function installToast() {
  $("toast-close").addEventListener("click", hideToast);
  $("toast").addEventListener("mouseleave", () => {
    if (toastOverdue) toastTimer = setTimeout(toastDue, TOAST_MS);
    toastOverdue = false;
  });
  window.addEventListener("resize", placeToast);
}

// Work that may wait on a silent host shows at once: the button names what
// runs and turns a spinner, so it is not taken for a dead button. Answers
// a function that puts the button back (unless something else relabelled
// it meanwhile).
function markBusy(btn, label) {
  const text = btn.textContent;
  btn.disabled = true;
  btn.textContent = label;
  btn.classList.add("busy");
  btn.setAttribute("aria-busy", "true");
  return () => {
    btn.classList.remove("busy");
    btn.removeAttribute("aria-busy");
    if (btn.textContent === label) btn.textContent = text;
    btn.disabled = false;
  };
}

// ======================================================================
// Shell: hover descriptions
// ======================================================================

const TIP_DELAY_MS = 450;
let tipTimer = null;
let tipTarget = null;

function showTip(target) {
  const tip = $("tip");
  const text = target.getAttribute("data-tip") || "";
  if (!text) {
    hideTip();
    return;
  }
  tip.textContent = text;
  tip.classList.remove("hidden");
  // A tip shown by a click or a key goes with the pointer or the focus.
  tipTarget = target;
  const r = target.getBoundingClientRect();
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  let x = r.left + r.width / 2 - w / 2;
  x = Math.max(8, Math.min(x, window.innerWidth - w - 8));
  let y = r.bottom + 8;
  if (y + h > window.innerHeight - 8) y = r.top - h - 8;
  tip.style.left = x + "px";
  tip.style.top = y + "px";
}

function hideTip() {
  clearTimeout(tipTimer);
  tipTimer = null;
  tipTarget = null;
  $("tip").classList.add("hidden");
}

function installTips() {
  document.addEventListener("mouseover", (ev) => {
    const el = ev.target.closest ? ev.target.closest("[data-tip]") : null;
    if (!el) return;
    clearTimeout(tipTimer);
    tipTarget = el;
    tipTimer = setTimeout(() => {
      if (tipTarget === el) showTip(el);
    }, TIP_DELAY_MS);
  });
  document.addEventListener("mouseout", (ev) => {
    if (!tipTarget) return;
    const to = ev.relatedTarget;
    if (to && tipTarget.contains(to)) return;
    if (ev.target === tipTarget || tipTarget.contains(ev.target)) hideTip();
  });
  document.addEventListener("mousedown", hideTip, true);
  document.addEventListener("focusout", (ev) => {
    if (tipTarget && (ev.target === tipTarget || tipTarget.contains(ev.target))) hideTip();
  });
  window.addEventListener("blur", hideTip);
}

// ======================================================================
// Shell: modal dialogs and the question dialog
// ======================================================================

const dialogStack = []; // { box, opener }

const FOCUSABLE = "button, input, textarea, select, a[href], [tabindex]";

function focusables(box) {
  return Array.from(box.querySelectorAll(FOCUSABLE)).filter((el) => {
    if (el.disabled) return false;
    if (el.hasAttribute("tabindex") && el.getAttribute("tabindex") === "-1" &&
        !el.matches("button, input, textarea, select, a[href]")) return false;
    return el.getClientRects().length > 0;
  });
}

function openDialog(box, focusEl) {
  if (!dialogStack.some((d) => d.box === box)) {
    const top = dialogStack[dialogStack.length - 1];
    if (top) top.box.inert = true;
    dialogStack.push({ box, opener: document.activeElement });
    $("app").inert = true;
  }
  box.classList.remove("hidden");
  const target = focusEl || focusables(box)[0];
  if (target) target.focus();
  placeToast();
}

function closeDialog(box) {
  box.classList.add("hidden");
  const at = dialogStack.findIndex((d) => d.box === box);
  if (at < 0) return;
  const [entry] = dialogStack.splice(at, 1);
  placeToast();
  const top = dialogStack[dialogStack.length - 1];
  if (top) top.box.inert = false;
  else $("app").inert = false;
  const opener = entry.opener;
  if (opener && opener !== document.body && document.contains(opener)) {
    opener.focus();
  } else if (top) {
    const first = focusables(top.box)[0];
    if (first) first.focus();
  } else {
    const row = document.querySelector("#file-list .file-row.selected");
    if (row) row.focus();
  }
}

function installFocusTrap() {
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Tab" || !dialogStack.length) return;
    const box = dialogStack[dialogStack.length - 1].box;
    const items = focusables(box);
    if (!items.length) {
      ev.preventDefault();
      return;
    }
    const active = document.activeElement;
    const inside = box.contains(active);
    if (ev.shiftKey) {
      if (!inside || active === items[0]) {
        ev.preventDefault();
        items[items.length - 1].focus();
      }
    } else if (!inside || active === items[items.length - 1]) {
      ev.preventDefault();
      items[0].focus();
    }
  }, true);
  document.addEventListener("focusin", (ev) => {
    if (!dialogStack.length) return;
    const box = dialogStack[dialogStack.length - 1].box;
    if (box.contains(ev.target)) return;
    const first = focusables(box)[0];
    if (first) first.focus();
  });
}

let askFinish = null;

function ask(message, options = {}) {
  const input = options.input === true;
  const box = $("ask");
  const field = $("ask-input");
  const ok = $("ask-ok");
  const cancel = $("ask-cancel");
  if (askFinish) askFinish(undefined);
  $("ask-msg").textContent = message;
  ok.textContent = options.okLabel || "OK";
  // A destructive answer is red, not the blue of a default button: the
  // question opens on Cancel.
  ok.className = options.destructive ? "danger" : "primary";
  field.classList.toggle("hidden", !input);
  field.value = options.value || "";
  return new Promise((resolve) => {
    const onOk = () => finish(input ? field.value : true);
    const onCancel = () => finish(undefined);
    const onKey = (ev) => {
      if (ev.key === "Enter") {
        if (ev.target instanceof HTMLButtonElement) return; // the button clicks itself
        ev.preventDefault();
        onOk();
      } else if (ev.key === "Escape") {
        ev.preventDefault();
        onCancel();
      }
    };
    const onBackdrop = (ev) => {
      if (ev.target === box) onCancel();
    };
    function finish(answer) {
      askFinish = null;
      ok.removeEventListener("click", onOk);
      cancel.removeEventListener("click", onCancel);
      box.removeEventListener("keydown", onKey);
      box.removeEventListener("click", onBackdrop);
      closeDialog(box);
      resolve(answer);
    }
    askFinish = finish;
    ok.addEventListener("click", onOk);
    cancel.addEventListener("click", onCancel);
    box.addEventListener("keydown", onKey);
    box.addEventListener("click", onBackdrop);
    // A question whose OK destroys something opens on Cancel: a Return meant
    // for the page must not answer it.
    openDialog(box, input ? field : options.destructive ? cancel : ok);
    if (input) field.select();
  });
}

// ======================================================================
// Shell: keyboard movement in lists and grids
// ======================================================================

function moveKey(ev, items, current, cols = 1) {
  if (ev.metaKey || ev.ctrlKey || ev.altKey) return null;
  if (!items.length) return null;
  const i = items.indexOf(current);
  let t;
  switch (ev.key) {
    case "ArrowDown": t = i + cols; break;
    case "ArrowUp": t = i - cols; break;
    case "ArrowRight": if (cols > 1) t = i + 1; break;
    case "ArrowLeft": if (cols > 1) t = i - 1; break;
    case "Home": t = 0; break;
    case "End": t = items.length - 1; break;
    default: break;
  }
  if (t === undefined) return null;
  ev.preventDefault();
  return items[Math.max(0, Math.min(items.length - 1, t))];
}

function setTabStop(items, active) {
  for (const el of items) el.tabIndex = el === active ? 0 : -1;
}

// ======================================================================
// Shell: views and the window title
// ======================================================================

const VIEWS = ["grid", "form", "browser", "empty", "account", "settings"];

function connectionById(id) {
  return state.connections.find((c) => c.id === id);
}

function showView(name) {
  state.view = name;
  hideTip();
  for (const v of VIEWS) $("view-" + v).classList.toggle("hidden", v !== name);
  placeToast();
  $("btn-account").classList.toggle("active", name === "account");
  $("btn-settings").classList.toggle("active", name === "settings");
  setUsageRefresh(name === "settings");
  let title = "Connections";
  if (name === "browser") {
    const c = connectionById(state.selectedConnId);
    title = c ? "Vellora - " + c.name : "Vellora";
  } else if (name === "account") {
    title = "Vellora Account";
  } else if (name === "settings") {
    title = "Vellora Settings";
  }
  setWindowTitle(title);
}

// ======================================================================
// Shell: sidebar, selection, removal, reload after a sync
// ======================================================================

function typeIcon(type) {
  const entry = CATALOGUE[connTypeKey(type)];
  return entry ? entry.icon : "icons/s3.png";
}

// Rows are kept and updated in place: a row replaced between a press and its
// release (a mount refresh lands between them) would swallow the click.
function renderSidebar() {
  const list = $("conn-list");
  const hadFocus = list.contains(document.activeElement);
  const focusedId = hadFocus && document.activeElement.dataset ? document.activeElement.dataset.id : null;
  const old = new Map(Array.from(list.querySelectorAll(".conn-item")).map((el) => [el.dataset.id, el]));
  const items = [];
  for (const c of state.connections) {
    const item = old.get(c.id) || newConnItem(c.id, list);
    old.delete(c.id);
    updateConnItem(item, c);
    items.push(item);
  }
  for (const gone of old.values()) gone.remove();
  items.forEach((item, i) => {
    if (list.children[i] !== item) list.insertBefore(item, list.children[i] || null);
  });
  const stop = items.find((el) => el.dataset.id === state.selectedConnId) ||
               items.find((el) => el.dataset.id === focusedId) || items[0];
  if (stop) {
    setTabStop(items, stop);
    if (hadFocus) stop.focus();
  }
}

function newConnItem(id, list) {
  const item = document.createElement("div");
  item.dataset.id = id;
  item.setAttribute("role", "button");
  const icon = document.createElement("img");
  icon.className = "type-icon";
  icon.alt = "";
  icon.draggable = false;
  const text = document.createElement("div");
  text.className = "conn-text";
  const name = document.createElement("span");
  name.className = "conn-name";
  text.appendChild(name);
  item.append(icon, text);
  item.addEventListener("click", () => selectConnection(id));
  item.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" || ev.key === " ") {
      ev.preventDefault();
      selectConnection(id);
      return;
    }
    const all = Array.from(list.querySelectorAll(".conn-item"));
    const next = moveKey(ev, all, item, 1);
    if (next && next !== item) selectConnection(next.dataset.id);
  });
  return item;
}

// Changes only what differs, so an unchanged row keeps its nodes.
function updateConnItem(item, c) {
  const cls = "conn-item" + (c.id === state.selectedConnId ? " selected" : "");
  if (item.className !== cls) item.className = cls;
  const icon = item.querySelector(".type-icon");
  const src = typeIcon(c.type);
  if (icon.getAttribute("src") !== src) icon.src = src;
  const text = item.querySelector(".conn-text");
  const name = text.querySelector(".conn-name");
  if (name.textContent !== c.name) name.textContent = c.name;
  let folder = text.querySelector(".conn-folder");
  const bucket = c.bucket && c.bucket !== "/" ? c.bucket : null;
  if (bucket && !folder) {
    folder = document.createElement("span");
    folder.className = "conn-folder";
    text.appendChild(folder);
  }
  if (bucket && folder.textContent !== bucket) folder.textContent = bucket;
  if (!bucket && folder) folder.remove();
  const badge = item.querySelector(".badge");
  if (state.mounted.has(c.id) && !badge) {
    const b = document.createElement("span");
    b.className = "badge";
    b.setAttribute("data-icon", "drive");
    b.setAttribute("data-tip", "Mounted as a drive");
    item.appendChild(b);
    applyIcons(b);
  } else if (!state.mounted.has(c.id) && badge) {
    badge.remove();
  }
}

async function selectConnection(id) {
  state.selectedConnId = id;
  state.browserPath = "/";
  state.selectedEntry = null;
  state._lastEntries = null;
  renderSidebar();
  showView("browser");
  // What is known now, at once: the previous connection's state must not stay.
  renderDriveControl();
  await browse("/");
  await refreshMountState();
}

function clearSelectionAndShow(view) {
  state.selectedConnId = null;
  renderSidebar();
  showView(view);
}

async function removeSelected() {
  const id = state.selectedConnId;
  if (!id) {
    toast("Select a connection to remove.");
    return;
  }
  const c = connectionById(id);
  const label = c ? "\"" + c.name + "\"" : "connection";
  const oauth = c ? isOAuthType(connTypeKey(c.type)) : false;
  const yes = await ask("Remove " + label + "? Its saved " + (oauth ? "sign-in" : "password") +
                        " is deleted too.", { okLabel: "Remove", destructive: true });
  if (!yes) return;
  // Files its drive still sends: the user waits for them, or they go to the
  // recovery folder, since no later mount sends them.
  if ((await askAboutPendingUploads({ kind: "remove", id })) === "cancel") return;
  try {
    await invoke("delete_connection", { id });
    state.connections = await invoke("list_connections");
    await syncLoginItem();
  } catch (err) {
    toast("Error: " + errText(err));
    return;
  }
  state.selectedConnId = null;
  renderSidebar();
  showView(state.connections.length ? "empty" : "grid");
}

async function reloadConnections() {
  let list;
  try {
    list = await invoke("list_connections");
  } catch (err) {
    return;
  }
  state.connections = list;
  const id = state.selectedConnId;
  if (id) {
    const c = connectionById(id);
    if (!c) {
      state.selectedConnId = null;
      if (state.view === "browser") showView(state.connections.length ? "empty" : "grid");
    } else if (state.view === "browser") {
      $("browser-title").textContent = c.name;
      setWindowTitle("Vellora - " + c.name);
    }
  }
  renderSidebar();
}

// ======================================================================
// Connection catalogue
// ======================================================================

const TYPES = ["s3", "backblaze", "webdav", "openstack", "ftp", "sftp", "pcloud",
               "dropbox", "gdrive", "onedrive", "box", "mega"];

const CATALOGUE = {
  s3: { label: "Amazon S3", icon: "icons/s3.png" },
  backblaze: { label: "Backblaze B2", icon: "icons/backblaze.png" },
  webdav: { label: "WebDAV", icon: "icons/webdav.png" },
  openstack: { label: "OpenStack Swift", icon: "icons/openstack.png" },
  ftp: { label: "FTP", icon: "icons/ftp.png" },
  sftp: { label: "SFTP", icon: "icons/ftp.png" },
  pcloud: { label: "pCloud", icon: "icons/pcloud.png" },
  dropbox: { label: "Dropbox", icon: "icons/dropbox.png" },
  gdrive: { label: "Google Drive", icon: "icons/gdrive.png" },
  onedrive: { label: "OneDrive", icon: "icons/onedrive.png" },
  box: { label: "Box", icon: "icons/box.png" },
  mega: { label: "Mega", icon: "icons/mega.png" },
};

const SERDE = {
  s3: "s3", backblaze: "backblaze", webdav: "webdav", openstack: "openstack", ftp: "ftp",
  sftp: "sftp", pcloud: "pcloud", dropbox: "dropbox", gdrive: "googledrive",
  onedrive: "onedrive", box: "box", mega: "mega",
};

const CONN = {
  s3: { endpoint: "https://s3.amazonaws.com", region: "us-east-1", oauth: false },
  backblaze: { endpoint: "https://s3.us-west-000.backblazeb2.com", region: "us-west-0", oauth: false },
  webdav: { endpoint: "https://dav.example.com/remote", region: "", oauth: false },
  openstack: { endpoint: "https://keystone.example.com/v3", region: "", oauth: false },
  ftp: { endpoint: "ftp.example.com", region: "", oauth: false },
  sftp: { endpoint: "sftp.example.com", region: "", oauth: false },
  pcloud: { endpoint: "https://api.pcloud.com", region: "", oauth: false },
  dropbox: { endpoint: "", region: "", oauth: true },
  gdrive: { endpoint: "", region: "", oauth: true },
  onedrive: { endpoint: "", region: "", oauth: true },
  box: { endpoint: "", region: "", oauth: true },
  mega: { endpoint: "", region: "", oauth: false },
};

// Field rows: [key, label, placeholder, options]; options: to ("record",
// "fields", "secret"), password, file, mfa.
function f(key, label, placeholder, options = {}) {
  const to = options.to || (key === "secret" ? "secret" : "record");
  return { key, label, placeholder: placeholder || "", to, password: !!options.password,
           file: !!options.file, mfa: !!options.mfa };
}
const NAME = f("name", "Name");
const PW = f("secret", "Password", "", { password: true });
const FOLDER = f("bucket", "Folder", "/");
const OAUTH_ID = (label) => f("client_id", label, "", { to: "fields" });
const OAUTH_SECRET = f("client_secret", "Client Secret", "", { to: "fields", password: true });

const FORMS = {
  s3: [NAME, f("access_key", "Access Key ID"),
       f("secret", "Secret Access Key", "", { password: true }),
       f("endpoint", "S3 endpoint", CONN.s3.endpoint), f("region", "Region", "us-east-1"),
       f("bucket", "Bucket", "my-bucket")],
  backblaze: [NAME, f("access_key", "Application Key ID"),
              f("secret", "Application Key", "", { password: true }),
              f("endpoint", "Endpoint", CONN.backblaze.endpoint), f("region", "Region", "us-west-0"),
              f("bucket", "Bucket", "my-bucket")],
  webdav: [NAME, f("endpoint", "WebDAV URL", CONN.webdav.endpoint), f("access_key", "Username"), PW,
           FOLDER],
  openstack: [NAME, f("endpoint", "Auth URL", CONN.openstack.endpoint), f("access_key", "Username"), PW,
              f("user_domain", "User domain", "Default", { to: "fields" }),
              f("project_domain", "Project domain", "Default", { to: "fields" }),
              f("project", "Project", "my-project", { to: "fields" }),
              f("bucket", "Container", "/")],
  ftp: [NAME, f("endpoint", "Host", CONN.ftp.endpoint), f("port", "Port", "21", { to: "fields" }),
        f("access_key", "Username"), PW, FOLDER],
  sftp: [NAME, f("endpoint", "Host", CONN.sftp.endpoint), f("port", "Port", "22", { to: "fields" }),
         f("access_key", "Username"), PW,
         f("key", "Private key file (optional)", "~/.ssh/id_ed25519", { to: "fields", file: true }),
         FOLDER],
  mega: [NAME, f("access_key", "Email"), PW,
         f("mfa", "Two-factor code (if enabled)", "123456", { to: "fields", mfa: true }), FOLDER],
  pcloud: [NAME, f("endpoint", "API host", CONN.pcloud.endpoint), f("access_key", "Username (email)"), PW,
           FOLDER],
  dropbox: [NAME, OAUTH_ID("Client ID"), OAUTH_SECRET, FOLDER],
  gdrive: [NAME, OAUTH_ID("Client ID"), OAUTH_SECRET, f("bucket", "Folder ID", "root")],
  onedrive: [NAME, OAUTH_ID("Client ID (App ID)"), OAUTH_SECRET, FOLDER],
  box: [NAME, OAUTH_ID("Client ID"), OAUTH_SECRET, FOLDER],
};

const AUTO_MOUNT_TEXT = "Mount as a drive automatically when I log in";
const AUTO_MOUNT_TIP = "Vellora opens in the background at login and mounts this connection in Finder.";
// GTK's file dialog shows hidden files with Ctrl+H.
const FILE_TIP = "Choose the file in Finder (in the dialog, press Ctrl+H to show hidden folders like .ssh)";
const BUCKETS_TIP = "List the buckets of this account to choose one";
// The S3-style types: their connections open in a bucket, which they cannot do without.
const BUCKET_TYPES = new Set(["s3", "backblaze"]);

function connTypeKey(name) {
  for (const key of TYPES) if (SERDE[key] === name) return key;
  return name;
}

function isOAuthType(key) {
  return !!(CONN[key] && CONN[key].oauth);
}

function isFunctional(key) {
  return state.functional.size === 0 || state.functional.has(SERDE[key]);
}

// ======================================================================
// Connection catalogue: the add grid
// ======================================================================

function gridColumns(grid) {
  const cols = getComputedStyle(grid).gridTemplateColumns.split(" ").filter((s) => s && s !== "none");
  return Math.max(1, cols.length);
}

function renderGrid() {
  const grid = $("type-grid");
  grid.textContent = "";
  const tiles = [];
  for (const key of TYPES) {
    if (!isFunctional(key)) continue;
    const tile = document.createElement("div");
    tile.className = "tile";
    tile.dataset.key = key;
    tile.setAttribute("role", "button");
    const img = document.createElement("img");
    img.src = CATALOGUE[key].icon;
    img.alt = "";
    img.draggable = false;
    const label = document.createElement("span");
    label.textContent = CATALOGUE[key].label;
    tile.append(img, label);
    tile.addEventListener("click", () => openForm(key, null));
    tile.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" || ev.key === " ") {
        ev.preventDefault();
        openForm(key, null);
        return;
      }
      const all = Array.from(grid.querySelectorAll(".tile"));
      const next = moveKey(ev, all, tile, gridColumns(grid));
      if (next) {
        setTabStop(all, next);
        next.focus();
      }
    });
    grid.appendChild(tile);
    tiles.push(tile);
  }
  if (tiles.length) setTabStop(tiles, tiles[0]);
}

// ======================================================================
// Connection catalogue: the connection form
// ======================================================================

function formInput(key) {
  return $("conn-form").querySelector('[name="' + key + '"]');
}

function markTyped(input) {
  input.addEventListener("input", () => { input.dataset.loaded = "1"; });
}

async function openForm(key, conn) {
  state.selectedType = key;
  state.editingId = conn ? conn.id : null;
  state.formIsNew = !conn;
  const oauth = isOAuthType(key);
  const entry = CATALOGUE[key] || { label: "", icon: "icons/s3.png" };
  $("form-icon").src = entry.icon;
  $("form-title").textContent = conn ? "Edit Connection" : entry.label;
  $("form-sub").textContent = oauth
    ? (conn ? "Reconnect, or update these settings for the account."
            : "Paste your app credentials, then Connect to sign in via your browser.")
    : (conn ? "Update the settings for this connection." : "Enter your credentials to connect and mount.");

  const form = $("conn-form");
  form.textContent = "";
  const defaults = CONN[key] || { endpoint: "", region: "" };
  const fields = (conn && conn.fields) || {};
  for (const field of FORMS[key] || []) {
    const id = "f-" + field.key;
    const label = document.createElement("label");
    label.htmlFor = id;
    label.textContent = field.label;
    const input = document.createElement("input");
    input.id = id;
    input.name = field.key;
    input.type = field.password ? "password" : "text";
    input.spellcheck = false;
    input.autocomplete = "off";
    if (field.placeholder) input.placeholder = field.placeholder;
    if (field.mfa) {
      input.inputMode = "numeric";
      input.autocomplete = "one-time-code";
    }
    if (field.key === "secret" || field.key === "client_secret") {
      input.value = "";
      input.dataset.loaded = "1";
      if (conn) {
        if (field.key === "secret" && !oauth) {
          fillStored(input, () => invoke("get_secret", { id: conn.id }), undefined);
        } else if (field.key === "client_secret") {
          fillStored(input, () => invoke("get_field_secret", { id: conn.id, key: "client_secret" }),
                     fields.client_secret);
        }
      }
    } else if (field.key === "mfa") {
      input.value = "";
    } else if (field.to === "fields") {
      input.value = conn ? fields[field.key] || "" : "";
    } else if (field.key === "name") {
      input.value = conn ? conn.name || "" : "New Connection";
    } else if (field.key === "endpoint") {
      input.value = conn ? conn.endpoint || "" : defaults.endpoint || "";
    } else if (field.key === "region") {
      input.value = conn ? conn.region || "" : defaults.region || "";
    } else if (field.key === "bucket") {
      input.value = conn ? conn.bucket || "/" : "/";
    } else if (field.key === "access_key") {
      input.value = conn ? conn.access_key || "" : "";
    }
    if (field.key === "client_id") input.addEventListener("input", updateConnectEnabled);
    input.addEventListener("keydown", onFormEnter);
    form.appendChild(label);
    if (field.file) {
      form.appendChild(withButton(input, "Choose\u2026", FILE_TIP, () => pickFile(input)));
    } else if (field.key === "bucket" && BUCKET_TYPES.has(key)) {
      const row = withButton(input, "Buckets\u2026", BUCKETS_TIP, () => listBuckets());
      row.lastChild.id = "btn-buckets";
      form.appendChild(row);
    } else {
      form.appendChild(input);
    }
  }
  form.appendChild(document.createElement("span"));
  const check = document.createElement("label");
  check.className = "check";
  check.setAttribute("data-tip", AUTO_MOUNT_TIP);
  const box = document.createElement("input");
  box.type = "checkbox";
  box.name = "auto_mount";
  box.checked = !!(conn && fields.auto_mount === "1");
  const text = document.createElement("span");
  text.textContent = AUTO_MOUNT_TEXT;
  check.append(box, text);
  form.appendChild(check);

  const works = isFunctional(key);
  const mount = $("btn-mount");
  mount.textContent = conn ? "Save" : "Mount";
  mount.disabled = !works;
  $("btn-test").disabled = !works;
  $("btn-test").classList.toggle("hidden", oauth);
  const connect = $("btn-connect");
  connect.classList.toggle("hidden", !oauth);
  connect.textContent = "Connect";
  connect.disabled = false;
  if (oauth) await refreshOAuthState(conn ? conn.id : null);
  showView("form");
}

// A field with a helper button beside it.
function withButton(input, label, tip, onClick) {
  const row = document.createElement("div");
  row.className = "with-file";
  const button = document.createElement("button");
  button.type = "button";
  button.className = "ghost";
  button.textContent = label;
  button.setAttribute("data-tip", tip);
  button.addEventListener("click", onClick);
  row.append(input, button);
  return row;
}

function onFormEnter(ev) {
  if (ev.key !== "Enter") return;
  ev.preventDefault();
  const connect = $("btn-connect");
  const mount = $("btn-mount");
  if (isOAuthType(state.selectedType) && !connect.disabled && mount.disabled) connectOAuth();
  else if (!mount.disabled) saveAndMount();
}

function editConnection(id) {
  const c = id ? connectionById(id) : null;
  if (!c) {
    toast("Select a connection to edit.");
    return;
  }
  return openForm(connTypeKey(c.type), c);
}

function fillStored(input, load, fallback) {
  input.dataset.loaded = "";
  markTyped(input);
  let failed = false;
  return Promise.resolve()
    .then(load)
    .then((v) => v, () => { failed = true; return undefined; })
    .then((answer) => {
      if (input.dataset.loaded === "1") return;
      const value = answer !== undefined && answer !== null ? answer : fallback;
      if ((value === undefined || value === null) && failed) return;
      input.value = value || "";
      input.dataset.loaded = "1";
    });
}

async function pickFile(input) {
  let answer;
  try {
    answer = await bridge.openDialog({ multiple: false, directory: false });
  } catch (err) {
    toast("Could not open the file picker: " + errText(err));
    return;
  }
  const path = Array.isArray(answer) ? answer[0] : answer;
  if (!path) return;
  input.value = path;
  input.focus();
}

async function refreshOAuthState(id) {
  if (!isOAuthType(state.selectedType)) return;
  if (id) state.editingId = id;
  let token = false;
  if (id) {
    try {
      const v = await invoke("get_secret", { id });
      token = typeof v === "string" && v !== "";
    } catch (err) {
      token = false;
    }
  }
  $("btn-connect").textContent = token ? "Reconnect" : "Connect";
  $("btn-mount").disabled = !token;
  updateConnectEnabled();
}

function updateConnectEnabled() {
  const id = formInput("client_id");
  if (!id) return;
  $("btn-connect").disabled = id.value.trim() === "";
}

function newUuid() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return h.slice(0, 8) + "-" + h.slice(8, 12) + "-" + h.slice(12, 16) + "-" + h.slice(16, 20) + "-" +
         h.slice(20);
}

function normalizeBucket(raw) {
  const t = String(raw || "").trim();
  if (t === "" || t === "/") return "/";
  return "/" + t.replace(/^\/+/, "").replace(/\/+$/, "");
}

// Google Drive and Box take the start folder as a folder id, not a path:
// a leading "/" would make every id unknown to them.
function startFolder(typeName, raw) {
  if (typeName === "googledrive" || typeName === "box") {
    const t = String(raw || "").trim();
    return t === "" ? "/" : t;
  }
  return normalizeBucket(raw);
}

const BUCKET_HOST =
  /^(https?:\/\/)([^./]+)\.((?:[a-z0-9-]+\.digitaloceanspaces\.com)|(?:s3[.-][a-z0-9.-]*amazonaws\.com))\/?$/i;

function splitBucketHost(conn) {
  if (conn.type !== "s3" && conn.type !== "backblaze") return conn;
  const m = BUCKET_HOST.exec(conn.endpoint || "");
  if (!m) return conn;
  const out = Object.assign({}, conn, { endpoint: m[1] + m[3] });
  if (conn.bucket === "/") out.bucket = "/" + m[2];
  return out;
}

function stripSecret(conn) {
  const out = Object.assign({}, conn);
  delete out.secret;
  return out;
}

// Secrets travel as typed: blanks around a password can be part of it.
function fieldValue(input) {
  if (!input) return "";
  if (input.name === "secret" || input.name === "client_secret") {
    return input.dataset.loaded === "1" ? input.value : "";
  }
  return input.value.trim();
}

function collectForm() {
  const key = state.selectedType;
  const type = SERDE[key] || key;
  const val = (k) => fieldValue(formInput(k));
  const extra = {};
  for (const field of FORMS[key] || []) if (field.to === "fields") extra[field.key] = val(field.key);
  const box = formInput("auto_mount");
  extra.auto_mount = box && box.checked ? "1" : "";
  const conn = {
    id: state.editingId || newUuid(),
    name: val("name") || "New Connection",
    type,
    endpoint: val("endpoint"),
    region: val("region"),
    access_key: val("access_key"),
    bucket: startFolder(type, val("bucket")),
    secret: val("secret"),
    fields: extra,
  };
  return splitBucketHost(conn);
}

async function saveAndMount() {
  const btn = $("btn-mount");
  if (btn.disabled) return;
  const done = markBusy(btn, state.formIsNew ? "Mounting\u2026" : "Saving\u2026");
  try {
    const rec = collectForm();
    state.editingId = rec.id;
    const oauth = isOAuthType(state.selectedType);
    const secretInput = formInput("secret");
    try {
      // An edit keeps the stored secret unless the field was typed into.
      const isNew = state.formIsNew;
      const keep = oauth || (!isNew && secretInput && secretInput.dataset.loaded !== "1");
      await invoke("save_connection", { conn: stripSecret(rec), secret: keep ? null : rec.secret });
      state.connections = await invoke("list_connections");
      await syncLoginItem();
      if (!isNew) {
        toast(state.mounted.has(rec.id)
          ? "Saved. Unmount and mount again to apply the changes to the drive." : "Saved.");
        await selectConnection(rec.id);
        return;
      }
      renderSidebar();
      if (oauth) await refreshOAuthState(rec.id);
      state.mountAvailable = await invoke("mount_available");
      state.mountNote = await invoke("mount_availability_note");
    } catch (err) {
      toast("Error: " + errText(err));
      return;
    }
    if (state.mountAvailable) {
      try {
        const m = await invoke("mount_connection", { id: rec.id });
        toast("Saved and mounted in Finder at " + m.mount_point);
      } catch (err) {
        toast("Saved. Drive mount failed: " + errText(err), 6000);
      }
    } else {
      toast("Saved. " + (state.mountNote || ""));
    }
    await selectConnection(rec.id);
  } finally {
    done();
  }
}

async function syncLoginItem() {
  const wanted = state.connections.some((c) => c.fields && c.fields.auto_mount === "1");
  try {
    const now = await invoke("get_launch_at_login");
    if (now !== wanted) await invoke("set_launch_at_login", { enabled: wanted });
  } catch (err) {
    toast("Could not update the login item: " + errText(err), 6000);
  }
}

async function connectOAuth() {
  const rec = collectForm();
  if (!isOAuthType(state.selectedType)) return;
  if (!rec.fields.client_id || rec.fields.client_id.trim() === "") {
    toast("Enter a Client ID before connecting.");
    return;
  }
  const btn = $("btn-connect");
  btn.disabled = true;
  const entry = CATALOGUE[state.selectedType];
  toast("Opening browser to sign in with " + (entry && entry.label ? entry.label : "your provider") + "\u2026");
  try {
    const text = await invoke("connect_oauth", { conn: rec });
    toast(String(text));
    state.connections = await invoke("list_connections");
    renderSidebar();
    await refreshOAuthState(rec.id);
  } catch (err) {
    toast("Connect failed: " + errText(err));
  } finally {
    btn.disabled = false;
  }
}

async function testConnection() {
  const rec = collectForm();
  const btn = $("btn-test");
  if (btn.disabled) return;
  const done = markBusy(btn, "Testing\u2026");
  try {
    if (BUCKET_TYPES.has(rec.type) && rec.bucket === "/") {
      // Without a bucket there is nothing to list but the account's buckets.
      const names = await fetchBuckets(rec);
      toast(names.length
        ? "Connected, but no bucket is chosen: this account has " + names.length +
          " bucket(s). Choose one under Bucket."
        : "Connected, but this account has no buckets yet. Create one with your provider first.", 6000);
      return;
    }
    const n = await invoke("test_connection", { conn: stripSecret(rec), secret: rec.secret || "" });
    toast("Connection OK \u2014 " + fmtCount(n) + (Number(n) === 1 ? " item" : " items") + " at root.");
  } catch (err) {
    toast("Connection failed: " + errText(err));
  } finally {
    done();
  }
}

// The account's buckets for the form's values, offered beside the Bucket field.
async function fetchBuckets(rec) {
  const answer = await invoke("list_buckets", { conn: stripSecret(rec), secret: rec.secret || "" });
  const names = Array.isArray(answer) ? answer.map(String) : [];
  offerBuckets(names);
  return names;
}

async function listBuckets() {
  const btn = $("btn-buckets");
  if (!btn || btn.disabled) return;
  const done = markBusy(btn, "Listing\u2026");
  try {
    const names = await fetchBuckets(collectForm());
    if (!names.length) toast("This account has no buckets yet.");
  } catch (err) {
    toast("Could not list the buckets: " + errText(err));
  } finally {
    done();
  }
}

// A choice of the listed buckets under the Bucket field; choosing one fills it.
function offerBuckets(names) {
  const input = formInput("bucket");
  if (!input) return;
  const old = $("bucket-choice");
  if (old) {
    old.previousElementSibling.remove();
    old.remove();
  }
  if (!names.length) return;
  const select = document.createElement("select");
  select.id = "bucket-choice";
  select.setAttribute("aria-label", "Buckets of this account");
  const first = document.createElement("option");
  first.value = "";
  first.disabled = true;
  first.selected = true;
  first.textContent = "Choose a bucket (" + names.length + ")";
  select.appendChild(first);
  for (const name of names) {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name;
    select.appendChild(option);
  }
  select.addEventListener("change", () => {
    if (!select.value) return;
    input.value = select.value;
    input.dispatchEvent(new Event("input"));
  });
  const row = input.closest(".with-file") || input;
  row.after(document.createElement("span"), select);
}

function cancelForm() {
  if (state.editingId && connectionById(state.editingId)) {
    selectConnection(state.editingId);
    return;
  }
  showView(state.connections.length ? "empty" : "grid");
}

// ======================================================================
// File browser: text and path functions
// ======================================================================

const PREVIEW_MAX = 1048576;
const EDIT_MAX = 10485760;

const KINDS = {
  pdf: "PDF document", txt: "Plain text", md: "Markdown", log: "Log file", json: "JSON",
  csv: "CSV document", xls: "Excel workbook", xlsx: "Excel workbook", doc: "Word document",
  docx: "Word document", png: "PNG image", jpg: "JPEG image", jpeg: "JPEG image", gif: "GIF image",
  svg: "SVG image", webp: "WebP image", zip: "ZIP archive", tar: "Tar archive", gz: "Gzip archive",
  mp3: "MP3 audio", wav: "WAV audio", mp4: "MPEG-4 movie", mov: "QuickTime movie", html: "HTML text",
  htm: "HTML text", php: "PHP script", js: "JavaScript", css: "CSS", py: "Python script",
  sh: "Shell script", sql: "SQL", xml: "XML", yml: "YAML", yaml: "YAML",
};

const GLYPH_PAGE = "\u{1F4C4}";
const GLYPH_PICTURE = "\u{1F5BC}\uFE0F";
const GLYPH_ARCHIVE = "\u{1F5DC}\uFE0F";
const GLYPHS = {
  pdf: "\u{1F4D5}", txt: GLYPH_PAGE, md: "\u{1F4DD}", log: "\u{1F4C3}", json: "\u{1F9FE}",
  csv: "\u{1F4CA}", xls: "\u{1F4CA}", xlsx: "\u{1F4CA}",
  png: GLYPH_PICTURE, jpg: GLYPH_PICTURE, jpeg: GLYPH_PICTURE, gif: GLYPH_PICTURE, svg: GLYPH_PICTURE,
  zip: GLYPH_ARCHIVE, tar: GLYPH_ARCHIVE, gz: GLYPH_ARCHIVE,
  mp3: "\u{1F3B5}", wav: "\u{1F3B5}", mp4: "\u{1F3AC}", mov: "\u{1F3AC}",
};

// A Finder-style folder in two blues on a 20 x 16 box, drawn 18 x 15.
const FOLDER_SVG = [
  ["path", { d: "M1 3.2C1 2.5 1.5 2 2.2 2h5l1.6 1.8h9c.7 0 1.2.5 1.2 1.2V13c0 .6-.5 1-1.2 1H2.2C1.5 14 1 13.6 1 13z",
             fill: "#3a8ee8" }],
  ["path", { d: "M1 5.6c0-.6.5-1 1.2-1h15.6c.7 0 1.2.4 1.2 1V13c0 .6-.5 1-1.2 1H2.2C1.5 14 1 13.6 1 13z",
             fill: "#5fb0f7" }],
];

let folderTemplate = null;

function folderGlyph() {
  if (!folderTemplate) folderTemplate = drawFolderGlyph();
  return folderTemplate.cloneNode(true);
}

function drawFolderGlyph() {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 20 16");
  svg.setAttribute("width", "18");
  svg.setAttribute("height", "15");
  svg.setAttribute("class", "folder-glyph");
  svg.setAttribute("aria-hidden", "true");
  for (const [kind, attrs] of FOLDER_SVG) {
    const el = document.createElementNS(SVG_NS, kind);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    svg.appendChild(el);
  }
  return svg;
}

function isHiddenName(name) {
  return String(name).startsWith(".");
}

function parentPath(p) {
  if (!p || p === "/") return "/";
  const trimmed = p.replace(/\/+$/, "");
  const at = trimmed.lastIndexOf("/");
  return at <= 0 ? "/" : trimmed.slice(0, at);
}

function joinPath(folder, name) {
  return (folder === "/" ? "" : folder) + "/" + name;
}

// A count with thousands separators, as the page's English texts write it.
function fmtCount(n) {
  return Number(n).toLocaleString("en-US");
}

function fmtSize(n) {
  if (n === null || n === undefined) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Number(n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? Math.round(v) + " B" : v.toFixed(1) + " " + units[i];
}

// Only texts that name a full date are read as one: browsers read partial
// server texts (an FTP listing's "Oct 13 18:52") each in their own way.
const FULL_DATE = /\d{4}-\d{2}-\d{2}|\b\d{4}\b/;

// Made once: building a formatter costs far more than using one, and a
// listing formats two dates per row.
let formats = null;
function dateFormats() {
  if (!formats) {
    formats = {
      time: new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" }),
      day: new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" }),
    };
  }
  return formats;
}

function fmtDate(raw) {
  if (raw === undefined || raw === null || raw === "") return "--";
  const text = String(raw);
  const d = FULL_DATE.test(text) ? new Date(text) : new Date(NaN);
  if (Number.isNaN(d.getTime())) return text;
  const time = dateFormats().time.format(d);
  const now = new Date();
  const sameDay = (a, b) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(d, now)) return "Today at " + time;
  if (sameDay(d, new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return "Yesterday at " + time;
  const day = dateFormats().day.format(d);
  return day + " at " + time;
}

function kindOf(e) {
  if (e.is_dir) return "Folder";
  const name = String(e.name);
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return "Document";
  const ext = name.slice(dot + 1).toLowerCase();
  return KINDS[ext] || ext.toUpperCase() + " file";
}

function fileIcon(name) {
  const text = String(name);
  const key = text.slice(text.lastIndexOf(".") + 1).toLowerCase();
  return GLYPHS[key] || GLYPH_PAGE;
}

// ======================================================================
// File browser: listing, path bar and the list
// ======================================================================

let previewSeq = 0;

async function browse(path) {
  const id = state.selectedConnId;
  if (!id) return;
  const seq = ++state.browseSeq;
  // Listing the shown folder again keeps the place in it; another starts at the top.
  const scroll = path === state.browserPath ? $("file-table").scrollTop : 0;
  state.browserPath = path;
  state.selectedEntry = null;
  state._lastEntries = null;
  renderCrumbs();
  const list = $("file-list");
  const focusWasInside = list.contains(document.activeElement);
  clearFileList();
  list.appendChild(loadingRow());
  list.setAttribute("aria-busy", "true");
  setStatus("Loading…");
  let entries;
  try {
    entries = await invoke("browse", { id, path });
  } catch (err) {
    if (seq !== state.browseSeq) return;
    list.removeAttribute("aria-busy");
    clearFileList();
    list.appendChild(messageRow("⚠️  Could not load: " + errText(err)));
    setStatus("Error");
    return;
  }
  if (seq !== state.browseSeq) return;
  list.removeAttribute("aria-busy");
  state._lastEntries = Array.isArray(entries) ? entries : [];
  renderFileList(state._lastEntries);
  if (scroll) {
    $("file-table").scrollTop = scroll;
    paintRows();
  }
  if (focusWasInside && (document.activeElement === document.body || !document.activeElement)) {
    const stop = list.querySelector('.file-row[tabindex="0"]');
    if (stop) stop.focus({ preventScroll: true });
  }
}

function setStatus(text) {
  $("status-bar").textContent = text;
}

function renderCrumbs() {
  const c = connectionById(state.selectedConnId);
  $("browser-title").textContent = c ? c.name : "";
  const bar = $("crumbs");
  bar.textContent = "";
  const base = c ? String(c.bucket || "").split("/").filter((s) => s) : [];
  const segs = state.browserPath.split("/").filter((s) => s);
  const crumbs = [];
  crumbs.push({ label: c ? c.name : "Root", target: base.length ? null : "/" });
  base.forEach((s, i) => crumbs.push({ label: s, target: i === base.length - 1 ? "/" : null }));
  segs.forEach((s, i) => crumbs.push({ label: s, target: "/" + segs.slice(0, i + 1).join("/") }));
  crumbs.forEach((cr, i) => {
    if (i) {
      const sep = document.createElement("span");
      sep.className = "crumb-sep";
      sep.textContent = "›";
      bar.appendChild(sep);
    }
    const el = document.createElement("span");
    el.textContent = cr.label;
    if (cr.target === null) {
      el.className = "crumb label";
    } else if (cr.target === state.browserPath) {
      el.className = "crumb current";
    } else {
      el.className = "crumb link";
      el.tabIndex = 0;
      el.setAttribute("role", "link");
      el.addEventListener("click", () => browse(cr.target));
      el.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter" || ev.key === " ") {
          ev.preventDefault();
          browse(cr.target);
        }
      });
    }
    bar.appendChild(el);
  });
  bar.title = "/" + base.concat(segs).join("/");
}

// A listing under way: a turning wheel where the rows will be.
function loadingRow() {
  const row = messageRow("Loading\u2026");
  row.classList.add("loading");
  const wheel = document.createElement("span");
  wheel.className = "spinner";
  wheel.setAttribute("aria-hidden", "true");
  row.prepend(wheel);
  return row;
}

function messageRow(text) {
  const row = document.createElement("div");
  row.className = "file-msg";
  row.textContent = text;
  return row;
}

function cell(cls, text) {
  const el = document.createElement("span");
  el.className = cls;
  el.textContent = text;
  return el;
}

// The list draws only the rows in view, so a folder of any size costs the
// same: every row is ROW_H tall and placed by its index, rows leaving the
// view are kept for reuse, and the row holding the keyboard (the selected
// one, else the first) stays drawn wherever it is.
const ROW_H = 24;
// Rows drawn beyond each edge of the view. The engine paints ahead of the
// view on its own; every row more is one more to restyle on each scroll step.
const ROW_SPARE = 3;
// dates: the listing's dates as shown, formatted once each.
const win = { shown: [], drawn: new Map(), pool: [], stop: 0, dates: { source: null, today: "", text: new Map() } };

// The drawn rows, in list order.
function fileRows() {
  return Array.from($("file-list").querySelectorAll(".file-row"));
}

function clearFileList() {
  const list = $("file-list");
  for (const row of win.drawn.values()) win.pool.push(row);
  win.drawn.clear();
  win.shown = [];
  list.textContent = "";
  list.style.height = "";
  list.removeAttribute("aria-activedescendant");
}

function renderFileList(all) {
  if (!all) return;
  const list = $("file-list");
  const shown = state.showHidden ? all : all.filter((e) => !isHiddenName(e.name));
  // Showing the same listing again (hidden names on or off) fills the drawn
  // rows in place: taking them out and putting them back costs the engine a
  // style pass over every row for nothing.
  const refill = shown.length > 0 && win.drawn.size > 0 && !list.contains(document.activeElement);
  if (!refill) clearFileList();
  if (win.dates.source !== all) win.dates = { source: all, today: "", text: new Map() };
  win.shown = shown;
  $("file-table").classList.toggle("with-perms", shown.some((e) => e.perms));
  if (!shown.length) {
    list.appendChild(messageRow("This folder is empty."));
  } else {
    list.style.height = shown.length * ROW_H + "px";
  }
  const selected = state.selectedEntry ? state.selectedEntry.path : null;
  win.stop = Math.max(0, selected === null ? 0 : shown.findIndex((e) => e.path === selected));
  if (refill) {
    const [first, last] = rowsInView();
    for (const [i, row] of Array.from(win.drawn)) {
      if (i >= first && i <= last) {
        fillRow(row, i);
      } else {
        row.remove();
        win.drawn.delete(i);
        win.pool.push(row);
      }
    }
  }
  paintRows();
  paintListStatus(all);
}

function newRow() {
  const row = document.createElement("div");
  row.setAttribute("role", "option");
  row.draggable = true;
  const name = document.createElement("span");
  name.className = "c-name";
  const label = document.createElement("span");
  label.className = "name-text";
  name.append(document.createElement("span"), label);
  row.append(name, cell("c-date", ""), cell("c-size", ""), cell("c-kind", ""), cell("c-perms", ""));
  return row;
}

function fillRow(row, i) {
  const e = win.shown[i];
  const selected = !!state.selectedEntry && state.selectedEntry.path === e.path;
  row._entry = e;
  row._index = i;
  row.className = "file-row" + (i % 2 ? " alt" : "") + (selected ? " selected" : "");
  // Moved rather than placed: a moved row is not laid out again.
  row.style.transform = "translateY(" + i * ROW_H + "px)";
  row.dataset.path = e.path;
  if (e.is_dir) row.dataset.dir = "1";
  else delete row.dataset.dir;
  row.setAttribute("aria-setsize", String(win.shown.length));
  row.setAttribute("aria-posinset", String(i + 1));
  row.setAttribute("aria-selected", selected ? "true" : "false");
  row.tabIndex = i === win.stop ? 0 : -1;
  const name = row.firstChild;
  const glyph = name.firstChild;
  if (e.is_dir) {
    if (!glyph.classList.contains("folder-glyph")) name.replaceChild(folderGlyph(), glyph);
  } else {
    let g = glyph;
    if (g.className !== "glyph-file") {
      g = document.createElement("span");
      g.className = "glyph-file";
      name.replaceChild(g, glyph);
    }
    g.textContent = fileIcon(e.name);
  }
  const label = name.lastChild;
  label.textContent = e.name;
  // Long names are cut with an ellipsis; the tip gives the whole name.
  label.title = e.name;
  const cells = row.children;
  cells[1].textContent = rowDate(e.modified);
  cells[2].textContent = e.is_dir ? "--" : fmtSize(e.size);
  // Near a limit the column's short form hides the difference: the tip has the bytes.
  const exact = e.is_dir ? "" : sizeText(e.size);
  cells[2].title = exact === cells[2].textContent ? "" : exact;
  cells[3].textContent = kindOf(e);
  cells[4].textContent = e.perms || "";
}

// A listing's dates repeat and formatting one costs more than the rest of a
// row; "Today" and "Yesterday" move on at midnight.
function rowDate(raw) {
  const today = new Date().toDateString();
  if (win.dates.today !== today) {
    win.dates.today = today;
    win.dates.text.clear();
  }
  let text = win.dates.text.get(raw);
  if (text === undefined) {
    text = fmtDate(raw);
    win.dates.text.set(raw, text);
  }
  return text;
}

// The index range of the rows in view, with spare rows at each side.
function rowsInView() {
  const table = $("file-table");
  const list = $("file-list");
  // A hidden table has no height yet: draw a window's worth.
  const height = table.clientHeight || window.innerHeight;
  const top = table.scrollTop - list.offsetTop;
  const first = Math.max(0, Math.floor(top / ROW_H) - ROW_SPARE);
  const last = Math.min(win.shown.length - 1, Math.floor((top + height) / ROW_H) + ROW_SPARE);
  return [first, last];
}

function paintRows() {
  if (!win.shown.length) return;
  const [first, last] = rowsInView();
  for (const [i, row] of win.drawn) {
    if ((i < first || i > last) && i !== win.stop && !row.contains(document.activeElement)) {
      row.remove();
      win.drawn.delete(i);
      win.pool.push(row);
    }
  }
  for (let i = first; i <= last; i++) drawRow(i);
  drawRow(win.stop);
}

// Draws row i when it is not drawn, keeping the rows in list order.
function drawRow(i) {
  if (i < 0 || i >= win.shown.length || win.drawn.has(i)) return;
  const row = win.pool.pop() || newRow();
  fillRow(row, i);
  let next = null;
  let nextIndex = Infinity;
  for (const [j, r] of win.drawn) {
    if (j > i && j < nextIndex) {
      next = r;
      nextIndex = j;
    }
  }
  $("file-list").insertBefore(row, next);
  win.drawn.set(i, row);
}

// Scrolls row i into view (below the sticky heading) and gives its element.
function showRow(i) {
  const table = $("file-table");
  const head = table.querySelector(".file-head");
  const top = $("file-list").offsetTop + i * ROW_H;
  const headH = head ? head.offsetHeight : 0;
  if (top - headH < table.scrollTop) table.scrollTop = top - headH;
  else if (top + ROW_H > table.scrollTop + table.clientHeight) table.scrollTop = top + ROW_H - table.clientHeight;
  paintRows();
  drawRow(i);
  return win.drawn.get(i);
}

// The status line counts the listed folder's entries.
function paintListStatus(all = state._lastEntries) {
  if (!all) return;
  const shown = state.showHidden ? all : all.filter((e) => !isHiddenName(e.name));
  const dirs = shown.filter((e) => e.is_dir).length;
  const hidden = all.length - shown.length;
  let status = fmtCount(shown.length) + (shown.length === 1 ? " item" : " items") + " (" + fmtCount(dirs) +
               (dirs === 1 ? " folder" : " folders") + ")";
  if (hidden > 0) status += " · " + fmtCount(hidden) + " hidden";
  setStatus(status);
}

// Selecting moves the highlight in place: a rebuild between the two clicks
// of a double-click would replace the row and lose the double-click.
function selectRow(row) {
  state.selectedEntry = row._entry;
  for (const r of $("file-list").querySelectorAll(".file-row.selected, .file-row[tabindex='0']")) {
    if (r === row) continue;
    r.classList.remove("selected");
    r.setAttribute("aria-selected", "false");
    r.tabIndex = -1;
  }
  row.classList.add("selected");
  row.setAttribute("aria-selected", "true");
  row.tabIndex = 0;
  const old = win.stop;
  win.stop = row._index;
  // The old stop may lie out of view; it need not stay drawn now.
  if (old !== win.stop) paintRows();
}

function goUp() {
  if (state.browserPath !== "/") browse(parentPath(state.browserPath));
}

function onListKey(ev) {
  const row = ev.target.closest && ev.target.closest(".file-row");
  if (!row) return;
  if (ev.key === "Enter") {
    ev.preventDefault();
    openEntry(row._entry);
    return;
  }
  if (ev.key === "Delete" || (ev.key === "Backspace" && (ev.metaKey || ev.ctrlKey))) {
    ev.preventDefault();
    deleteSelected();
    return;
  }
  if (ev.key === "Backspace" && !ev.altKey && !ev.shiftKey) {
    ev.preventDefault();
    goUp();
    return;
  }
  const next = moveKey(ev, win.shown, row._entry, 1);
  if (next && next !== row._entry) {
    const target = showRow(win.shown.indexOf(next));
    if (target) target.focus({ preventScroll: true });
  }
}

function openEntry(e) {
  if (e.is_dir) browse(e.path);
  else previewFile(e);
}

function paintHiddenButton() {
  const b = $("btn-hidden");
  b.setAttribute("data-icon", state.showHidden ? "eye" : "eye-off");
  b.setAttribute("data-tip", state.showHidden ? "Hidden files are shown — click to hide them"
                                              : "Hidden files are hidden — click to show them");
  b.setAttribute("aria-label", b.getAttribute("data-tip"));
  b.classList.toggle("active", state.showHidden);
  b.setAttribute("aria-pressed", state.showHidden ? "true" : "false");
  applyIcons(b);
}

function toggleHidden() {
  state.showHidden = !state.showHidden;
  savePref("showHidden", state.showHidden ? "1" : "0");
  if (!state.showHidden && state.selectedEntry && isHiddenName(state.selectedEntry.name)) {
    state.selectedEntry = null;
  }
  paintHiddenButton();
  renderFileList(state._lastEntries);
  // Placing the tip reads the layout: after the list, so the engine lays out once.
  showTip($("btn-hidden"));
}

// ======================================================================
// File browser: the preview and the editor
// ======================================================================

function base64Bytes(b64) {
  const bin = atob(b64 || "");
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// Text is UTF-8 without NUL; a byte-order mark stays part of it so saving writes it back.
function bytesToText(bytes) {
  if (bytes.includes(0)) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch (e) {
    return null;
  }
}

// A text area carries line breaks as LF only. A file whose breaks are all
// CRLF is edited as LF and saved as CRLF again; one with mixed breaks or a
// lone CR cannot be carried back unchanged and is not offered for editing.
function lineBreaks(text) {
  const cr = occurrences(text, "\r");
  if (!cr) return "lf";
  const crlf = occurrences(text, "\r\n");
  const lf = occurrences(text, "\n");
  return crlf === cr && crlf === lf ? "crlf" : null;
}

// Counted without building a list of matches: a file of megabytes has
// hundreds of thousands of line breaks.
function occurrences(text, what) {
  let n = 0;
  for (let i = text.indexOf(what); i !== -1; i = text.indexOf(what, i + what.length)) n++;
  return n;
}

function editorForm(text) {
  return lineBreaks(text) === "crlf" ? text.replace(/\r\n/g, "\n") : text;
}

function fileForm(editorText, original) {
  return lineBreaks(original) === "crlf" ? editorText.replace(/\n/g, "\r\n") : editorText;
}

function setBody(text) {
  $("modal-body").value = text;
}

// ---- the editor ----
// A text area lays out all of its text whenever it is filled: for a file of
// megabytes that froze the window for seconds. The text area holds a window
// of at most EDITOR_WINDOW lines of the text; a scroller around it has the
// height of the whole text, and the window moves as the view comes near its
// edge. The text area is never scrolled itself: it is as tall and wide as its
// lines, so the scroller shows the caret as it moves. The text area's own
// undo would start afresh whenever the window moves: the editor keeps its
// own history of edits over the whole text (Ctrl+Z, Ctrl+Shift+Z, Ctrl+Y).
// Read-only, the same window shows a big text in the preview.
const EDITOR_LINE = 14; // px, the editor's line height (styles.css)
const EDITOR_PAD = 8; // px, space around the text (styles.css)
// WebKit lays out a text area of 600 lines in about 50 ms on a machine
// without a GPU: the window is kept small.
const EDITOR_WINDOW = 100;
const EDITOR_MARGIN = 15; // lines left between the view and the window's edge

const ed = {
  text: "", // the whole text, as of the last move of the window
  start: 0, end: 0, // the window: text.slice(start, end) was put in the text area
  shown: "", // what was put there, to tell whether it changed
  first: 0, // line number of the window's first line
  after: 0, // lines below the window
  starts: [0], // where each line of text begins
  pending: null, // a selection [start, end] outside the window, kept for the next key
  editing: false, // the editor is open (else the window, if shown, is the read-only preview)
  windowed: false, // the preview shows its text through the window, read-only
  seen: "", // the text area's value as of the last edit taken into the history
  undo: [], // edits { at, removed, inserted, kind } against the whole text, oldest first
  redo: [],
  joinable: false, // the next edit may join the last one (typing or deleting in a run)
};

function windowLines() {
  return occurrences($("modal-editor").value, "\n") + 1;
}

function lineStarts(text) {
  const starts = [0];
  for (let i = text.indexOf("\n"); i !== -1; i = text.indexOf("\n", i + 1)) starts.push(i + 1);
  return starts;
}

function editorText() {
  const area = $("modal-editor");
  return ed.text.slice(0, ed.start) + area.value + ed.text.slice(ed.end);
}

// Takes what was typed in the window into the whole text.
function commitWindow() {
  const area = $("modal-editor");
  if (area.value === ed.shown) return;
  ed.text = editorText();
  ed.end = ed.start + area.value.length;
  ed.shown = area.value;
  ed.starts = lineStarts(ed.text);
}

function columns(text) {
  let widest = 0;
  for (const line of text.split("\n")) {
    let n = line.length;
    for (let i = line.indexOf("\t"); i !== -1; i = line.indexOf("\t", i + 1)) n += 3;
    widest = Math.max(widest, n);
  }
  return widest;
}

let editorCharWidth = 0;
// The scroller's width, read when the editor opens and when the window is
// resized: reading it on every move of the window would lay out the new
// lines once more.
let editorViewWidth = 0;

// Sizes the text area to its lines and the scroller's space to the whole text.
function fitEditor() {
  const area = $("modal-editor");
  const view = $("modal-editor-view");
  if (!editorCharWidth) {
    const probe = document.createElement("span");
    probe.className = "editor-probe";
    probe.textContent = "0".repeat(100);
    view.append(probe);
    editorCharWidth = probe.getBoundingClientRect().width / 100; // 0 while hidden: measured again
    probe.remove();
  }
  const lines = windowLines();
  area.style.top = EDITOR_PAD + ed.first * EDITOR_LINE + "px";
  // A line to spare below: nothing else is drawn there.
  area.style.height = (lines + 1) * EDITOR_LINE + "px";
  area.style.width = Math.max(editorViewWidth - 2 * EDITOR_PAD,
                              Math.ceil(columns(area.value) * (editorCharWidth || 8)) + 2 * EDITOR_LINE) + "px";
  $("modal-editor-space").style.height = 2 * EDITOR_PAD + (ed.first + lines + ed.after) * EDITOR_LINE + "px";
}

// Puts lines [first, first + EDITOR_WINDOW) of the text in the text area
// (first moved back when the text ends sooner), keeping the selection where
// it falls inside.
function placeWindow(first, select) {
  const area = $("modal-editor");
  const n = ed.starts.length;
  first = Math.max(0, Math.min(first, n - EDITOR_WINDOW));
  const last = Math.min(n, first + EDITOR_WINDOW);
  ed.first = first;
  ed.after = n - last;
  ed.start = ed.starts[first];
  // The line break before the next window stays outside this one.
  ed.end = last < n ? ed.starts[last] - 1 : ed.text.length;
  ed.shown = ed.text.slice(ed.start, ed.end);
  area.value = ed.shown;
  ed.seen = ed.shown;
  fitEditor();
  if (select && select[0] >= ed.start && select[1] <= ed.end) {
    area.setSelectionRange(select[0] - ed.start, select[1] - ed.start, select[2]);
    ed.pending = null;
  } else {
    area.setSelectionRange(0, 0);
    ed.pending = select || null;
  }
}

function lineOf(offset) {
  let lo = 0, hi = ed.starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (ed.starts[mid] <= offset) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function windowSelection() {
  const area = $("modal-editor");
  return [ed.start + area.selectionStart, ed.start + area.selectionEnd, area.selectionDirection];
}

// Moves the window when the view comes near its edge.
function followView() {
  const view = $("modal-editor-view");
  if (view.classList.contains("hidden")) return;
  const top = Math.floor((view.scrollTop - EDITOR_PAD) / EDITOR_LINE);
  const bottom = Math.ceil((view.scrollTop + view.clientHeight) / EDITOR_LINE);
  const lines = windowLines();
  const last = ed.first + lines;
  const nearTop = ed.first > 0 && top < ed.first + EDITOR_MARGIN;
  const nearEnd = ed.after > 0 && bottom > last - EDITOR_MARGIN;
  // After Select All the whole text is in the text area; once that
  // selection is gone, a window again.
  const area = $("modal-editor");
  const selectedAll = area.selectionStart === 0 && area.selectionEnd === area.value.length;
  const oversized = lines > 2 * EDITOR_WINDOW && !selectedAll;
  if (!nearTop && !nearEnd && !oversized) return;
  const keep = ed.pending || windowSelection();
  commitWindow();
  placeWindow(Math.floor((top + bottom - EDITOR_WINDOW) / 2), keep);
}

// A key pressed while the selection lies outside the window brings it back
// first, so that the key acts where the caret is; Control+Home and
// Control+End go to the ends of the whole text.
function editorKey(ev) {
  if (["Shift", "Control", "Alt", "Meta"].includes(ev.key)) return;
  const history = historyKey(ev);
  if (history) {
    ev.preventDefault();
    if (ed.editing) undoEdit(history === "redo");
    return;
  }
  if (/^(Arrow|Page|Home|End)/.test(ev.key)) ed.joinable = false;
  if (ed.first === 0 && ed.after === 0) {
    // The whole text is in the text area (it is short, or Select All took
    // it in): a long one goes back to a window once the selection is less.
    const area = $("modal-editor");
    const all = area.selectionStart === 0 && area.selectionEnd === area.value.length;
    if (!all && windowLines() > 2 * EDITOR_WINDOW) goToSelection(windowSelection());
    return;
  }
  let target = ed.pending;
  if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && (ev.key === "Home" || ev.key === "End")) {
    commitWindow();
    const anchor = ev.shiftKey ? (ed.pending || windowSelection()) : null;
    const to = ev.key === "Home" ? 0 : ed.text.length;
    target = anchor ? (to === 0 ? [0, anchor[1], "backward"] : [anchor[0], to, "forward"]) : [to, to];
    ev.preventDefault();
  } else if (!target) {
    return;
  }
  goToSelection(target);
}

function goToSelection(target) {
  const view = $("modal-editor-view");
  commitWindow();
  const caret = target[2] === "backward" ? target[0] : target[1];
  placeWindow(lineOf(caret) - EDITOR_WINDOW / 2, target);
  const line = lineOf(caret);
  if (line * EDITOR_LINE < view.scrollTop || (line + 1) * EDITOR_LINE + 2 * EDITOR_PAD > view.scrollTop + view.clientHeight)
    view.scrollTop = Math.max(0, line * EDITOR_LINE - view.clientHeight / 2);
}

// An edit that comes without a key (Paste from a menu) while the selection
// lies outside the window: the window goes back to the selection and the
// text goes in there; any other such edit is dropped rather than made at
// the wrong place.
function editorInput(ev) {
  if (ev.inputType === "historyUndo" || ev.inputType === "historyRedo") {
    ev.preventDefault();
    undoEdit(ev.inputType === "historyRedo");
    return;
  }
  if (!ed.pending) return;
  ev.preventDefault();
  goToSelection(ed.pending);
  const area = $("modal-editor");
  const text = ev.data ?? (ev.dataTransfer ? ev.dataTransfer.getData("text/plain") : null);
  if (!ev.inputType.startsWith("insert") || text === null) return;
  area.setRangeText(text, area.selectionStart, area.selectionEnd, "end");
  editorEdited(ev);
}

// ---- the editor's undo history ----

// "undo", "redo" or nothing for a key: Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y (the
// letter as typed, or the key's place where the layout types no Latin letter).
function historyKey(ev) {
  if (!(ev.ctrlKey || ev.metaKey) || ev.altKey) return null;
  const letter = /^[a-z]$/i.test(ev.key) ? ev.key.toLowerCase() : { KeyZ: "z", KeyY: "y" }[ev.code];
  if (letter === "z") return ev.shiftKey ? "redo" : "undo";
  if (letter === "y" && !ev.shiftKey) return "redo";
  return null;
}

// An edit in the text area goes into the history as what changed between
// its last value and now: the part between the common start and the common
// end, the end kept at or after the caret, where an edit leaves it.
function editorEdited(ev) {
  fitEditor();
  const area = $("modal-editor");
  const was = ed.seen;
  const now = area.value;
  if (now === was) return;
  ed.seen = now;
  let tail = 0;
  const tailMax = Math.max(0, Math.min(was.length, now.length - area.selectionEnd));
  while (tail < tailMax && was.charCodeAt(was.length - 1 - tail) === now.charCodeAt(now.length - 1 - tail)) tail++;
  let head = 0;
  const headMax = Math.min(was.length, now.length) - tail;
  while (head < headMax && was.charCodeAt(head) === now.charCodeAt(head)) head++;
  const edit = { at: ed.start + head, removed: was.slice(head, was.length - tail),
                 inserted: now.slice(head, now.length - tail), kind: (ev && ev.inputType) || "" };
  ed.redo = [];
  const last = ed.undo[ed.undo.length - 1];
  if (!(ed.joinable && last && joinEdit(last, edit))) ed.undo.push(edit);
  ed.joinable = true;
}

// Typing in a run is one step until a word begins after a space (a word
// and the spaces after it are one step); deleting in a run, backwards or
// forwards, is one step.
function joinEdit(last, edit) {
  if (edit.kind !== last.kind) return false;
  if (edit.kind === "insertText" && !edit.removed && edit.at === last.at + last.inserted.length &&
      !(/^\S/.test(edit.inserted) && /\s$/.test(last.inserted))) {
    last.inserted += edit.inserted;
    return true;
  }
  if (edit.kind === "deleteContentBackward" && !edit.inserted && !last.inserted &&
      edit.at + edit.removed.length === last.at) {
    last.at = edit.at;
    last.removed = edit.removed + last.removed;
    return true;
  }
  if (edit.kind === "deleteContentForward" && !edit.inserted && !last.inserted && edit.at === last.at) {
    last.removed += edit.removed;
    return true;
  }
  return false;
}

// Undoes the last edit (or redoes the last undone one) wherever it lies in
// the text: the window moves there, with what came back selected.
function undoEdit(redo) {
  const step = (redo ? ed.redo : ed.undo).pop();
  if (!step) return;
  (redo ? ed.undo : ed.redo).push(step);
  ed.joinable = false;
  const [put, take] = redo ? [step.inserted, step.removed] : [step.removed, step.inserted];
  commitWindow();
  ed.text = ed.text.slice(0, step.at) + put + ed.text.slice(step.at + take.length);
  ed.starts = lineStarts(ed.text);
  const end = step.at + put.length;
  goToSelection(redo ? [end, end] : [step.at, end]);
}

// The window's Edit menu sends Undo and Redo here first: the editor takes
// them while it has the focus; anything else is the web view's own.
function editCommand(name) {
  if (!ed.editing || document.activeElement !== $("modal-editor")) return false;
  undoEdit(name === "Redo");
  return true;
}

// Select All takes the whole text into the text area, however long that
// takes: what is done next with the selection must reach all of it.
function editorSelected() {
  const area = $("modal-editor");
  if ((ed.first === 0 && ed.after === 0) || area.selectionStart !== 0 || area.selectionEnd !== area.value.length) return;
  commitWindow();
  ed.first = 0;
  ed.after = 0;
  ed.start = 0;
  ed.end = ed.text.length;
  ed.shown = ed.text;
  area.value = ed.text;
  ed.seen = ed.text;
  fitEditor();
  area.select();
}

function fillEditor(text) {
  const view = $("modal-editor-view");
  editorViewWidth = view.clientWidth;
  ed.text = text;
  ed.starts = lineStarts(text);
  ed.pending = null;
  ed.undo = [];
  ed.redo = [];
  ed.joinable = false;
  placeWindow(0, [0, 0]);
  view.scrollTop = 0;
  view.scrollLeft = 0;
}

function installEditor() {
  const view = $("modal-editor-view");
  const area = $("modal-editor");
  let queued = false;
  view.addEventListener("scroll", () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      followView();
    });
  });
  area.addEventListener("keydown", editorKey);
  area.addEventListener("beforeinput", editorInput);
  area.addEventListener("mousedown", () => {
    ed.pending = null;
    ed.joinable = false;
  });
  area.addEventListener("input", editorEdited);
  area.addEventListener("select", editorSelected);
  window.addEventListener("resize", () => {
    if (view.classList.contains("hidden")) return;
    editorViewWidth = view.clientWidth;
    fitEditor();
  });
}

async function previewFile(e) {
  const seq = ++previewSeq;
  state.previewEntry = e;
  $("modal-title").textContent = e.name;
  const sized = e.size !== undefined && e.size !== null;
  $("modal-size").textContent = sized ? "  ·  " + sizeText(e.size) : "";
  // The last file's text goes before the dialog is laid out again.
  releasePreview();
  $("modal-editor").dataset.path = e.path;
  const edit = $("modal-edit");
  edit.classList.add("hidden");
  edit.textContent = "Edit";
  let cap = PREVIEW_MAX;
  if (!sized || e.size > PREVIEW_MAX) cap = EDIT_MAX;
  const noRead = sized && e.size > EDIT_MAX;
  setBody("Loading…");
  openDialog($("modal"));
  if (noRead) {
    setBody("This file is " + sizeText(e.size) + " — too large to preview or edit. Use Download.");
    return;
  }
  let b64;
  try {
    b64 = await invoke("read_file", { id: state.selectedConnId, path: e.path, maxBytes: cap });
  } catch (err) {
    if (seq !== previewSeq) return;
    setBody("Could not read file: " + errText(err));
    return;
  }
  if (seq !== previewSeq) return;
  const bytes = base64Bytes(b64);
  const n = bytes.length;
  const text = bytesToText(bytes);
  if (text === null) {
    setBody("[Binary file — " + fmtSize(n) + "]");
    return;
  }
  state._fileText = text;
  showText(text, n);
  if (n <= EDIT_MAX && lineBreaks(text) !== null) edit.classList.remove("hidden");
}

function setEdit(on) {
  const editor = $("modal-editor");
  ed.editing = on;
  const windowed = on || ed.windowed;
  $("modal-body").classList.toggle("hidden", windowed);
  $("modal-editor-view").classList.toggle("hidden", !windowed);
  editor.readOnly = !on;
  // Filled once shown: the window's width follows the scroller's.
  if (windowed) fillEditor(editorForm(state._fileText || ""));
  $("modal-edit").textContent = on ? "Close editor" : "Edit";
  $("modal-save").classList.toggle("hidden", !on);
  // The caret starts at the top, and the text stays there.
  if (on) editor.focus({ preventScroll: true });
}

// The preview shows a text: a short one in its own area, which wraps lines;
// a longer one, laid out whole, froze the window for seconds, so it is shown
// through the editor's window of lines, read-only. Opened or just saved, a
// text shows the same way: by its size in bytes, as the limits count.
function showText(text, bytes) {
  ed.windowed = bytes > PREVIEW_MAX;
  setBody(ed.windowed ? "" : text);
  setEdit(false);
}

// Lets go of the shown file's text, so the next file's dialog lays out
// nothing of it.
function releasePreview() {
  state._fileText = null;
  ed.windowed = false;
  setBody("");
  setEdit(false);
  fillEditor("");
}

function toggleEdit() {
  if (state._fileText === null) return;
  setEdit(!ed.editing);
}

// Ctrl+S (the key's place where the layout types no Latin letter).
function saveKey(ev) {
  if (!(ev.ctrlKey || ev.metaKey) || ev.altKey || ev.shiftKey) return false;
  return /^[a-z]$/i.test(ev.key) ? ev.key.toLowerCase() === "s" : ev.code === "KeyS";
}

function editorDirty() {
  return ed.editing && state._fileText !== null && editorText() !== editorForm(state._fileText);
}

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

// Sizes that read the same as a limit ("10.0 MB") carry their bytes too, so
// a file just past the limit does not read like one at it.
function sizeText(n) {
  const short = fmtSize(n);
  const near = [PREVIEW_MAX, EDIT_MAX].some((limit) => fmtSize(limit) === short);
  return near ? short + " (" + fmtCount(n) + " bytes)" : short;
}

// A text past EDIT_MAX saves, but the file cannot be opened for editing
// again: the user is told first and chooses.
async function saveBeyondLimit(size) {
  if (size <= EDIT_MAX) return true;
  return ask("The text is now " + fmtCount(size) + " bytes, more than the " +
             fmtCount(EDIT_MAX) + " bytes (" + fmtSize(EDIT_MAX) + ") of a file that can be " +
             "opened here. Once saved, this file can only be downloaded, not opened here again. Save anyway?",
             { okLabel: "Save Anyway", destructive: true });
}

async function saveEditedFile() {
  const editor = $("modal-editor");
  const path = editor.dataset.path;
  if (!path) return;
  const save = $("modal-save");
  const content = fileForm(editorText(), state._fileText || "");
  const size = utf8Length(content);
  save.disabled = true;
  try {
    if (!(await saveBeyondLimit(size))) return;
    await invoke("write_text", { id: state.selectedConnId, path, content });
    state._fileText = content;
    showText(content, size);
    $("modal-size").textContent = "  ·  " + sizeText(size);
    noteSaved(path, size);
    // Save, which had the focus, is hidden now: keep the keyboard in the dialog.
    $("modal-edit").focus();
    toast("Saved.");
  } catch (err) {
    toast("Save failed: " + errText(err));
  } finally {
    save.disabled = false;
  }
}

// The list shows a saved file's new size and date without listing the
// folder again; the date is this machine's time of the save, which Refresh
// replaces with the server's.
function noteSaved(path, size) {
  const modified = new Date().toISOString();
  const note = (e) => {
    if (e && e.path === path) Object.assign(e, { size, modified });
  };
  for (const e of state._lastEntries || []) note(e);
  note(state.previewEntry);
  for (const [i, row] of win.drawn) if (row._entry.path === path) fillRow(row, i);
}

async function closeModal() {
  if (editorDirty()) {
    const yes = await ask("Discard your unsaved changes?", { okLabel: "Discard", destructive: true });
    if (!yes) return;
  }
  releasePreview();
  closeDialog($("modal"));
  previewSeq++;
  state.previewEntry = null;
}

async function downloadPreviewed() {
  const e = state.previewEntry;
  if (!e) return;
  try {
    const local = await invoke("download", { id: state.selectedConnId, cloudPath: e.path });
    toast("Saved to " + local);
  } catch (err) {
    toast("Download failed: " + errText(err));
  }
}

// The copy that "Open with default app" saved and could not open: another
// try at the same, unchanged file opens that copy again instead of saving
// one more into Downloads.
let unopenedCopy = null;

async function openPreviewed() {
  const e = state.previewEntry;
  if (!e) return;
  const id = state.selectedConnId;
  const copy = { id, path: e.path, size: e.size, modified: e.modified };
  const same = unopenedCopy && ["id", "path", "size", "modified"].every((k) => unopenedCopy[k] === copy[k]);
  try {
    if (same) {
      const local = unopenedCopy.local;
      try {
        await invoke("open_path", { path: local });
        unopenedCopy = null;
        return;
      } catch (err) {
        // "{path}: {reason}": the copy is gone; any other failure stands.
        if (!errText(err).startsWith(local + ": ")) throw err;
        unopenedCopy = null;
      }
    }
    copy.local = await invoke("download", { id, cloudPath: e.path });
    try {
      await invoke("open_path", { path: copy.local });
      unopenedCopy = null;
    } catch (err) {
      unopenedCopy = copy;
      throw err;
    }
  } catch (err) {
    toast("Could not open: " + errText(err));
  }
}

// ======================================================================
// File browser: toolbar actions
// ======================================================================

async function upload() {
  let answer;
  try {
    answer = await bridge.openDialog({ multiple: false, directory: false });
  } catch (err) {
    toast("Upload failed: " + errText(err));
    return;
  }
  const localPath = Array.isArray(answer) ? answer[0] : answer;
  if (!localPath) return;
  const name = String(localPath).split(/[/\\]/).pop();
  setStatus("Uploading " + name + "…");
  try {
    await invoke("upload", { id: state.selectedConnId, cloudPath: joinPath(state.browserPath, name), localPath });
  } catch (err) {
    toast("Upload failed: " + errText(err));
    paintListStatus();
    return;
  }
  toast("Uploaded " + name);
  browse(state.browserPath);
}

async function newFolder() {
  const answer = await ask("New folder name:", { input: true, value: "New Folder", okLabel: "Create" });
  if (answer === undefined) return;
  const name = String(answer).trim();
  if (!name) return;
  if (name.includes("/") || name === "." || name === "..") {
    toast("Folder names can't contain \"/\" or be \".\" / \"..\".");
    return;
  }
  try {
    await invoke("mkdir_entry", { id: state.selectedConnId, path: joinPath(state.browserPath, name) });
  } catch (err) {
    toast("Could not create folder: " + errText(err));
    return;
  }
  toast("Created " + name);
  browse(state.browserPath);
}

async function downloadSelected() {
  const e = state.selectedEntry;
  if (!e) {
    toast("Select a file first.");
    return;
  }
  if (e.is_dir) {
    toast("To download a folder, drag it to Finder.");
    return;
  }
  setStatus("Downloading " + e.name + "…");
  try {
    const local = await invoke("download", { id: state.selectedConnId, cloudPath: e.path });
    toast("Saved to " + local);
  } catch (err) {
    toast("Download failed: " + errText(err));
  }
  paintListStatus();
}

async function deleteSelected() {
  const e = state.selectedEntry;
  if (!e) {
    toast("Select a file or folder first.");
    return;
  }
  const id = state.selectedConnId;
  let question = "Delete " + (e.is_dir ? "the folder \"" + e.name + "\" and everything in it"
                                       : "\"" + e.name + "\"") + "? This can't be undone.";
  const c = connectionById(id);
  const type = c ? String(c.type).toLowerCase() : "";
  if (e.is_dir && (type === "ftp" || type === "sftp")) question += " (FTP and SFTP servers only delete empty folders.)";
  const yes = await ask(question, { okLabel: "Delete", destructive: true });
  if (!yes) return;
  try {
    await invoke("remove_entry", { id, path: e.path, isDir: !!e.is_dir });
  } catch (err) {
    toast("Delete failed: " + errText(err));
    return;
  }
  toast("Deleted " + e.name);
  browse(state.browserPath);
}

function wireBrowser() {
  $("nav-up").addEventListener("click", () => browse(parentPath(state.browserPath)));
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "ArrowUp" || !ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    if (state.view !== "browser" || dialogStack.length || !$("modal").classList.contains("hidden")) return;
    ev.preventDefault();
    goUp();
  });
  $("btn-hidden").addEventListener("click", toggleHidden);
  $("btn-refresh").addEventListener("click", () => browse(state.browserPath));
  $("btn-upload").addEventListener("click", upload);
  $("btn-download").addEventListener("click", downloadSelected);
  $("btn-newfolder").addEventListener("click", newFolder);
  $("btn-delete").addEventListener("click", deleteSelected);
  const list = $("file-list");
  const rowOf = (ev) => (ev.target.closest ? ev.target.closest(".file-row") : null);
  list.addEventListener("click", (ev) => {
    const row = rowOf(ev);
    if (!row) return;
    selectRow(row);
    if (document.activeElement !== row) row.focus({ preventScroll: true });
  });
  list.addEventListener("focusin", (ev) => {
    const row = rowOf(ev);
    if (row && !row.classList.contains("selected")) selectRow(row);
  });
  list.addEventListener("dblclick", (ev) => {
    const row = rowOf(ev);
    if (row) openEntry(row._entry);
  });
  list.addEventListener("keydown", onListKey);
  const table = $("file-table");
  table.addEventListener("scroll", paintRows, { passive: true });
  if (window.ResizeObserver) new ResizeObserver(() => paintRows()).observe(table);
  installEditor();
  $("modal-close").addEventListener("click", closeModal);
  $("modal-edit").addEventListener("click", toggleEdit);
  $("modal-save").addEventListener("click", saveEditedFile);
  $("modal-download").addEventListener("click", downloadPreviewed);
  $("modal-open").addEventListener("click", openPreviewed);
  const modal = $("modal");
  modal.addEventListener("click", (ev) => {
    if (ev.target === modal) closeModal();
  });
  modal.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") {
      ev.preventDefault();
      closeModal();
    } else if (saveKey(ev)) {
      ev.preventDefault();
      if (ed.editing && !$("modal-save").disabled) saveEditedFile();
    }
  });
  paintHiddenButton();
}

// ======================================================================
// Drive control and drag and drop
// ======================================================================

// The desktop layer's events for a drag from outside the window.
const AUTO_MOUNT_POLL_MS = 4000;
const AUTO_MOUNT_WATCH_MS = 180000; // longer than any mount waits for a silent host
const DRAG_OVER = "vellora://drag-over";
const DRAG_LEAVE = "vellora://drag-leave";
const DRAG_DROP = "vellora://drag-drop";

function selectedMount() {
  return state.mounts.find((m) => m.id === state.selectedConnId) || null;
}

function showMountErrors(errors) {
  for (const text of Array.isArray(errors) ? errors : []) {
    toast("Could not mount " + text, 6000);
    const at = String(text).indexOf(": ");
    if (at > 0) state.mountFailed.add(String(text).slice(0, at));
  }
}

// A connection marked to mount at log-in that is neither mounted nor
// reported as failed: the start-up mount may still be running.
function autoMountPending() {
  return state.connections.some((c) => c.fields && c.fields.auto_mount === "1" &&
                                       !state.mounted.has(c.id) && !state.mountFailed.has(c.name));
}

// After the two start-up refreshes, keeps looking while an auto-mount is
// pending, so a slow failure shows when it comes rather than at the next click.
function watchAutoMounts(started) {
  if (!autoMountPending() || Date.now() - started > AUTO_MOUNT_WATCH_MS) return;
  setTimeout(() => refreshMountsQuiet().then(() => watchAutoMounts(started)), AUTO_MOUNT_POLL_MS);
}

function driveButton(cls, icon, label, tip) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.setAttribute("data-icon", icon);
  b.setAttribute("data-tip", tip);
  if (label) {
    const span = document.createElement("span");
    span.textContent = label;
    b.appendChild(span);
  }
  return b;
}

// Rebuilding the control also ends its working state.
function renderDriveControl() {
  const box = $("drive");
  if (!box) return;
  paintDriveUploads();
  // Unchanged, the control stays: a rebuild between the press and the
  // release of a click on it would lose the click.
  const m0 = selectedMount();
  const key = JSON.stringify([state.selectedConnId, m0 && m0.mount_point, state.mountAvailable, state.mountNote,
                              state.driveWorking.has(state.selectedConnId)]);
  if (box.dataset.key === key && box.firstChild) return;
  box.dataset.key = key;
  box.replaceChildren();
  box.className = "drive";
  const m = selectedMount();
  if (m) {
    box.classList.add("on");
    const open = driveButton("drive-open", "drive", "Mounted",
      "Mounted in Finder at " + m.mount_point + " \u2014 click to open");
    open.addEventListener("click", () => {
      invoke("open_path", { path: m.mount_point }).catch((err) => toast(errText(err)));
    });
    const eject = driveButton("drive-eject", "eject", "", "Unmount (eject) the drive");
    eject.addEventListener("click", () => setMounted(false));
    box.append(open, eject);
  } else {
    const tip = state.mountAvailable ? "Mount this connection as a drive in Finder"
      : (state.mountNote || "Drive mounting is unavailable on this system.");
    const mount = driveButton("drive-mount", "drive", "Mount", tip);
    mount.disabled = !state.mountAvailable;
    mount.addEventListener("click", () => setMounted(true));
    box.append(mount);
  }
  // A refresh landing while a mount or eject runs keeps the control working.
  if (state.driveWorking.has(state.selectedConnId)) showDriveWorking(box);
  applyIcons(box);
}

async function refreshMountState() {
  try {
    setMountState(await invoke("list_mounted"));
  } catch (err) {
    // the previous list stays
  }
  try {
    showMountErrors(await invoke("take_mount_errors"));
  } catch (err) {
    // nothing to show
  }
  renderDriveControl();
  renderSidebar();
}

// The browser view also redraws its drive control; other views only the sidebar.
async function refreshMountsQuiet() {
  if (state.view === "browser") return refreshMountState();
  try {
    setMountState(await invoke("list_mounted"));
    showMountErrors(await invoke("take_mount_errors"));
  } catch (err) {
    // skipped silently; the sidebar is drawn from what is known
  }
  renderSidebar();
}

function showDriveWorking(box) {
  box.dataset.key = "";
  box.classList.add("busy");
  for (const b of box.querySelectorAll("button")) b.disabled = true;
}

async function setMounted(on) {
  const id = state.selectedConnId;
  if (!id || state.driveWorking.has(id)) return;
  // Files still on their way to the origin: the user waits for them or
  // leaves them for the next mount (they are kept either way).
  if (!on && (await askAboutPendingUploads({ kind: "unmount", id })) === "cancel") return;
  state.driveWorking.add(id);
  showDriveWorking($("drive"));
  try {
    if (on) {
      setStatus("Mounting\u2026");
      const m = await invoke("mount_connection", { id });
      toast("Mounted in Finder at " + m.mount_point);
    } else {
      await invoke("unmount_connection", { id });
      toast("Drive unmounted.");
    }
  } catch (err) {
    toast((on ? "Mount failed: " : "Unmount failed: ") + errText(err), 6000);
  }
  state.driveWorking.delete(id);
  await refreshMountState();
  paintListStatus();
}

function lastSegment(path) {
  const parts = String(path).split("/").filter((x) => x);
  return parts.length ? parts[parts.length - 1] : String(path);
}

// The folder row under a position in device pixels and the folder that
// receives a drop there; null where nothing may be dropped.
function dropTarget(position) {
  if (state.view !== "browser" || !position) return null;
  const ratio = window.devicePixelRatio || 1;
  const el = document.elementFromPoint(position.x / ratio, position.y / ratio);
  if (!el) return null;
  const table = el.closest(".file-table");
  if (!table && !el.closest(".path-bar")) return null;
  const row = table ? el.closest("[data-dir]") : null;
  if (row && table.contains(row)) return { row, path: row.getAttribute("data-path") };
  return { row: null, path: state.browserPath };
}

function markDrop(target) {
  for (const r of document.querySelectorAll(".drop-into")) r.classList.remove("drop-into");
  for (const t of document.querySelectorAll(".file-table"))
    t.classList.toggle("drop-here", !!target && !target.row);
  if (target && target.row) target.row.classList.add("drop-into");
}

async function dropFiles(payload) {
  const target = dropTarget(payload && payload.position);
  markDrop(null);
  if (state.draggingOut || !target) return;
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  const id = state.selectedConnId;
  if (!paths.length || !id) return;
  const place = target.path === "/" ? "this folder" : '"' + lastSegment(target.path) + '"';
  const items = paths.length === 1 ? '"' + lastSegment(paths[0]) + '"' : fmtCount(paths.length) + " items";
  setStatus("Uploading " + items + "\u2026");
  try {
    const n = await invoke("upload_paths", { id, destDir: target.path, paths });
    toast("Uploaded " + filesWord(n) + " to " + place);
  } catch (err) {
    toast("Upload failed: " + errText(err), 6000);
  }
  await browse(state.browserPath);
}

// A row dragged out of the list: the web view cannot hand the file manager a
// file that is not here yet, so the native side runs the drag.
async function dragOut(ev, row) {
  const entry = row._entry;
  if (!entry) return;
  ev.preventDefault();
  selectRow(row);
  state.draggingOut = true;
  try {
    await invoke("drag_out", {
      id: state.selectedConnId,
      items: [{ name: entry.name, path: entry.path, is_dir: !!entry.is_dir }],
    });
  } catch (err) {
    toast("Could not start the drag: " + errText(err));
  }
  setTimeout(() => { state.draggingOut = false; }, 400);
}

function initDragDrop() {
  const subscribe = (event, cb) =>
    listen(event, cb).catch((err) => console.warn("drag and drop unavailable:", errText(err)));
  subscribe(DRAG_OVER, (p) => { if (!state.draggingOut) markDrop(dropTarget(p && p.position)); });
  subscribe(DRAG_LEAVE, () => markDrop(null));
  subscribe(DRAG_DROP, (p) => { dropFiles(p); });
  document.addEventListener("dragstart", (ev) => {
    const row = ev.target && ev.target.closest ? ev.target.closest(".file-table [data-path]") : null;
    if (row) dragOut(ev, row);
  });
}

// ======================================================================
// Account screens
// ======================================================================

const acct = {
  status: null,
  screen: "intro",
  email: "",
  password: "",
  recoveryKey: null,
};

function signedIn() {
  return !!(acct.status && acct.status.signed_in);
}

async function refreshAccount() {
  try {
    acct.status = await invoke("account_status");
  } catch (err) {
    acct.status = { signed_in: false };
  }
  const label = signedIn() && acct.status.email ? "Account: " + acct.status.email : "Account and sync";
  const button = $("btn-account");
  button.setAttribute("data-tip", label);
  button.setAttribute("aria-label", label);
}

async function openAccount(screen) {
  await refreshAccount();
  clearSelectionAndShow("account");
  showAccount(typeof screen === "string" ? screen : signedIn() ? "home" : "intro");
}

function initAccount() {
  refreshAccount();
  listen("sync-changed", () => reloadConnections()).catch((err) => console.error("sync events:", err));
  listen("account-changed", onAccountChanged).catch(() => {});
}

async function onAccountChanged() {
  const was = signedIn();
  await refreshAccount();
  if (state.view !== "account") return;
  if (was && !signedIn() && acct.screen === "home") {
    toast("This Mac was signed out of your Vellora account.", 5000);
    showAccount("intro");
    return;
  }
  if (acct.screen === "home") paintSyncStatus();
}

function showAccount(name) {
  if (!Object.prototype.hasOwnProperty.call(ACCOUNT_SCREENS, name)) name = "intro";
  acct.screen = name;
  const body = $("acct-body");
  body.textContent = "";
  ACCOUNT_SCREENS[name](body);
  const first = Array.from(body.querySelectorAll("button, input"))
    .find((el) => !(el instanceof HTMLInputElement && el.type === "checkbox"));
  if (first) first.focus();
}

function acctHead(title, sub) {
  $("acct-title").textContent = title;
  const p = $("acct-sub");
  p.textContent = sub || "";
  p.classList.toggle("hidden", !sub);
}

// ---- building blocks ----

function acctText(text) {
  const p = document.createElement("p");
  p.className = "acct-note";
  p.textContent = text;
  return p;
}

function acctForm(onSubmit) {
  const form = document.createElement("form");
  form.className = "form-grid acct-form";
  form.noValidate = true;
  form.autocomplete = "off";
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    onSubmit();
  });
  return form;
}

function acctField(form, label, name, type = "text", options = {}) {
  const id = "acct-" + name;
  const l = document.createElement("label");
  l.htmlFor = id;
  l.textContent = label;
  const input = document.createElement("input");
  input.id = id;
  input.name = name;
  input.type = type;
  input.spellcheck = false;
  input.autocomplete = options.autocomplete || "off";
  if (options.placeholder) input.placeholder = options.placeholder;
  if (options.value !== undefined) input.value = options.value;
  if (options.cls) input.className = options.cls;
  if (options.inputmode) input.inputMode = options.inputmode;
  if (options.maxLength) input.maxLength = options.maxLength;
  form.append(l, input);
  return input;
}

function acctEmailField(form) {
  return acctField(form, "Email", "email", "email", { autocomplete: "email", value: acct.email });
}

// A new password and its confirmation.
function acctNewPasswordFields(form, label) {
  const pw = acctField(form, label, "password", "password",
                       { autocomplete: "new-password", placeholder: "At least 10 characters" });
  const pw2 = acctField(form, "Confirm password", "password2", "password", { autocomplete: "new-password" });
  return [pw, pw2];
}

function acctCodeField(form) {
  return acctField(form, "Code", "code", "text", { autocomplete: "one-time-code", inputmode: "numeric",
                                                  cls: "acct-code", maxLength: 7 });
}

// Asks the server (through `command`) to mail the code again.
function acctResendBtn(err, command) {
  const resend = acctBtn("Send a new code", "ghost", () => acctRun(resend, "Sending\u2026", err, async () => {
    await invoke(command, { email: acct.email });
    toast("We sent a new code to " + acct.email + ".");
  }));
  return resend;
}

function acctBtn(label, style, onClick, type = "button") {
  const b = document.createElement("button");
  b.type = type === "submit" ? "submit" : "button";
  b.className = "btn " + style;
  b.textContent = label;
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

function acctActions(left, right) {
  const row = document.createElement("div");
  row.className = "form-actions acct-actions";
  const spacer = document.createElement("span");
  spacer.className = "spacer";
  row.append(...left, spacer, ...right);
  return row;
}

function acctError() {
  const p = document.createElement("p");
  p.className = "acct-error hidden";
  p.setAttribute("role", "alert");
  p.show = (message) => {
    p.textContent = message || "";
    p.classList.toggle("hidden", !message);
  };
  return p;
}

// One action per button at a time; a check that fails throws a CheckFailed.
class CheckFailed extends Error {}

function check(problem) {
  if (problem) throw new CheckFailed(problem);
}

async function acctRun(button, busyLabel, err, action) {
  if (button.disabled || button.acctBusy) return;
  button.acctBusy = true;
  const label = button.textContent;
  button.disabled = true;
  button.textContent = busyLabel;
  err.show("");
  try {
    await action();
  } catch (e) {
    err.show(e instanceof CheckFailed ? e.message : errText(e));
  } finally {
    button.acctBusy = false;
    button.disabled = false;
    button.textContent = label;
  }
}

function checkNewPassword(password, confirmation) {
  if (password.length < 10) return "Use a password with at least 10 characters.";
  if (password !== confirmation) return "The passwords don't match.";
  return "";
}

function checkCode(code) {
  const digits = (code.match(/[0-9]/g) || []).length;
  return digits === 6 ? "" : "Enter the 6-digit code from the email.";
}

// "just now", "5 minutes ago", "3 hours ago", "on <locale date and time>".
function ago(text) {
  if (!text) return "";
  const t = Date.parse(text);
  if (Number.isNaN(t)) return "";
  const s = (Date.now() - t) / 1000;
  if (s < 60) return "just now";
  if (s < 3600) {
    const m = Math.round(s / 60);
    return m + " minute" + (m === 1 ? "" : "s") + " ago";
  }
  if (s < 86400) {
    const h = Math.round(s / 3600);
    return h + " hour" + (h === 1 ? "" : "s") + " ago";
  }
  return "on " + new Date(t).toLocaleString();
}

// ---- screens ----

// A form screen: fields, an error line under the form, the main button as
// the form's submit button (so Return and a click are one action).
function acctMain(label, style) {
  return acctBtn(label, style, null, "submit");
}

const ACCOUNT_SCREENS = {
  intro(body) {
    acctHead("Vellora account", "Sync your connections across your Macs.");
    body.append(
      acctText("Your connections, passwords and keys are encrypted on this Mac before they are uploaded, " +
               "so not even the people who run the sync server can read them."),
      acctText("An account is optional. Without one, everything stays on this Mac."),
      acctActions([], [acctBtn("Sign in", "ghost", () => showAccount("signin")),
                       acctBtn("Create account", "primary", () => showAccount("create"))]));
  },

  create(body) {
    acctHead("Create an account", "Use the same account on each Mac you want to sync.");
    const err = acctError();
    const main = acctMain("Create account", "primary");
    const form = acctForm(() => acctRun(main, "Creating\u2026", err, async () => {
      const email = emailIn.value.trim();
      check(email ? "" : "Enter your email address.");
      check(checkNewPassword(pw.value, pw2.value));
      const reply = await invoke("account_register", { email, password: pw.value });
      acct.email = email;
      acct.password = pw.value;
      acct.recoveryKey = reply.recovery_key;
      showAccount("verify");
    }));
    const emailIn = acctEmailField(form);
    const [pw, pw2] = acctNewPasswordFields(form, "Password");
    form.append(acctActions([], [acctBtn("Cancel", "ghost", () => showAccount("intro")), main]));
    body.append(form, err, acctText("If you forget your password, only your recovery key can unlock your " +
                                    "synced connections. You'll get it in a moment."));
  },

  verify(body) {
    acctHead("Check your email", "Enter the 6-digit code we sent to " + acct.email + ".");
    const err = acctError();
    const main = acctMain("Verify", "primary");
    const form = acctForm(() => acctRun(main, "Verifying\u2026", err, async () => {
      check(checkCode(code.value));
      await invoke("account_verify", { email: acct.email, code: code.value, password: acct.password });
      acct.password = "";
      await refreshAccount();
      showAccount(acct.recoveryKey ? "recovery" : "home");
    }));
    const code = acctCodeField(form);
    const resend = acctResendBtn(err, "account_resend");
    const cancel = acctBtn("Cancel", "ghost", () => {
      acct.password = "";
      acct.recoveryKey = null;
      showAccount("intro");
    });
    form.append(acctActions([resend], [cancel, main]));
    body.append(form, err, acctText("No email after a few minutes? Check your spam folder or send a new code. " +
                                    "If this email already has an account, sign in instead."));
  },

  recovery(body) {
    acctHead("Save your recovery key", "If you forget your password, this key is the only way to keep your " +
             "synced connections. You'll only see it now.");
    const row = document.createElement("div");
    row.className = "acct-key-row";
    const key = document.createElement("div");
    key.className = "acct-key";
    key.id = "acct-key";
    key.textContent = acct.recoveryKey || "";
    const copy = acctBtn("Copy", "ghost small", () => copyRecoveryKey(key));
    row.append(key, copy);
    const tick = document.createElement("label");
    tick.className = "acct-check";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.id = "acct-saved";
    tick.append(box, document.createTextNode(" I saved my recovery key"));
    const go = acctBtn("Continue", "primary", () => {
      acct.recoveryKey = null;
      toast("Your account is ready. Your connections are syncing.");
      showAccount("home");
    });
    go.disabled = true;
    box.addEventListener("change", () => { go.disabled = !box.checked; });
    body.append(row, acctText("Keep it in a password manager or print it, and keep it private: with your email " +
                              "address, it unlocks your synced connections."), tick, acctActions([], [go]));
  },

  signin(body) {
    acctHead("Sign in", "Sign in to sync your connections with your other Macs.");
    const err = acctError();
    const main = acctMain("Sign in", "primary");
    const form = acctForm(() => acctRun(main, "Signing in\u2026", err, async () => {
      const email = emailIn.value.trim();
      check(email && pw.value ? "" : "Enter your email and password.");
      await invoke("account_login", { email, password: pw.value });
      acct.email = email;
      await refreshAccount();
      toast("Signed in. Your connections are syncing.");
      showAccount("home");
    }));
    const emailIn = acctEmailField(form);
    const pw = acctField(form, "Password", "password", "password", { autocomplete: "current-password" });
    const forgot = acctBtn("Forgot password?", "link-btn", () => {
      acct.email = emailIn.value.trim();
      showAccount("forgot");
    });
    form.append(acctActions([forgot], [acctBtn("Cancel", "ghost", () => showAccount("intro")), main]));
    const again = acctText("Didn't finish creating your account? You can ");
    again.append(acctBtn("create it again", "link-btn", () => {
      acct.email = emailIn.value.trim();
      showAccount("create");
    }), document.createTextNode(" with the same email."));
    body.append(form, err, again);
  },

  forgot(body) {
    acctHead("Forgot your password?", "Your synced connections are encrypted with it, so there are two ways back in.");
    const choice = (title, line, target) => {
      const b = acctBtn("", "acct-choice", () => showAccount(target));
      const t = document.createElement("strong");
      t.textContent = title;
      const l = document.createElement("span");
      l.textContent = line;
      b.append(t, l);
      return b;
    };
    body.append(
      choice("Use my recovery key", "Set a new password and keep your synced connections.", "recover"),
      choice("Reset with an email code",
             "If the recovery key is lost too. This erases your synced connections on the server.", "reset"),
      acctActions([acctBtn("Back", "ghost", () => showAccount("signin"))], []));
  },

  recover(body) {
    acctHead("Use your recovery key", "Set a new password. Your other Macs are signed out and need it to sign in again.");
    const err = acctError();
    const main = acctMain("Set new password", "primary");
    const form = acctForm(() => acctRun(main, "Checking\u2026", err, async () => {
      const email = emailIn.value.trim();
      check(email ? "" : "Enter your email address.");
      check(key.value.trim() ? "" : "Enter your recovery key.");
      check(checkNewPassword(pw.value, pw2.value));
      await invoke("account_recover", { email, recoveryKey: key.value, newPassword: pw.value });
      acct.email = email;
      await refreshAccount();
      toast("Password changed. Your connections are syncing.");
      showAccount("home");
    }));
    const emailIn = acctEmailField(form);
    const key = acctField(form, "Recovery key", "recovery", "text",
                          { placeholder: "XXXX-XXXX-XXXX-\u2026", cls: "acct-mono" });
    const [pw, pw2] = acctNewPasswordFields(form, "New password");
    form.append(acctActions([], [acctBtn("Back", "ghost", () => showAccount("forgot")), main]));
    body.append(form, err);
  },

  reset(body) {
    acctHead("Reset with an email code", "For when both the password and the recovery key are lost.");
    const warn = document.createElement("div");
    warn.className = "acct-warn";
    warn.setAttribute("role", "note");
    warn.textContent = "Resetting erases your synced connections on the server and signs out your other Macs. " +
      "The connections saved on this Mac are uploaded again afterwards. Connections that are only on your " +
      "other Macs stay there, and sync again once you sign in on them.";
    const err = acctError();
    const main = acctMain("Send code", "primary");
    const form = acctForm(() => acctRun(main, "Sending\u2026", err, async () => {
      const email = emailIn.value.trim();
      check(email ? "" : "Enter your email address.");
      await invoke("account_reset", { email });
      acct.email = email;
      showAccount("resetFinish");
    }));
    const emailIn = acctEmailField(form);
    form.append(acctActions([], [acctBtn("Back", "ghost", () => showAccount("forgot")), main]));
    body.append(warn, form, err);
  },

  resetFinish(body) {
    acctHead("Reset your password", "If " + acct.email + " has an account, we sent it a 6-digit code.");
    const err = acctError();
    const main = acctMain("Erase and reset", "danger solid");
    const form = acctForm(async () => {
      if (main.disabled || main.acctBusy) return;
      const problem = checkCode(code.value) || checkNewPassword(pw.value, pw2.value);
      err.show(problem);
      if (problem) return;
      // Held while the question is open, so a second press asks nothing.
      main.acctBusy = true;
      const yes = await ask("Erase your synced connections on the server and set a new password? " +
                            "Connections on this Mac are uploaded again.",
                            { okLabel: "Erase and reset", destructive: true });
      main.acctBusy = false;
      if (!yes) return;
      await acctRun(main, "Resetting\u2026", err, async () => {
        const reply = await invoke("account_reset_finish", { email: acct.email, code: code.value,
                                                             newPassword: pw.value });
        acct.recoveryKey = reply.recovery_key;
        await refreshAccount();
        showAccount("recovery");
      });
    });
    const code = acctCodeField(form);
    const [pw, pw2] = acctNewPasswordFields(form, "New password");
    const resend = acctResendBtn(err, "account_reset");
    form.append(acctActions([resend], [acctBtn("Back", "ghost", () => showAccount("reset")), main]));
    body.append(form, err);
  },

  home(body) {
    acctHead("Vellora account", (acct.status && acct.status.email) || "");
    const sync = acctSection("Sync");
    const row = document.createElement("div");
    row.className = "acct-sync-row";
    const line = document.createElement("span");
    line.id = "acct-sync-line";
    const err = acctError();
    err.id = "acct-sync-error";
    const now = acctBtn("Sync now", "ghost small", () => acctRun(now, "Syncing\u2026", err, async () => {
      acct.status = await invoke("account_sync");
      paintSyncStatus();
    }));
    row.append(line, now);
    sync.append(row, err);
    const macs = acctSection("Your Macs");
    const list = document.createElement("div");
    list.id = "acct-devices";
    list.className = "acct-devices";
    macs.appendChild(list);
    body.append(sync, macs, acctActions(
      [acctBtn("Change password", "ghost", () => showAccount("password")), acctBtn("Sign out", "ghost", signOutHere)],
      [acctBtn("Delete account\u2026", "danger", () => showAccount("delete"))]));
    paintSyncStatus();
    list.textContent = "Loading\u2026";
    loadDevices(list);
  },

  password(body) {
    acctHead("Change password", "Your other Macs are signed out and need the new password to sign in again.");
    const err = acctError();
    const main = acctMain("Change password", "primary");
    const form = acctForm(() => acctRun(main, "Changing\u2026", err, async () => {
      check(current.value ? "" : "Enter your current password.");
      check(checkNewPassword(pw.value, pw2.value));
      await invoke("account_change_password", { current: current.value, new: pw.value });
      toast("Password changed.");
      showAccount("home");
    }));
    const current = acctField(form, "Current password", "current", "password", { autocomplete: "current-password" });
    const [pw, pw2] = acctNewPasswordFields(form, "New password");
    form.append(acctActions([], [acctBtn("Cancel", "ghost", () => showAccount("home")), main]));
    body.append(form, err);
  },

  delete(body) {
    acctHead("Delete account", (acct.status && acct.status.email) || "");
    const warn = document.createElement("div");
    warn.className = "acct-warn";
    warn.textContent = "This deletes your Vellora account and the synced copy of your connections from the " +
      "server, right away. Connections saved on this Mac stay here. Your other Macs stop syncing.";
    const err = acctError();
    const main = acctMain("Delete account", "danger solid");
    const form = acctForm(() => acctRun(main, "Deleting\u2026", err, async () => {
      check(pw.value ? "" : "Enter your password to confirm.");
      await invoke("account_delete", { password: pw.value });
      await refreshAccount();
      toast("Your account was deleted. Your connections are still on this Mac.", 5000);
      showAccount("intro");
    }));
    const pw = acctField(form, "Password", "password", "password", { autocomplete: "current-password" });
    form.append(acctActions([], [acctBtn("Cancel", "ghost", () => showAccount("home")), main]));
    body.append(warn, form, err);
  },
};

function acctSection(title) {
  const s = document.createElement("section");
  s.className = "acct-section";
  const h = document.createElement("h3");
  h.textContent = title;
  s.appendChild(h);
  return s;
}

async function copyRecoveryKey(box) {
  const key = box.textContent;
  try {
    await navigator.clipboard.writeText(key);
    toast("Recovery key copied.");
    return;
  } catch (err) {
    // the clipboard refused: select the text and copy it the old way
  }
  const range = document.createRange();
  range.selectNodeContents(box);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch (err) {
    copied = false;
  }
  toast(copied ? "Recovery key copied." : "Select the key and copy it.");
}

function paintSyncStatus() {
  const line = $("acct-sync-line");
  const err = $("acct-sync-error");
  if (acct.screen !== "home" || !line || !err) return;
  const last = acct.status && acct.status.last_sync;
  line.textContent = last ? "Last synced " + ago(last) + "." : "Not synced yet.";
  err.show((acct.status && acct.status.last_error) || "");
}

async function loadDevices(list) {
  let devices;
  try {
    devices = await invoke("account_devices");
  } catch (err) {
    list.textContent = errText(err);
    if (err && err.code === "signed_out") {
      await refreshAccount();
      showAccount("intro");
    }
    return;
  }
  list.textContent = "";
  if (!devices.length) {
    list.textContent = "No Macs signed in.";
    return;
  }
  for (const d of devices) {
    const row = document.createElement("div");
    row.className = "acct-device";
    const text = document.createElement("div");
    text.className = "acct-device-text";
    const name = document.createElement("div");
    name.className = "acct-device-name";
    name.textContent = d.name + (d.current ? " (this Mac)" : "");
    const when = document.createElement("div");
    when.className = "acct-device-when";
    when.textContent = d.current ? "Signed in now"
      : d.last_seen_at ? "Last seen " + ago(d.last_seen_at) : "Signed in " + ago(d.created_at);
    text.append(name, when);
    const out = acctBtn("Sign out", "ghost small", () => (d.current ? signOutHere() : revokeDevice(d, list)));
    out.setAttribute("aria-label", "Sign out " + d.name);
    row.append(text, out);
    list.appendChild(row);
  }
}

async function revokeDevice(device, list) {
  const yes = await ask("Sign out \"" + device.name + "\"? It stops syncing until you sign in there again.",
                        { okLabel: "Sign out" });
  if (!yes) return;
  try {
    await invoke("account_revoke_device", { id: String(device.id) });
    toast("Signed out " + device.name + ".");
  } catch (err) {
    toast(errText(err), 5000);
  }
  loadDevices(list);
}

async function signOutHere() {
  const yes = await ask("Sign out of Vellora on this Mac? Your connections stay here but stop syncing.",
                        { okLabel: "Sign out" });
  if (!yes) return;
  try {
    await invoke("account_logout");
  } catch (err) {
    toast(errText(err), 5000);
  }
  await refreshAccount();
  toast("Signed out.");
  showAccount("intro");
}

// ======================================================================
// Settings and update screens
// ======================================================================

const MEMORY_MIN_MB = 128;
const MEMORY_MAX_MB = 4096;
const USAGE_REFRESH_MS = 5000;

const settingsUi = {
  usageTimer: null,
  savedLimit: null,
  // The value on its way to the native side.
  sending: null,
  // Return commits a changed field and then submits the form: one save.
  savedByChange: false,
};

function openSettings() {
  clearSelectionAndShow("settings");
  showSettingsError("");
  invoke("get_settings")
    .then((s) => {
      settingsUi.savedLimit = s.memory_limit_mb;
      $("set-memory").value = String(s.memory_limit_mb);
    })
    .catch((err) => showSettingsError("Could not load the settings: " + errText(err)))
    .finally(() => $("set-memory").focus());
}

// The problem of the field's text, or "" when the value is acceptable.
function memoryLimitProblem(text) {
  const t = String(text).trim();
  if (!/^[0-9]+$/.test(t)) return "Enter the memory limit as a whole number of MB.";
  const n = Number(t);
  if (n < MEMORY_MIN_MB || n > MEMORY_MAX_MB) {
    return "Enter a memory limit from " + MEMORY_MIN_MB + " to " + MEMORY_MAX_MB + " MB.";
  }
  return "";
}

function showSettingsError(message) {
  const line = $("set-memory-error");
  line.textContent = message;
  line.classList.toggle("hidden", !message);
  $("set-memory").setAttribute("aria-invalid", message ? "true" : "false");
}

async function saveMemoryLimit() {
  const field = $("set-memory");
  const problem = memoryLimitProblem(field.value);
  showSettingsError(problem);
  if (problem) return;
  const wanted = Number(field.value.trim());
  if (wanted === settingsUi.savedLimit || wanted === settingsUi.sending) return;
  settingsUi.sending = wanted;
  try {
    const saved = await invoke("set_settings", { settings: { memory_limit_mb: wanted } });
    settingsUi.savedLimit = saved.memory_limit_mb;
    field.value = String(saved.memory_limit_mb);
    toast("Memory limit set to " + saved.memory_limit_mb + " MB.");
    refreshUsage();
  } catch (err) {
    showSettingsError("Could not save the memory limit: " + errText(err));
  } finally {
    if (settingsUi.sending === wanted) settingsUi.sending = null;
  }
}

function refreshUsage() {
  invoke("memory_usage")
    .then((u) => {
      $("set-usage").textContent = u.app_mb === null || u.app_mb === undefined
        ? "Usage not available" : "Using " + u.app_mb + " MB";
    })
    .catch(() => { $("set-usage").textContent = ""; });
}

function setUsageRefresh(on) {
  if (settingsUi.usageTimer !== null) {
    clearInterval(settingsUi.usageTimer);
    settingsUi.usageTimer = null;
  }
  if (!on) return;
  refreshUsage();
  settingsUi.usageTimer = setInterval(refreshUsage, USAGE_REFRESH_MS);
}

function initSettings() {
  $("btn-settings").addEventListener("click", openSettings);
  const field = $("set-memory");
  field.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") settingsUi.savedByChange = false;
  });
  field.addEventListener("change", () => {
    settingsUi.savedByChange = true;
    saveMemoryLimit();
  });
  $("settings-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    if (settingsUi.savedByChange) {
      settingsUi.savedByChange = false;
      return;
    }
    saveMemoryLimit();
  });
  field.addEventListener("input", () => {
    // Once a problem is shown, each edit says at once whether it is mended.
    if (!$("set-memory-error").classList.contains("hidden")) showSettingsError(memoryLimitProblem(field.value));
  });
}

async function checkUpdates() {
  let version;
  try {
    version = await invoke("check_for_updates");
  } catch (err) {
    return;
  }
  if (!version) return;
  const label = "Update to v" + version;
  const bar = document.createElement("div");
  bar.id = "update-bar";
  bar.className = "update-bar";
  const text = document.createElement("span");
  text.textContent = "A new version of Vellora is available.";
  const button = document.createElement("button");
  button.type = "button";
  button.className = "primary";
  button.textContent = label;
  bar.append(text, button);
  const content = $("content");
  content.insertBefore(bar, content.firstChild);
  content.classList.add("has-update");
  content.style.setProperty("--update-bar-space", bar.offsetHeight + 26 + "px");
  button.addEventListener("click", async () => {
    button.disabled = true;
    button.textContent = "Downloading\u2026";
    try {
      await invoke("install_update");
      toast("Update installed \u2014 restarting\u2026");
    } catch (err) {
      button.disabled = false;
      button.textContent = label;
      toast("Update failed: " + errText(err));
    }
  });
}

// ======================================================================
// Files the drives could not send, and uploads still pending
// ======================================================================

// Shown one by one up to this many; the rest as one line.
const NOTICES_SHOWN = 3;
const PENDING_POLL_MS = 2000;
// Names of files a program keeps open, given in a question.
const OPEN_NAMES_SHOWN = 3;

function filesWord(n) {
  return fmtCount(n) + (n === 1 ? " file" : " files");
}

// Takes the notices the window has not shown yet (they are then shown).
async function takeNotices() {
  let list = [];
  try {
    list = await invoke("take_notices");
  } catch (err) {
    return;
  }
  if (!Array.isArray(list) || !list.length) return;
  for (const n of list.filter((x) => x && x.kind === "sign_in")) {
    state.signIns = state.signIns.filter((s) => s.connection !== n.connection).concat([n]);
  }
  state.leftAtOrigin = state.leftAtOrigin.concat(list.filter((x) => x && x.kind === "left_at_origin"));
  state.notices = state.notices.concat(list.filter((x) => x && !x.kind));
  renderNotices();
}

function revealRecovered(path) {
  invoke("reveal_recovered", path ? { path } : {}).catch((err) => toast(errText(err), 6000));
}

// No showLabel: the card has no button but its close.
function noticeCard(text, detail, showLabel, onShow, onClose) {
  const part = (tag, cls, content) => {
    const e = document.createElement(tag);
    e.className = cls;
    if (content) e.textContent = content;
    return e;
  };
  const close = part("button", "notice-close");
  close.type = "button";
  close.setAttribute("aria-label", "Dismiss");
  close.addEventListener("click", onClose);
  const body = part("div", "notice-body");
  body.append(part("p", "notice-text", text), part("p", "notice-sub", detail));
  const card = part("div", "notice");
  card.setAttribute("role", "alert");
  card.append(body);
  if (showLabel) {
    const show = part("button", "ghost small notice-show", showLabel);
    show.type = "button";
    show.addEventListener("click", onShow);
    card.append(show);
  }
  card.append(close);
  return card;
}

// A file a rename that did not finish set aside on the server, whose name
// another file took, and that could not be copied here: there is no local
// copy to show, only the name it stays under on the server.
function leftAtOriginCard(n, onClose) {
  const reason = String(n.reason || "").replace(/\.$/, "");
  return noticeCard(
    '"' + n.path + '" in ' + n.drive + " could not be kept: " + reason + ".",
    'It stays on the server as "' + n.hidden + '".',
    null,
    null,
    onClose);
}

// The files of a connection whose server refused its sign-in are kept and
// uploaded once the user signs in again; the card opens the connection's form.
function signInCard(n, onClose) {
  return noticeCard(
    "\"" + n.drive + "\" needs you to sign in again.",
    "The server refused the connection's password or token. Its files are kept and uploaded once you sign in again.",
    "Edit Connection",
    () => editConnection(n.connection),
    onClose);
}

// The notices take a band of their own at the bottom of the content pane
// (the views end above it), so they never cover a control.
function renderNotices() {
  const box = $("notices");
  if (!box) return;
  const list = state.notices;
  box.replaceChildren();
  state.signIns.forEach((n, i) => {
    box.append(signInCard(n, () => {
      state.signIns.splice(i, 1);
      renderNotices();
    }));
  });
  state.leftAtOrigin.forEach((n, i) => {
    box.append(leftAtOriginCard(n, () => {
      state.leftAtOrigin.splice(i, 1);
      renderNotices();
    }));
  });
  list.slice(0, NOTICES_SHOWN).forEach((n, i) => {
    const reason = String(n.reason || "").replace(/\.$/, "");
    box.append(noticeCard(
      '"' + n.path + '" could not be uploaded to ' + n.drive + ": " + reason + ".",
      "A copy is kept at " + n.saved,
      "Show in Folder",
      () => revealRecovered(n.saved),
      () => {
        state.notices.splice(i, 1);
        renderNotices();
      }));
  });
  const rest = list.length - NOTICES_SHOWN;
  if (rest > 0) {
    box.append(noticeCard(
      fmtCount(rest) + (rest === 1 ? " more file" : " more files") + " could not be uploaded.",
      "Copies are kept in Vellora Recovered Files in your home folder.",
      "Show Folder",
      () => revealRecovered(null),
      () => {
        state.notices.length = NOTICES_SHOWN;
        renderNotices();
      }));
  }
  box.classList.toggle("hidden",
    list.length === 0 && state.signIns.length === 0 && state.leftAtOrigin.length === 0);
  fitNotices();
}

function fitNotices() {
  const box = $("notices");
  const space = box.classList.contains("hidden") ? 0 : box.offsetHeight;
  $("content").style.setProperty("--notice-space", space + "px");
  placeToast();
}

// ---- uploads the drives still have to make ----
// The host's report: by drive, the files still to upload, those of them a
// program keeps open (uploaded once closed; some of their names), and those
// whose last upload failed (tried again). null: the host runs but its report
// could not be read, so nothing is known.

function driveUploads(report, id) {
  const v = report && typeof report === "object" ? report[id] : undefined;
  if (v && typeof v === "object") {
    return { pending: Number(v.pending) || 0, open: Number(v.open) || 0, failed: Number(v.failed) || 0,
             openNames: Array.isArray(v.open_names) ? v.open_names.map(String) : [] };
  }
  return { pending: Number(v) || 0, open: 0, failed: 0, openNames: [] };
}

// The uploads a question is about: one drive's, or every drive's at a quit.
function uploadsFor(report, q) {
  if (report === null) return null;
  const ids = q.kind !== "quit" ? [q.id] : Object.keys(report || {});
  const sum = { pending: 0, open: 0, failed: 0, openNames: [] };
  for (const id of ids) {
    const d = driveUploads(report, id);
    sum.pending += d.pending;
    sum.open += d.open;
    sum.failed += d.failed;
    sum.openNames.push(...d.openNames);
  }
  return sum;
}

// Which of the files a program keeps open, after a sentence that counted
// them all: "It waits for a program to close it: "a"." or "2 of them wait
// for programs to close them: "a", "b" and 1 more."
function openFilesText(u) {
  if (!u.open) return "";
  const names = u.openNames.slice(0, OPEN_NAMES_SHOWN).map((n) => '"' + n + '"');
  const more = u.open - names.length;
  if (more > 0) names.push(fmtCount(more) + " more");
  const list = names.length > 1 ? names.slice(0, -1).join(", ") + " and " + names[names.length - 1] : names[0];
  const who = u.open === u.pending ? (u.open === 1 ? "It waits" : "They wait")
    : fmtCount(u.open) + " of them " + (u.open === 1 ? "waits" : "wait");
  return who + (u.open === 1 ? " for a program to close it" : " for programs to close them") +
    (list ? ": " + list : "") + ".";
}

async function pendingUploads() {
  try {
    return await invoke("pending_uploads");
  } catch (err) {
    return {};
  }
}

// The drive control's line beside "Mounted": how many files the drive is
// still uploading, and how many of them could not be uploaded so far.
function paintDriveUploads() {
  const el = $("drive-uploads");
  if (!el) return;
  const id = state.selectedConnId;
  const u = state.mounted.has(id) ? driveUploads(state.uploads, id) : null;
  if (!u || !u.pending) {
    el.classList.add("hidden");
    el.textContent = "";
    return;
  }
  let text = "Uploading " + filesWord(u.pending);
  if (u.failed) text += " \u00b7 " + fmtCount(u.failed) + " failed";
  el.textContent = text;
  el.classList.toggle("failing", u.failed > 0);
  let tip = filesWord(u.pending) + (u.pending === 1 ? " is" : " are") + " still being uploaded to this drive.";
  if (u.failed) tip += " " + fmtCount(u.failed) + " of them could not be uploaded so far; Vellora keeps trying.";
  if (u.open) tip += " " + openFilesText(u);
  el.setAttribute("data-tip", tip);
  el.classList.remove("hidden");
}

function uploadsChanged(report) {
  state.uploads = report;
  paintDriveUploads();
  if (pendingQuestion) pendingQuestion.update(report);
}

let pendingQuestion = null; // { kind, id, update(report), finish(answer) }

// Asks before a quit or an unmount that would leave uploads for later.
// Answers "none" (nothing pending), "sent" (waited until all were uploaded),
// "now" (go ahead, they are kept for the next start) or "cancel".
async function askAboutPendingUploads(q) {
  let u = uploadsFor(q.report !== undefined ? q.report : await pendingUploads(), q);
  if (u && !u.pending) return "none";
  if (pendingQuestion) pendingQuestion.finish("cancel");
  const box = $("pending");
  const msg = $("pending-msg");
  const wait = $("pending-wait");
  const now = $("pending-now");
  const cancel = $("pending-cancel");
  const conn = state.connections.find((c) => c.id === q.id);
  const place = q.kind !== "quit" ? '"' + (conn ? conn.name : q.id) + '"' : "your drives";
  let waiting = false;
  now.textContent = { quit: "Quit Now", unmount: "Unmount Now", remove: "Remove Now" }[q.kind];
  const whenDone = {
    quit: "Vellora quits when they are uploaded.",
    unmount: "The drive is unmounted when they are uploaded.",
    remove: "The connection is removed when they are uploaded.",
  }[q.kind];
  const choice = {
    quit: "Wait for them, or quit now: what is not uploaded yet is kept and uploaded the next time Vellora starts.",
    unmount: "Wait for them, or unmount now: what is not uploaded yet is kept and uploaded the next time the drive is mounted.",
    remove: "Wait for them, or remove now: what is not uploaded yet is kept in the Vellora Recovered Files folder.",
  }[q.kind];
  wait.classList.remove("hidden");
  const say = () => {
    const open = u ? openFilesText(u) : "";
    const lines = [];
    if (waiting) {
      lines.push((u ? "Uploading " + filesWord(u.pending) + " to " + place + "\u2026 "
                    : "Waiting to hear from " + place + "\u2026 ") + whenDone);
      if (open) lines.push(open);
    } else {
      lines.push(u ? "Vellora is still uploading " + filesWord(u.pending) + " to " + place + "."
                   : "Vellora can't tell whether files are still being uploaded to " + place + ".");
      if (open) lines.push(open);
      lines.push(choice);
    }
    msg.textContent = lines.join("\n");
  };
  say();
  return new Promise((resolve) => {
    let poll = null;
    const onWait = () => {
      waiting = true;
      // Wait goes away: the focus moves to Cancel, never to the button that
      // would end the wait by leaving files behind.
      cancel.focus();
      wait.classList.add("hidden");
      say();
    };
    const onNow = () => finish("now");
    const onCancel = () => finish("cancel");
    const onKey = (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        onCancel();
      }
    };
    const wiring = [[wait, "click", onWait], [now, "click", onNow], [cancel, "click", onCancel],
                    [box, "keydown", onKey]];
    function finish(answer) {
      clearInterval(poll);
      pendingQuestion = null;
      for (const [el, type, fn] of wiring) el.removeEventListener(type, fn);
      closeDialog(box);
      resolve(answer);
    }
    const update = (report) => {
      u = uploadsFor(report, q);
      if (u && !u.pending) finish("sent");
      else say();
    };
    pendingQuestion = { kind: q.kind, id: q.id, update, finish };
    for (const [el, type, fn] of wiring) el.addEventListener(type, fn);
    openDialog(box, wait);
    // The host's counts come as events; a look now and then covers one missed.
    poll = setInterval(async () => {
      const report = await pendingUploads();
      if (pendingQuestion && pendingQuestion.update === update) uploadsChanged(report);
    }, PENDING_POLL_MS);
  });
}

async function onQuitRequested(payload) {
  // Else the application asks in a native box after a few seconds.
  invoke("quit_question_shown").catch(() => {});
  const report = payload && payload.uploads !== undefined ? payload.uploads : undefined;
  const answer = await askAboutPendingUploads({ kind: "quit", report });
  if (answer === "cancel") return;
  invoke("quit_app").catch((err) => toast("Could not quit: " + errText(err), 6000));
}

function initHostReports() {
  listen("notices-changed", () => takeNotices()).catch(() => {});
  listen("uploads-changed", (report) => uploadsChanged(report)).catch(() => {});
  listen("quit-requested", (payload) => onQuitRequested(payload)).catch(() => {});
  takeNotices();
  pendingUploads().then((report) => {
    if (state.uploads === undefined) uploadsChanged(report);
  });
  if (window.ResizeObserver) new ResizeObserver(fitNotices).observe($("notices"));
}

// ======================================================================
// Start-up
// ======================================================================

function wireShell() {
  const toGrid = () => clearSelectionAndShow("grid");
  $("btn-add").addEventListener("click", toGrid);
  $("btn-empty-add").addEventListener("click", toGrid);
  $("btn-remove").addEventListener("click", removeSelected);
  $("btn-edit-conn").addEventListener("click", () => editConnection(state.selectedConnId));
  $("conn-list").addEventListener("dblclick", () => editConnection(state.selectedConnId));
  $("btn-mount").addEventListener("click", saveAndMount);
  $("btn-test").addEventListener("click", testConnection);
  $("btn-connect").addEventListener("click", connectOAuth);
  $("btn-cancel").addEventListener("click", cancelForm);
  $("conn-form").addEventListener("submit", (ev) => ev.preventDefault());
  wireBrowser();
  window.addEventListener("focus", refreshMountsQuiet);
  const started = Date.now();
  setTimeout(refreshMountsQuiet, 2500);
  setTimeout(() => refreshMountsQuiet().then(() => watchAutoMounts(started)), 8000);
}

async function start() {
  try {
    state.functional = new Set(await invoke("functional_types"));
  } catch (err) {
    console.error("functional_types:", err);
  }
  try {
    state.connections = await invoke("list_connections");
  } catch (err) {
    state.connections = [];
  }
  try {
    const available = await invoke("mount_available");
    const note = await invoke("mount_availability_note");
    state.mountAvailable = available;
    state.mountNote = note;
  } catch (err) {
    // both keep their values
  }
  try {
    setMountState(await invoke("list_mounted"));
  } catch (err) {
    // not known yet
  }
  applyIcons(document.body);
  installTips();
  installFocusTrap();
  if (bridge) {
    Promise.resolve()
      .then(() => bridge.appVersion())
      .then((v) => { $("app-version").textContent = "Vellora " + v; })
      .catch(() => {});
  }
  initDragDrop();
  renderGrid();
  renderSidebar();
  wireShell();
  $("btn-account").addEventListener("click", openAccount);
  initAccount();
  // A drive unmounted outside Vellora (ejected in the file manager).
  listen("drives-changed", () => refreshMountsQuiet()).catch(() => {});
  // Files the drives could not send, uploads still pending, and Quit.
  initHostReports();
  initSettings();
  showView(state.connections.length ? "empty" : "grid");
  checkUpdates();
}

document.addEventListener("DOMContentLoaded", () => {
  // Wired first: a toast of a failed start-up can be dismissed too.
  installToast();
  start().catch((err) => {
    console.error("init:", err);
    toast("Vellora could not start: " + errText(err), 8000);
  });
});
