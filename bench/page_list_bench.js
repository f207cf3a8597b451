"use strict";

// The file list of a big folder in the page, in WebKitGTK (the engine the
// program embeds) and in chromium as the peer, through the page tests'
// harness and fake bridge. Rounds alternate between the engines; each figure
// is the median of the rounds:
//   draw    10,000 entries handed to the list until the next frame is painted
//   scroll  the longest frame while the list scrolls 60 steps of 20 rows
//   select  the longest frame while the selection moves 60 rows by key
//   hidden  the eye toggle (1,000 hidden names) until the next frame
//   idle    the longest of 60 frames with nothing to do: what a frame costs
//           the engine on this machine (Xvfb, no GPU) before any list work
//   scroll50, select50  the median frame of the scroll and of the selection:
//           a busy machine stretches single frames, the median less so
//   change  the median frame after the smallest change (one word of the
//           status line): the least a frame that paints anything costs here
// Goals in WebKitGTK: draw < 200 ms, scroll and select frames < 50 ms,
// hidden < 100 ms. Run: node bench/page_list_bench.js [rounds]
// (NODE_PATH must reach playwright-core, as for the page tests).
const { runRounds, longestIdleFrame } = require("./page_bench_support");

const ROUNDS = Number(process.argv[2] || 5);
const GOALS = { draw: 200, scroll: 50, select: 50, hidden: 100, idle: 50, scroll50: 50, select50: 50, change: 50 };

// Runs in the page.
async function measure() {
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const entries = [];
  for (let i = 0; i < 10000; i++) {
    const name = (i % 10 === 5 ? "." : "") + "file-" + String(i).padStart(5, "0") + (i % 10 === 0 ? "" : ".txt");
    entries.push({ name, path: "/" + name, is_dir: i % 10 === 0, size: i * 37, modified: "2025-06-01T12:00:00Z" });
  }
  state.showHidden = true;
  await frame();
  const mid = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
  const status = document.getElementById("status-bar");
  const changes = [];
  for (let i = 0; i < 30; i++) {
    const a = performance.now();
    status.textContent = "frame " + i;
    await new Promise((r) => requestAnimationFrame(r));
    changes.push(performance.now() - a);
  }
  const change = mid(changes);
  let t = performance.now();
  state._lastEntries = entries;
  renderFileList(entries);
  await frame();
  const draw = performance.now() - t;

  const table = document.getElementById("file-table");
  let frames = [];
  t = performance.now();
  for (let i = 0; i < 60; i++) {
    table.scrollTop += 20 * 24;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    frames.push(now - t);
    t = now;
  }
  const scroll = Math.max(...frames);
  const scroll50 = mid(frames);

  table.scrollTop = 0;
  await frame();
  document.querySelector("#file-list .file-row").focus();
  frames = [];
  t = performance.now();
  for (let i = 0; i < 60; i++) {
    document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    frames.push(now - t);
    t = now;
  }
  const select = Math.max(...frames);
  const select50 = mid(frames);

  t = performance.now();
  toggleHidden();
  await frame();
  const hidden = performance.now() - t;
  return { draw, scroll, select, hidden, scroll50, select50, change };
}

async function main() {
  await runRounds("file list, 10,000 entries", ROUNDS, GOALS, async (p) => {
    await p.page.evaluate(() => selectConnection("r1"));
    await p.until(() => state._lastEntries !== null);
    const idle = await p.page.evaluate(longestIdleFrame);
    return Object.assign({ idle }, await p.page.evaluate(measure));
  });
}

main().catch((e) => { console.error(e); process.exit(1); });
