"use strict";

// The stand-in for the program's bridge window.__VELLORA__, put into the page
// before app.js runs. Each command answers as the test scripts it:
//   { value }            answers the value
//   { error }            fails with the error (a text, or a record)
//   { delay, ... }       answers after delay ms (page timers, so page.clock drives it)
//   { held: true }       waits until the test releases it
// An answer may be a list of these, taken in turn; the last one stays.
// Calls are recorded, events can be sent, and the connection commands keep a
// small in-memory list when nothing else is scripted.
// This function is serialised into the page: it may use nothing from outside.
function installFakeBridge(config) {
  const ALL_TYPES = ["s3", "webdav", "dropbox", "onedrive", "googledrive", "box", "mega",
                     "backblaze", "openstack", "ftp", "sftp", "pcloud"];
  const fake = {
    calls: [],
    held: [],
    titles: [],
    violations: [],
    answers: Object.assign({}, config.answers || {}),
    connections: JSON.parse(JSON.stringify(config.connections || [])),
    secrets: Object.assign({}, config.secrets || {}),
    loginItem: !!config.loginItem,
    listeners: new Map(),
    version: config.version === undefined ? { value: "1.3.3" } : config.version,
    dialog: config.dialog === undefined ? { value: null } : config.dialog,
  };

  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  // What a command answers when the test scripted nothing for it.
  function builtIn(cmd, args) {
    switch (cmd) {
      case "functional_types": return { value: ALL_TYPES };
      case "list_connections": return { value: fake.connections };
      case "save_connection": {
        const conn = args.conn;
        const at = fake.connections.findIndex((c) => c.id === conn.id);
        if (at >= 0) fake.connections[at] = conn;
        else fake.connections.push(conn);
        if (typeof args.secret === "string") fake.secrets[conn.id] = args.secret;
        return { value: null };
      }
      case "delete_connection":
        fake.connections = fake.connections.filter((c) => c.id !== args.id);
        delete fake.secrets[args.id];
        return { value: null };
      case "get_secret":
        return { value: fake.secrets[args.id] === undefined ? null : fake.secrets[args.id] };
      case "get_field_secret": {
        const v = fake.secrets[args.id + "#" + args.key];
        return { value: v === undefined ? null : v };
      }
      case "mount_available": return { value: true };
      case "mount_availability_note": return { value: "" };
      case "list_mounted": return { value: [] };
      case "take_mount_errors": return { value: [] };
      case "take_notices": return { value: [] };
      case "pending_uploads": return { value: {} };
      case "quit_app":
      case "quit_question_shown":
      case "reveal_recovered":
        return { value: null };
      case "get_launch_at_login": return { value: fake.loginItem };
      case "set_launch_at_login":
        fake.loginItem = !!args.enabled;
        return { value: null };
      case "mount_connection": {
        const c = fake.connections.find((x) => x.id === args.id);
        return { value: { id: args.id, name: c ? c.name : "", mount_point: "/Volumes/" + (c ? c.name : args.id) } };
      }
      case "test_connection": return { value: 0 };
      case "get_settings": return { value: { memory_limit_mb: 512 } };
      case "set_settings": return { value: { memory_limit_mb: args.settings.memory_limit_mb } };
      case "memory_usage": return { value: { app_mb: 100, limit_mb: 512 } };
      case "account_status":
        return { value: { signed_in: false, email: null, last_sync: null, last_error: null, device_name: "Test Mac" } };
      case "check_for_updates": return { value: null };
      case "browse": return { value: [] };
      case "read_file": return { value: "" };
      case "write_text":
      case "mkdir_entry":
      case "remove_entry":
      case "upload":
      case "open_path":
        return { value: null };
      case "download": return { value: "/home/user/Downloads/" + String(args.cloudPath).split("/").pop() };
      case "account_register":
      case "account_reset_finish":
        return { value: { recovery_key: "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGG-HHHH-JJJJ-KKKK-LLLL-MMMM-NNNN" } };
      case "account_verify":
      case "account_login":
      case "account_recover":
      case "account_sync":
        return { value: { signed_in: true, email: args.email || null, last_sync: null, last_error: null,
                          device_name: "Test Mac" } };
      case "account_devices": return { value: [] };
      case "account_resend":
      case "account_reset":
      case "account_logout":
      case "account_revoke_device":
      case "account_change_password":
      case "account_delete":
        return { value: null };
      default: return { error: "Command " + cmd + " not found" };
    }
  }

  function nextReply(cmd) {
    const a = fake.answers[cmd];
    if (a === undefined) return undefined;
    if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
    return a;
  }

  function settle(reply, cmd, args) {
    return new Promise((resolve, reject) => {
      const finish = (s) => {
        if (s.held) {
          fake.held.push({ cmd, args, resolve, reject });
          return;
        }
        if (Object.prototype.hasOwnProperty.call(s, "error")) reject(clone(s.error));
        else resolve(clone(s.value));
      };
      if (reply.delay) setTimeout(() => finish(reply), reply.delay);
      else Promise.resolve().then(() => finish(reply));
    });
  }

  fake.release = function (cmd, reply) {
    const at = fake.held.findIndex((h) => h.cmd === cmd);
    if (at < 0) return false;
    const [h] = fake.held.splice(at, 1);
    reply = reply || builtIn(cmd, h.args);
    if (Object.prototype.hasOwnProperty.call(reply, "error")) h.reject(clone(reply.error));
    else h.resolve(clone(reply.value));
    return true;
  };

  fake.emit = function (event, payload) {
    const list = fake.listeners.get(event) || [];
    for (const cb of list.slice()) cb({ event, payload: payload === undefined ? null : payload });
  };

  function invoke(cmd, args) {
    args = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    fake.calls.push({ cmd, args });
    const scripted = nextReply(cmd);
    const reply = scripted !== undefined ? scripted : builtIn(cmd, args);
    return settle(reply, cmd, args);
  }

  const api = Object.freeze({
    label: "main",
    invoke,
    listen(event, cb) {
      fake.calls.push({ cmd: "listen:" + event, args: {} });
      const failure = (config.listenFailures || {})[event];
      if (failure) return Promise.reject(failure);
      let list = fake.listeners.get(event);
      if (!list) fake.listeners.set(event, (list = []));
      list.push(cb);
      return Promise.resolve(() => list.splice(list.indexOf(cb), 1));
    },
    appVersion() {
      fake.calls.push({ cmd: "app:version", args: {} });
      return settle(fake.version, "app:version", {});
    },
    setTitle(title) {
      fake.titles.push(String(title));
      return Promise.resolve(null);
    },
    openDialog(options) {
      fake.calls.push({ cmd: "dialog:open", args: options || {} });
      return settle(fake.dialog, "dialog:open", options || {});
    },
  });
  Object.defineProperty(window, "__VELLORA__", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__fake", { value: fake, writable: false, configurable: false });
  window.prompt = function () { return null; };
  window.confirm = function () { return false; };
  // Every toast the page shows, in order: a toast lasts seconds of real time,
  // and on a busy machine it can come and go between two looks of a test.
  // A toast shown and hidden again within one task never reached the screen.
  fake.toasts = [];
  document.addEventListener("DOMContentLoaded", () => {
    const el = document.getElementById("toast");
    if (!el) return;
    new MutationObserver((records) => {
      if (el.classList.contains("hidden")) return;
      const text = el.textContent;
      if (records.some((r) => r.type === "childList") || fake.toasts[fake.toasts.length - 1] !== text) {
        fake.toasts.push(text);
      }
    }).observe(el, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ["class"] });
  });
  document.addEventListener("securitypolicyviolation", (e) => {
    fake.violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  if (config.noStorage) {
    Object.defineProperty(window, "localStorage", {
      get() { throw new Error("local storage is not available"); },
    });
  } else if (config.prefs) {
    for (const [k, v] of Object.entries(config.prefs)) window.localStorage.setItem(k, v);
  }
}

module.exports = { installFakeBridge };
