"use strict";

// The page under a real browser: a small server gives ui/ with the program's
// content security policy (script hash computed as the build does), and the
// fake bridge is put in before app.js. VELLORA_UI_ENGINE picks the browser:
// Debian's chromium, headless through playwright-core (the default), or
// WebKitGTK, the engine the program embeds, through its WebDriver (see
// webkit_engine.js). A policy violation or a page error fails the test.
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { installFakeBridge } = require("./fake_bridge");
const { decodePng } = require("./png");

const ENGINE = process.env.VELLORA_UI_ENGINE || "chromium";

const UI_DIR = process.env.VELLORA_UI_DIR || path.resolve(__dirname, "..");
const SOURCE_DIR = path.resolve(UI_DIR, "..");
const CHROMIUM = process.env.VELLORA_CHROMIUM || "/usr/bin/chromium";

// The flags that keep chromium quiet on a closed network; playwright adds
// --headless and a fresh --user-data-dir of its own.
const CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync"];

const TYPES = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
};

// The program's base policy, read from the one place that defines it.
function basePolicy() {
  const header = fs.readFileSync(path.join(SOURCE_DIR, "src/app/app_context.h"), "utf8");
  const m = /kBasePolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/.exec(header);
  if (!m) throw new Error("kBasePolicy not found in src/app/app_context.h");
  return Array.from(m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g), (x) => x[1]).join("");
}

function scriptHash(bytes) {
  return "'sha256-" + crypto.createHash("sha256").update(bytes).digest("base64") + "'";
}

function policy() {
  const hashes = fs.readdirSync(UI_DIR).filter((n) => n.endsWith(".js"))
    .map((n) => scriptHash(fs.readFileSync(path.join(UI_DIR, n))));
  return basePolicy().replace("script-src 'self'", ["script-src 'self'", ...hashes].join(" "));
}

