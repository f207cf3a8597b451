"use strict";

// The page's side of the native bridge.
const bridge = window.__VELLORA__;

function invoke(cmd, args) {
  if (!bridge) return Promise.reject("the native bridge is not available");
  return bridge.invoke(cmd, args || {});
}

function toast(msg, ms) {
  const el = document.getElementById("toast");
  el.textContent = msg;
  el.classList.remove("hidden");
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => el.classList.add("hidden"), ms || 3200);
}

function setText(id, text) {
  document.getElementById(id).textContent = text;
}

async function refreshUsage() {
  try {
    const usage = await invoke("memory_usage");
    setText("usage", usage.app_mb === null ? "unknown" : usage.app_mb + " MB");
  } catch (err) {
    setText("usage", "unavailable");
  }
}

// The mount state: the drives and the failures of the start-up auto-mount.
async function refreshMounts() {
  try {
    const mounts = await invoke("list_mounted");
    setText("mounted", mounts.length ? mounts.map((m) => m.name).join(", ") : "none");
  } catch (err) {
    setText("mounted", "unavailable");
  }
  try {
    const errors = await invoke("take_mount_errors");
    if (errors.length) toast(errors.join("\n"), 6000);
  } catch (err) {
    // nothing to show
  }
}

async function start() {
  if (bridge) {
    bridge.appVersion().then((v) => setText("app-version", "Vellora " + v)).catch(() => {});
  }
  try {
    const settings = await invoke("get_settings");
    setText("limit", settings.memory_limit_mb + " MB");
  } catch (err) {
    setText("limit", "unavailable");
  }
  try {
    const types = await invoke("functional_types");
    setText("types", String(types.length));
  } catch (err) {
    console.error("functional_types:", err);
    setText("types", "unavailable");
  }
  await refreshUsage();
  await refreshMounts();
  window.addEventListener("focus", refreshMounts);
  setTimeout(refreshMounts, 2500);
  setTimeout(refreshMounts, 8000);
  document.getElementById("status").classList.add("ready");
}

document.addEventListener("DOMContentLoaded", () => {
  start().catch((err) => {
    console.error("init:", err);
    toast("Vellora could not start: " + err, 8000);
  });
});
