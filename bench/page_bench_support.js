"use strict";

// What the page benchmarks share: WebKitGTK (the engine the program embeds)
// and chromium as the peer, through the page tests' harness and fake bridge;
// rounds alternate between the engines, and each figure is the median of
// the rounds, printed beside its goal.
const os = require("node:os");
const path = require("node:path");
process.env.VELLORA_UI_DIR = process.env.VELLORA_UI_DIR || path.resolve(__dirname, "../ui");
const { Harness, conn } = require("../ui/tests/harness");

const ENGINES = ["webkit", "chromium"];

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// round(p) measures one round in an opened page (one connection "r1") and
// gives an object of figures in ms, one per key of goals.
async function runRounds(title, rounds, goals, round) {
  const loadBefore = os.loadavg()[0];
  const harness = {};
  for (const e of ENGINES) harness[e] = await Harness.start(e);
  const figures = Object.fromEntries(ENGINES.map((e) => [e, []]));
  try {
    for (let r = 0; r < rounds; r++) {
      for (const e of ENGINES) {
        await harness[e].run({ connections: [conn("r1", "Home", "s3")], viewport: { width: 960, height: 640 } }, async (p) => {
          await p.ready();
          figures[e].push(await round(p));
        });
      }
    }
  } finally {
    for (const e of ENGINES) await harness[e].close();
  }
  console.log(`${title}, median of ${rounds} rounds (ms);` +
              ` load average ${loadBefore.toFixed(1)} before, ${os.loadavg()[0].toFixed(1)} after`);
  console.log("figure    webkitgtk   chromium   webkit/chromium   goal   webkit/goal");
  for (const k of Object.keys(goals)) {
    const w = median(figures.webkit.map((f) => f[k]));
    const c = median(figures.chromium.map((f) => f[k]));
    console.log(`${k.padEnd(8)} ${w.toFixed(1).padStart(10)} ${c.toFixed(1).padStart(10)} ${(w / c).toFixed(2).padStart(17)}` +
                ` ${String(goals[k]).padStart(6)} ${(w / goals[k]).toFixed(2).padStart(13)}`);
  }
}

// Runs in the page: the longest of 60 frames with nothing to do.
async function longestIdleFrame() {
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  let idle = 0;
  let last = performance.now();
  for (let i = 0; i < 60; i++) {
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    idle = Math.max(idle, now - last);
    last = now;
  }
  return idle;
}

module.exports = { runRounds, longestIdleFrame };