// initScripts: start-up scripts by run token. A page asked for with ?run=T
// loads /__init/T.js first; it comes from 'self', so the policy stays as the
// program's. /__blank is an empty page of the same origin.
function startServer(initScripts) {
  const csp = policy();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    let rel = decodeURIComponent(url.pathname);
    const init = /^\/__init\/(\w+)\.js$/.exec(rel);
    if (init && initScripts.has(init[1])) {
      res.writeHead(200, { "Content-Type": "text/javascript", "Cache-Control": "no-store" });
      res.end(initScripts.get(init[1]));
      return;
    }
    if (rel === "/__blank") {
      res.writeHead(200, { "Content-Type": "text/html", "Cache-Control": "no-store" });
      res.end("<!doctype html><title>blank</title>");
      return;
    }
    if (rel === "/") rel = "/index.html";
    const file = path.join(UI_DIR, rel);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(UI_DIR + path.sep) || !type || rel.startsWith("/tests/") ||
        !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = csp;
    res.writeHead(200, headers);
    let body = fs.readFileSync(file);
    const run = url.searchParams.get("run");
    if (type === "text/html" && run && initScripts.has(run)) {
      body = body.toString("utf8").replace(/<head>/i, `<head><script src="/__init/${run}.js"></script>`);
    }
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One page with its fake bridge and what went wrong in it.
class PageUnderTest {
  constructor(page, errors, consoleLines) {
    this.page = page;
    this.errors = errors;
    this.console = consoleLines; // { type, text } of every console message
    this.toastsTaken = []; // indexes of the toast log that untilToast has taken
  }
  // Polls fn in the page (real time) until it gives a truthy value.
  async until(fn, arg, ms = 30000) {
    const end = Date.now() + ms;
    let last;
    for (;;) {
      last = await this.page.evaluate(fn, arg);
      if (last) return last;
      if (Date.now() > end) throw new Error("timed out waiting for " + fn.toString());
      await sleep(15);
    }
  }
  // Start-up has finished once the first view has set the window title.
  ready() {
    return this.until(() => window.__fake.titles.length > 0);
  }
  calls(cmd) {
    return this.page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
  }
  callNames() {
    return this.page.evaluate(() => window.__fake.calls.map((x) => x.cmd));
  }
  answer(cmd, reply) {
    return this.page.evaluate(([c, s]) => { window.__fake.answers[c] = s; }, [cmd, reply]);
  }
  release(cmd, reply) {
    return this.page.evaluate(([c, s]) => window.__fake.release(c, s), [cmd, reply]);
  }
  held(cmd) {
    return this.page.evaluate((c) => window.__fake.held.filter((h) => h.cmd === c).length, cmd);
  }
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  }
  title() {
    return this.page.evaluate(() => window.__fake.titles[window.__fake.titles.length - 1]);
  }
  text(selector) {
    return this.page.locator(selector).innerText();
  }
  toastText() {
    return this.page.evaluate(() => {
      const t = document.getElementById("toast");
      return t.classList.contains("hidden") ? null : t.textContent;
    });
  }
  // Every toast shown so far, in order (the fake bridge records them).
  toasts() {
    return this.page.evaluate(() => window.__fake.toasts);
  }
  // Waits until the toast shows text, or has shown it since the last wait
  // that took that showing: each showing answers one wait, so two waits for
  // the same text need it shown twice (or still on screen).
  async untilToast(text) {
    const at = await this.until(([t, taken]) => {
      const log = window.__fake.toasts;
      for (let i = 0; i < log.length; i++) if (log[i] === t && !taken.includes(i)) return { i };
      const el = document.getElementById("toast");
      return !el.classList.contains("hidden") && el.textContent === t ? { i: -1 } : null;
    }, [text, this.toastsTaken]);
    if (at.i >= 0) this.toastsTaken.push(at.i);
  }
  shownView() {
    return this.page.evaluate(() =>
      Array.from(document.querySelectorAll("#content > .view")).filter((v) => !v.classList.contains("hidden"))
        .map((v) => v.id.replace(/^view-/, "")).join(","));
  }
  // The element's box as painted in the window: { width, height, rgba }.
  async shot(selector) {
    const box = await this.page.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: Math.ceil(r.left), y: Math.ceil(r.top), w: Math.floor(r.width), h: Math.floor(r.height), ratio: devicePixelRatio };
    }, selector);
    const whole = decodePng(await this.page.screenshot());
    const k = whole.width / (await this.page.evaluate(() => innerWidth));
    const x0 = Math.round(box.x * k), y0 = Math.round(box.y * k);
    const w = Math.round(box.w * k), h = Math.round(box.h * k);
    const rgba = Buffer.alloc(w * h * 4);
    for (let y = 0; y < h; y++) {
      whole.rgba.copy(rgba, y * w * 4, ((y0 + y) * whole.width + x0) * 4, ((y0 + y) * whole.width + x0 + w) * 4);
    }
    return { width: w, height: h, rgba };
  }
  // Polls get (in the test) until its value deep-equals want; fails with the
  // last difference.
  async untilSame(get, want, message, ms = 30000) {
    const end = Date.now() + ms;
    for (;;) {
      const got = await get();
      try {
        assert.deepEqual(got, want, message);
        return;
      } catch (e) {
        if (Date.now() > end) throw e;
      }
      await sleep(15);
    }
  }
  // Gives what the page might still do a chance to show before a test checks
  // that it did not: a while of real time, then two task turns in the page
  // (not held back by the page clock), so answers already given have landed.
  async settle(ms = 60) {
    await sleep(ms);
    await this.page.evaluate(async () => {
      for (let i = 0; i < 2; i++) {
        await new Promise((r) => {
          const c = new MessageChannel();
          c.port1.onmessage = () => r();
          c.port2.postMessage(0);
        });
      }
    });
  }
}

class Harness {
  // engine: "chromium" or "webkit"; VELLORA_UI_ENGINE's by default.
  static async start(engine = ENGINE) {
    const h = new Harness();
    h.engine = engine;
    h.initScripts = new Map();
    h.runs = 0;
    h.server = await startServer(h.initScripts);
    h.origin = "http://127.0.0.1:" + h.server.address().port;
    h.url = h.origin + "/index.html";
    if (engine === "webkit") {
      h.webkit = await require("./webkit_engine").WebKitEngine.start();
    } else {
      const { chromium } = require("playwright-core");
      h.browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
    }
    return h;
  }

