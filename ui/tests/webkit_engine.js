"use strict";

// The page in WebKitGTK, the engine the program embeds: Debian's
// WebKitWebDriver drives its MiniBrowser on a private Xvfb display over the
// W3C WebDriver protocol (plain HTTP and JSON, so node's fetch is the whole
// client). WebKitPage offers the part of playwright's page the tests use,
// with the same meaning: actions wait until their element can take them,
// clicks and keys are real input events, and evaluate runs a function in the
// page with one JSON argument.
//
// WebDriver has no script that runs before the page's own, so the harness
// serves one (the fake bridge, the page clock, the console and error log) as
// a same-origin script at the top of the page; see pageInitScript.
const { spawn } = require("node:child_process");
const net = require("node:net");

const DRIVER = process.env.VELLORA_WEBKIT_DRIVER || "/usr/bin/WebKitWebDriver";
const BROWSER = process.env.VELLORA_WEBKIT_BROWSER || "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const XVFB = process.env.VELLORA_XVFB || "/usr/bin/Xvfb";
const ACTION_WAIT_MS = 20000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The program paints on the CPU where GL can only be software
// (platform/web_painting.h); the page is measured and tested as it paints there.
function paintingEnv() {
  const name = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  if (process.env[name] !== undefined) return {};
  const forced = process.env.LIBGL_ALWAYS_SOFTWARE;
  let software = forced !== undefined && forced !== "" && forced !== "0" && forced !== "false";
  if (!software) {
    let nodes = [];
    try { nodes = require("node:fs").readdirSync("/dev/dri"); } catch (_) { /* no GPU */ }
    software = !nodes.some((n) => n.startsWith("renderD"));
  }
  return software ? { [name]: "1" } : {};
}

// The key names of playwright's press, as WebDriver key codes.
const KEYS = {
  Enter: "\uE007", Tab: "\uE004", Escape: "\uE00C", Backspace: "\uE003", Delete: "\uE017",
  ArrowUp: "\uE013", ArrowDown: "\uE015", ArrowLeft: "\uE012", ArrowRight: "\uE014",
  Home: "\uE011", End: "\uE010", PageUp: "\uE00E", PageDown: "\uE00F", Space: " ",
  Control: "\uE009", Shift: "\uE008", Alt: "\uE00A", Meta: "\uE03D", F2: "\uE032",
};
function keyCode(name) {
  if (KEYS[name]) return KEYS[name];
  if ([...name].length === 1) return name;
  throw new Error("no WebDriver code for the key " + name);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

// A private X display; Xvfb names the display it took on fd 3.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn(XVFB, ["-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                        { stdio: ["ignore", "ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stderr.on("data", (d) => { err += d; });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error("Xvfb exited with " + code + ": " + err)));
    child.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve({ child, display: ":" + out.trim() });
    });
  });
}

class WebDriverError extends Error {
  constructor(status, value) {
    super((value && (value.error + ": " + value.message)) || "WebDriver error " + status);
    this.code = value && value.error;
  }
}

// One WebKitWebDriver process with one browser session.
class Session {
  static async start(display, env) {
    const s = new Session();
    s.port = await freePort();
    s.child = spawn(DRIVER, ["--port=" + s.port, "--host=127.0.0.1"], {
      stdio: ["ignore", "ignore", "inherit"],
      env: Object.assign({}, process.env, paintingEnv(), { DISPLAY: display, LANG: "C.UTF-8", LANGUAGE: "en_US" }, env),
    });
    s.exited = false;
    s.child.on("exit", () => { s.exited = true; });
    s.base = "http://127.0.0.1:" + s.port;
    // The driver answers its status once it listens.
    for (;;) {
      if (s.exited) throw new Error("WebKitWebDriver exited");
      try {
        const r = await fetch(s.base + "/status");
        if (r.ok) break;
      } catch (_) { /* not listening yet */ }
      await sleep(50);
    }
    const created = await s.send("POST", "/session", { capabilities: { alwaysMatch: {
      "webkitgtk:browserOptions": { binary: BROWSER, args: ["--automation"] },
    } } });
    s.id = created.sessionId;
    // The driver's own script timer would run on the page clock the tests
    // install; scripts here always finish.
    await s.cmd("POST", "/timeouts", { script: null });
    return s;
  }

