"use strict";

// The preview's editor with a 10 MiB text file, in WebKitGTK (the engine
// the program embeds) and in chromium as the peer, through the page tests'
// harness and fake bridge. Rounds alternate between the engines; each figure
// is the median of the rounds:
//   answer  the Edit click until the next frame is painted
//   longest the longest frame after that: the caret put at the end and back,
//           scrolling through the text 20 lines a frame, jumps to the
//           middle and the end, and a word typed there
//   scroll50 the median frame of the scrolling
//   idle    the longest of 60 frames with nothing to do: what a frame costs
//           the engine on this machine (Xvfb, no GPU) before any work
// Goals: answer < 200 ms, longest < 100 ms.
// Run: node bench/page_editor_bench.js [rounds]
// (NODE_PATH must reach playwright-core, as for the page tests).
const { runRounds, longestIdleFrame } = require("./page_bench_support");

const ROUNDS = Number(process.argv[2] || 5);
const GOALS = { answer: 200, longest: 100, scroll50: 100, idle: 100 };
const SIZE = 10 * 1048576;

// Runs in the page: a text of SIZE bytes in lines of 45 to 85 characters,
// handed to the preview as read_file's answer.
function openBigFile(size) {
  const lines = [];
  let n = 0;
  for (let i = 0; n < size; i++) {
    let line = "line " + i + " the quick brown fox jumps over the lazy dog " + "x".repeat(i % 40) + "\n";
    if (n + line.length > size) line = "x".repeat(size - n);
    lines.push(line);
    n += line.length;
  }
  const text = lines.join("");
  let bin = "";
  for (let k = 0; k < text.length; k += 65536) bin += text.slice(k, k + 65536);
  window.__fake.answers.read_file = { value: btoa(bin) };
  window.__bigText = text;
  previewFile({ name: "big.txt", path: "/big.txt", is_dir: false, size });
}

async function measure() {
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const mid = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];
  // Every frame from the click on, by a chain of animation frames.
  const stamps = [];
  let running = true;
  const tick = (t) => {
    stamps.push(performance.now());
    if (running) requestAnimationFrame(tick);
  };
  const t0 = performance.now();
  document.getElementById("modal-edit").click();
  requestAnimationFrame(tick);
  await frame();
  const answer = performance.now() - t0;
  const area = document.getElementById("modal-editor");
  const view = document.getElementById("modal-editor-view");
  const key = (k, ctrl) => area.dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey: ctrl, bubbles: true, cancelable: true }));
  for (let i = 0; i < 10; i++) await frame();
  key("End", true);
  for (let i = 0; i < 5; i++) await frame();
  key("Home", true);
  for (let i = 0; i < 5; i++) await frame();
  const from = stamps.length;
  for (let i = 0; i < 120; i++) {
    view.scrollTop += 20 * 14;
    await new Promise((r) => requestAnimationFrame(r));
  }
  const scrolled = stamps.slice(from);
  for (const to of [0.5, 1]) {
    view.scrollTop = (view.scrollHeight - view.clientHeight) * to;
    for (let i = 0; i < 5; i++) await frame();
  }
  area.focus();
  area.setSelectionRange(area.value.length, area.value.length);
  area.setRangeText(" the end", area.selectionStart, area.selectionEnd, "end");
  area.dispatchEvent(new Event("input", { bubbles: true }));
  for (let i = 0; i < 10; i++) await frame();
  running = false;
  const gaps = [];
  for (let i = 1; i < stamps.length; i++) gaps.push(stamps[i] - stamps[i - 1]);
  const scrollGaps = [];
  for (let i = 1; i < scrolled.length; i++) scrollGaps.push(scrolled[i] - scrolled[i - 1]);
  if (editorText() !== window.__bigText + " the end") throw new Error("the editor lost text");
  return { answer, longest: Math.max(...gaps), scroll50: mid(scrollGaps) };
}

async function main() {
  await runRounds("editor, 10 MiB of text", ROUNDS, GOALS, async (p) => {
    await p.page.evaluate(() => selectConnection("r1"));
    await p.page.evaluate(openBigFile, SIZE);
    await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"), null, 120000);
    const idle = await p.page.evaluate(longestIdleFrame);
    return Object.assign({ idle }, await p.page.evaluate(measure));
  });
}

main().catch((e) => { console.error(e); process.exit(1); });