  // The fake bridge's options without the ones that shape the browser.
  static bridgeConfig(options) {
    const config = Object.assign({}, options);
    for (const k of ["clock", "viewport", "scale", "locale", "timezoneId"]) delete config[k];
    return config;
  }

  async runWebKit(options, body) {
    const { pageInitScript } = require("./webkit_engine");
    const token = "r" + ++this.runs;
    const start = options.clock ? Date.parse("2026-01-31T12:00:01Z") : null;
    this.initScripts.set(token, "(" + pageInitScript.toString() + ")(" + JSON.stringify(start) + ");\n" +
      "(" + installFakeBridge.toString() + ")(" + JSON.stringify(Harness.bridgeConfig(options)) + ");");
    const log = { errors: [], console: [] };
    try {
      const page = await this.webkit.open(this.origin, options, log);
      await page.session.cmd("POST", "/url", { url: this.url + "?run=" + token });
      const p = new PageUnderTest(page, log.errors, log.console);
      await body(p);
      const violations = await page.evaluate(() => window.__fake.violations);
      assert.deepEqual(violations, [], "content security policy violations");
      assert.deepEqual(log.errors, [], "errors in the page");
    } finally {
      this.initScripts.delete(token);
    }
  }

  // Opens the page with the fake bridge set up from options (answers,
  // connections, secrets, loginItem, version, dialog, listenFailures,
  // prefs, noStorage), runs body, then checks that the page broke no rule.
  // options.clock installs the page clock before the page loads;
  // options.viewport sets the window size (960 x 640 by default), options.scale
  // the device pixel ratio (1 by default);
  // options.locale and options.timezoneId fix the page's (en-US, UTC by default).
  async run(options, body) {
    if (this.webkit) return this.runWebKit(options, body);
    const context = await this.browser.newContext({
      viewport: options.viewport || { width: 960, height: 640 },
      deviceScaleFactor: options.scale || 1,
      locale: options.locale || "en-US",
      timezoneId: options.timezoneId || "UTC",
    });
    const page = await context.newPage();
    const errors = [];
    const consoleLines = [];
    page.on("console", (m) => consoleLines.push({ type: m.type(), text: m.text() }));
    page.on("pageerror", (e) => errors.push("page error: " + (e.stack || e.message)));
    page.on("console", (m) => {
      if (/Content Security Policy/i.test(m.text())) errors.push("policy: " + m.text());
    });
    try {
      if (options.clock) {
        // Page time stands still until the test moves it.
        // Installed an hour early: pauseAt cannot go back, and on a busy
        // machine more than a second may pass between the two calls.
        await page.clock.install({ time: new Date("2026-01-31T11:00:00Z") });
        await page.clock.pauseAt(new Date("2026-01-31T12:00:01Z"));
      }
      const config = Harness.bridgeConfig(options);
      await page.addInitScript({ content: "(" + installFakeBridge.toString() + ")(" + JSON.stringify(config) + ");" });
      await page.goto(this.url);
      const p = new PageUnderTest(page, errors, consoleLines);
      await body(p);
      const violations = await page.evaluate(() => window.__fake.violations);
      assert.deepEqual(violations, [], "content security policy violations");
      assert.deepEqual(errors, [], "errors in the page");
    } finally {
      await context.close();
    }
  }

  async close() {
    if (this.browser) await this.browser.close();
    if (this.webkit) await this.webkit.close();
    if (this.server) await new Promise((r) => this.server.close(r));
  }
}

// A saved connection record as list_connections answers it.
function conn(id, name, type, extra = {}) {
  return Object.assign({ id, name, type, endpoint: "", region: "", access_key: "", bucket: "/", fields: {} }, extra);
}

module.exports = { Harness, conn, sleep };