  async send(method, path, body) {
    const r = await fetch(this.base + path, {
      method, headers: { "Content-Type": "application/json; charset=utf-8" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (!r.ok) throw new WebDriverError(r.status, json.value);
    return json.value;
  }

  cmd(method, path, body) {
    return this.send(method, "/session/" + this.id + path, body);
  }

  async close() {
    try {
      if (this.id) await this.cmd("DELETE", "");
    } catch (_) { /* the browser went already */ }
    this.child.kill();
    if (!this.exited) await new Promise((r) => this.child.once("exit", r));
  }
}

// Runs in the page: finds the element of a locator (selector, text, index).
// Kept as source and sent with each script.
// Selectors are CSS with playwright's chain steps " >> nth=N" and
// " >> text=T" (the deepest elements whose text holds T, any case; "T" quoted
// matches the whole text).
const FIND = `function __find(q) {
  const steps = q.sel.split(/\\s*>>\\s*/);
  let all = Array.from(document.querySelectorAll(steps[0]));
  for (const step of steps.slice(1)) {
    const m = /^(nth|text)=(.*)$/.exec(step);
    if (!m) {
      all = all.flatMap((e) => Array.from(e.querySelectorAll(step)));
    } else if (m[1] === "nth") {
      const n = Number(m[2]);
      all = all.slice(n < 0 ? all.length + n : n).slice(0, 1);
    } else {
      const norm = (t) => t.replace(/\\s+/g, " ").trim();
      const quoted = /^"(.*)"$/.exec(m[2]);
      const want = quoted ? quoted[1] : m[2].toLowerCase();
      const ok = (e) => quoted ? norm(e.textContent) === want : norm(e.textContent).toLowerCase().includes(want);
      all = all.flatMap((root) => [root, ...root.querySelectorAll("*")].filter((e) =>
        ok(e) && !Array.from(e.children).some(ok)));
    }
  }
  if (q.hasText !== undefined) all = all.filter((e) => e.textContent.includes(q.hasText));
  if (q.count) return all;
  return all[q.index < 0 ? all.length + q.index : q.index] || null;
}
function __visible(e) {
  if (!e || !e.isConnected) return false;
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== "hidden";
}`;

class Locator {
  constructor(page, sel, hasText, index = 0) {
    this.page = page;
    this.q = { sel, hasText, index };
  }
  first() { return new Locator(this.page, this.q.sel, this.q.hasText, 0); }
  last() { return new Locator(this.page, this.q.sel, this.q.hasText, -1); }
  nth(i) { return new Locator(this.page, this.q.sel, this.q.hasText, i); }
  count() {
    return this.page.inPage(`return __find(Object.assign({ count: true }, q)).length;`, this.q);
  }
  allInnerTexts() {
    return this.page.inPage(`return __find(Object.assign({ count: true }, q)).map((e) => e.innerText);`, this.q);
  }
  async isVisible() { return this.page.inPage(`return __visible(__find(q));`, this.q); }
  async isHidden() { return !(await this.isVisible()); }
  getAttribute(name) { return this.page.whenThere(this.q, `return el.getAttribute(arg);`, name); }
  // Line breaks at the ends are left out, as chromium's innerText has none.
  innerText() { return this.page.whenThere(this.q, `return el.innerText.replace(/^\\n+|\\n+$/g, "");`); }
  textContent() { return this.page.whenThere(this.q, `return el.textContent;`); }
  inputValue() { return this.page.whenThere(this.q, `return el.value;`); }
  isDisabled() { return this.page.whenThere(this.q, `return el.matches(":disabled");`); }
  isChecked() { return this.page.whenThere(this.q, `return el.checked;`); }
  click(options) { return this.page.clickAt(this.q, options, 1); }
  dblclick(options) { return this.page.clickAt(this.q, options, 2); }
  hover() { return this.page.clickAt(this.q, {}, 0); }
  focus() { return this.page.whenThere(this.q, `el.focus();`); }
  fill(value) { return this.page.fillIn(this.q, value); }
  press(key) { return this.page.pressOn(this.q, key); }
  type(text) { return this.page.typeOn(this.q, text); }
}

// The playwright page calls the tests make, over one session.
class WebKitPage {
  constructor(session, log) {
    this.session = session;
    this.log = log; // receives { console: [], errors: [] } drained from the page
    const page = this;
    this.keyboard = {
      press: (key) => page.keys(key),
      type: (text) => page.typeText(text),
    };
    this.mouse = {
      move: (x, y) => page.pointer([{ type: "pointerMove", x: Math.round(x), y: Math.round(y), origin: "viewport", duration: 0 }]),
      down: () => page.pointer([{ type: "pointerDown", button: 0 }]),
      up: () => page.pointer([{ type: "pointerUp", button: 0 }]),
      click: (x, y) => page.pointer([
        { type: "pointerMove", x: Math.round(x), y: Math.round(y), origin: "viewport", duration: 0 },
        { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }]),
    };
    this.clock = {
      runFor: (ms) => page.evaluate((n) => window.__clock.runFor(n), ms),
    };
  }

  // Runs body (a function body over q and arg) in the page and gives its
  // JSON value; the page's console lines and errors come along.
  async inPage(body, q, arg) {
    const script = `${FIND}
const q = arguments[0], arg = arguments[1], done = arguments[2];
const log = () => (window.__wdlog ? window.__wdlog.splice(0) : []);
Promise.resolve().then(() => (function () { ${body} })())
  .then((v) => done({ ok: JSON.stringify(v === undefined ? {} : { v }), log: log() }),
        (e) => done({ err: String((e && e.stack) || e), log: log() }));`;
    const r = await this.session.cmd("POST", "/execute/async", { script, args: [q || null, arg === undefined ? null : arg] });
    if (r === null) throw new Error("the page went away during a script");
    for (const l of r.log) {
      if (l.error) this.log.errors.push("page error: " + l.error);
      else this.log.console.push({ type: l.type, text: l.text });
    }
    if (r.err !== undefined) throw new Error("in the page: " + r.err);
    return JSON.parse(r.ok).v;
  }

  evaluate(fn, arg) {
    return this.inPage(`return (${fn.toString()})(arg);`, null, arg);
  }

  locator(sel, options = {}) { return new Locator(this, sel, options.hasText); }

  // Waits until the element exists, then runs body with it as el.
  async whenThere(q, body, arg) {
    const end = Date.now() + ACTION_WAIT_MS;
    for (;;) {
      const r = await this.inPage(`const el = __find(q); if (!el) return { missing: true };
        return { v: (function (el) { ${body} })(el) };`, q, arg);
      if (!r.missing) return r.v === undefined ? undefined : r.v;
      if (Date.now() > end) throw new Error("no element for " + JSON.stringify(q));
      await sleep(15);
    }
  }

  // Scrolls the element into view and gives the point to act on once the
  // element is visible, enabled (unless force) and the one hit there.
  async target(q, force) {
    const end = Date.now() + ACTION_WAIT_MS;
    let last;
    for (;;) {
      last = await this.inPage(`const el = __find(q);
        if (!__visible(el)) return { why: "not visible" };
        if (!arg && el.matches(":disabled")) return { why: "disabled" };
        let r = el.getBoundingClientRect();
        if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) {
          el.scrollIntoView({ block: "center", inline: "center" });
          r = el.getBoundingClientRect();
        }
        const x = Math.floor(r.left + r.width / 2), y = Math.floor(r.top + r.height / 2);
        const hit = document.elementFromPoint(x, y);
        if (!arg && !(hit && (hit === el || el.contains(hit)))) return { why: "covered" };
        return { x, y };`, q, !!force);
      if (last.x !== undefined) return last;
      if (Date.now() > end) throw new Error("cannot act on " + JSON.stringify(q) + ": " + last.why);
      await sleep(15);
    }
  }

  async clickAt(q, options = {}, clicks) {
    const at = await this.target(q, options.force);
    const acts = [{ type: "pointerMove", x: at.x, y: at.y, origin: "viewport", duration: 0 }];
    for (let i = 0; i < clicks; i++) acts.push({ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
    await this.pointer(acts);
  }

  async actions(sources) {
    await this.session.cmd("POST", "/actions", { actions: sources });
    await this.session.cmd("DELETE", "/actions");
  }

  pointer(acts) {
    return this.actions([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: acts }]);
  }

  keys(combo) {
    const parts = combo === "+" ? ["+"] : combo.split("+");
    const codes = parts.map(keyCode);
    const acts = codes.map((value) => ({ type: "keyDown", value }));
    for (const value of codes.slice().reverse()) acts.push({ type: "keyUp", value });
    return this.actions([{ type: "key", id: "keyboard", actions: acts }]);
  }

  typeText(text) {
    const acts = [];
    for (const ch of text) acts.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
    return this.actions([{ type: "key", id: "keyboard", actions: acts }]);
  }

  async focusOn(q) {
    await this.target(q, true);
    await this.whenThere(q, `el.focus();`);
  }

  // As playwright's fill: the whole value replaced by user input.
  async fillIn(q, value) {
    await this.target(q, false);
    await this.whenThere(q, `el.focus(); if (el.select) el.select();`);
    await this.keys("Control+a");
    if (value === "") await this.keys("Backspace");
    else await this.typeText(value);
  }

  async pressOn(q, key) {
    await this.focusOn(q);
    await this.keys(key);
  }

  async typeOn(q, text) {
    await this.focusOn(q);
    await this.typeText(text);
  }

  // The viewport as painted, as a PNG.
  async screenshot() {
    return Buffer.from(await this.session.cmd("GET", "/screenshot"), "base64");
  }

  q(sel) { return { sel, index: 0 }; }
  click(sel, options) { return this.clickAt(this.q(sel), options, 1); }
  dblclick(sel, options) { return this.clickAt(this.q(sel), options, 2); }
  hover(sel) { return this.clickAt(this.q(sel), {}, 0); }
  focus(sel) { return this.focusOn(this.q(sel)); }
  fill(sel, value) { return this.fillIn(this.q(sel), value); }
  press(sel, key) { return this.pressOn(this.q(sel), key); }
  type(sel, text) { return this.typeOn(this.q(sel), text); }
  async check(sel) { if (!(await this.isChecked(sel))) await this.click(sel); }
  async uncheck(sel) { if (await this.isChecked(sel)) await this.click(sel); }
  isChecked(sel) { return this.locator(sel).isChecked(); }
  isDisabled(sel) { return this.locator(sel).isDisabled(); }
  isVisible(sel) { return this.locator(sel).isVisible(); }
  isHidden(sel) { return this.locator(sel).isHidden(); }
  getAttribute(sel, name) { return this.locator(sel).getAttribute(name); }
  inputValue(sel) { return this.locator(sel).inputValue(); }
  innerText(sel) { return this.locator(sel).innerText(); }
  textContent(sel) { return this.locator(sel).textContent(); }
}

// What the served start-up script does before the page's own scripts: keeps
// console lines and uncaught errors for the test to collect and, with clock,
// puts in a page clock that stands still until the test moves it (timers,
// animation frames, Date and performance.now follow it).
function pageInitScript(clockStart) {
  const log = [];
  Object.defineProperty(window, "__wdlog", { value: log });
  const text = (args) => args.map((a) => {
    if (typeof a === "string") return a;
    if (a instanceof Error) return String(a);
    try { return JSON.stringify(a); } catch (_) { return String(a); }
  }).join(" ");
  for (const [m, type] of [["log", "log"], ["info", "info"], ["warn", "warning"], ["error", "error"], ["debug", "debug"]]) {
    const orig = console[m].bind(console);
    console[m] = (...args) => { log.push({ type, text: text(args) }); orig(...args); };
  }
  window.addEventListener("error", (e) => log.push({ error: (e.error && e.error.stack) || e.message }));
  window.addEventListener("unhandledrejection", (e) => log.push({ error: String((e.reason && e.reason.stack) || e.reason) }));
  if (clockStart === null) return;

  // A task turn that is not held back like a real zero timeout.
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => { const r = waiting.shift(); if (r) r(); };
  const turn = () => new Promise((r) => { waiting.push(r); channel.port2.postMessage(0); });
  const RealDate = Date;
  const perfStart = performance.now();
  const clock = { now: clockStart, timers: new Map(), seq: 1 };
  const add = (fn, ms, args, every) => {
    const id = clock.seq++;
    clock.timers.set(id, { id, fn, args, at: clock.now + Math.max(0, Number(ms) || 0), every });
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, 0);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, Math.max(1, Number(ms) || 0));
  window.clearTimeout = window.clearInterval = (id) => { clock.timers.delete(id); };
  window.requestAnimationFrame = (fn) => add(() => fn(clock.now - clockStart), 16, [], 0);
  window.cancelAnimationFrame = (id) => { clock.timers.delete(id); };
  performance.now = () => perfStart + (clock.now - clockStart);
  class FakeDate extends RealDate {
    constructor(...a) { if (a.length === 0) super(clock.now); else super(...a); }
    static now() { return clock.now; }
  }
  window.Date = FakeDate;
  // Fires what falls due in order, letting promise chains run between timers.
  clock.runFor = async (ms) => {
    const end = clock.now + ms;
    for (;;) {
      let next = null;
      for (const t of clock.timers.values()) if (t.at <= end && (!next || t.at < next.at)) next = t;
      if (!next) break;
      clock.now = Math.max(clock.now, next.at);
      if (next.every) next.at += next.every;
      else clock.timers.delete(next.id);
      try {
        if (typeof next.fn === "function") next.fn(...next.args);
      } catch (e) {
        log.push({ error: (e && e.stack) || String(e) });
      }
      await turn();
    }
    clock.now = end;
    await turn();
  };
  Object.defineProperty(window, "__clock", { value: clock });
}

// The engine: one display, and one session for each pixel ratio and time
// zone asked (the browser takes both from its environment).
class WebKitEngine {
  static async start() {
    const e = new WebKitEngine();
    e.xvfb = await startXvfb();
    e.sessions = new Map();
    return e;
  }

  async session(scale, timezoneId) {
    const key = scale + "|" + timezoneId;
    let s = this.sessions.get(key);
    if (!s) {
      s = Session.start(this.xvfb.display, { GDK_SCALE: String(scale), GDK_DPI_SCALE: "1", TZ: timezoneId });
      this.sessions.set(key, s);
    }
    return s;
  }

  // A clean page of the given size on origin, for one run.
  async open(origin, options, log) {
    const s = await this.session(options.scale || 1, options.timezoneId || "UTC");
    const page = new WebKitPage(s, log);
    // Each run starts with empty storage, as a fresh browser context would.
    await s.cmd("POST", "/url", { url: origin + "/__blank" });
    await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
    const want = options.viewport || { width: 960, height: 640 };
    const size = () => page.evaluate(() => ({ w: innerWidth, h: innerHeight }));
    for (let i = 0; ; i++) {
      const inner = await size();
      if (inner.w === want.width && inner.h === want.height) break;
      if (i === 5) throw new Error(`the window gives ${inner.w} x ${inner.h}, not ${want.width} x ${want.height}`);
      const rect = await s.cmd("GET", "/window/rect");
      await s.cmd("POST", "/window/rect", {
        width: rect.width + want.width - inner.w, height: rect.height + want.height - inner.h,
      });
      // The page learns its new size a moment after the window has it; the
      // next step must not count the same difference twice.
      const end = Date.now() + ACTION_WAIT_MS;
      for (;;) {
        const now = await size();
        if (now.w !== inner.w || now.h !== inner.h || Date.now() > end) break;
        await sleep(15);
      }
    }
    return page;
  }

  async close() {
    for (const s of this.sessions.values()) await (await s).close();
    this.xvfb.child.removeAllListeners("exit");
    this.xvfb.child.kill();
  }
}

module.exports = { WebKitEngine, pageInitScript };
