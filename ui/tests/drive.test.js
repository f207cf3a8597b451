"use strict";

// The drive control and drag and drop against the fake bridge: the control's
// states, mount and eject, a drive unmounted outside the page, drops from the
// file manager (targets at device pixel ratios 1 and 2, the texts of the
// upload) and the drag of a row out.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness, conn } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

const ONE = [conn("a1", "Photos", "webdav")];
const MOUNTED = { id: "a1", name: "Photos", mount_point: "/Volumes/Photos" };

async function openBrowser(p) {
  await p.ready();
  await p.page.click('#conn-list .conn-item[data-id="a1"]');
  await p.until(() => state.view === "browser" && document.querySelector("#drive button") !== null);
}

// The drive control as shown: its classes and each button's class, label,
// tip and whether it is enabled.
function control(p) {
  return p.page.evaluate(() => {
    const box = document.getElementById("drive");
    return {
      cls: box.className,
      buttons: Array.from(box.querySelectorAll("button")).map((b) => ({
        cls: b.className, label: b.textContent, tip: b.getAttribute("data-tip"), enabled: !b.disabled,
      })),
    };
  });
}

// The browser showing path, whose listing holds a folder "docs" and a file
// "a.txt".
async function drawList(p, path) {
  const base = path === "/" ? "" : path;
  await p.answer("browse", { value: [
    { name: "docs", path: base + "/docs", is_dir: true, size: 0 },
    { name: "a.txt", path: base + "/a.txt", is_dir: false, size: 5 },
  ] });
  await p.page.evaluate((x) => browse(x), path);
  await p.until((x) => document.querySelector(`#file-list [data-path="${x}/a.txt"]`) !== null, base);
}

// The centre of an element, in page coordinates.
function centre(p, selector) {
  return p.page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + Math.min(r.height / 2, 10)) };
  }, selector);
}

function highlight(p) {
  return p.page.evaluate(() => ({
    table: document.querySelector(".file-table").classList.contains("drop-here"),
    rows: Array.from(document.querySelectorAll(".drop-into")).map((r) => r.getAttribute("data-path")),
  }));
}

test("the control shows mounted, not mounted, unavailable and working", async () => {
  const cases = [
    { name: "mounted", answers: { list_mounted: { value: [MOUNTED] } },
      cls: "drive on", buttons: [
        { cls: "drive-open", label: "Mounted", tip: "Mounted in Finder at /Volumes/Photos \u2014 click to open", enabled: true },
        { cls: "drive-eject", label: "", tip: "Unmount (eject) the drive", enabled: true }] },
    { name: "not mounted", answers: {},
      cls: "drive", buttons: [{ cls: "drive-mount", label: "Mount", tip: "Mount this connection as a drive in Finder", enabled: true }] },
    { name: "unavailable with a note", answers: { mount_available: { value: false }, mount_availability_note: { value: "Needs FUSE." } },
      cls: "drive", buttons: [{ cls: "drive-mount", label: "Mount", tip: "Needs FUSE.", enabled: false }] },
    { name: "unavailable without a note", answers: { mount_available: { value: false } },
      cls: "drive", buttons: [{ cls: "drive-mount", label: "Mount", tip: "Drive mounting is unavailable on this system.", enabled: false }] },
  ];
  for (const c of cases) {
    await h.run({ connections: ONE, answers: c.answers }, async (p) => {
      await openBrowser(p);
      assert.deepEqual(await control(p), { cls: c.cls, buttons: c.buttons }, c.name);
    });
  }
  // Working: every button disabled while the mount runs, then the pill.
  await h.run({ connections: ONE, answers: { mount_connection: { held: true } } }, async (p) => {
    await openBrowser(p);
    await p.page.click("#drive .drive-mount");
    await p.until(() => window.__fake.held.length === 1);
    assert.deepEqual(await control(p), { cls: "drive busy", buttons: [
      { cls: "drive-mount", label: "Mount", tip: "Mount this connection as a drive in Finder", enabled: false }] });
    await p.answer("list_mounted", { value: [MOUNTED] });
    await p.release("mount_connection", { value: MOUNTED });
    await p.untilToast("Mounted in Finder at /Volumes/Photos");
    await p.until(() => document.getElementById("drive").className === "drive on");
  });
});

test("mount and eject: their toasts, failures for 6 s, a refresh after each, and opening the drive", async () => {
  await h.run({ clock: true, connections: ONE,
                answers: { mount_connection: { error: "no answer" }, open_path: { error: "cannot open" } } }, async (p) => {
    await openBrowser(p);
    const before = (await p.calls("list_mounted")).length;
    await p.page.click("#drive .drive-mount");
    await p.untilToast("Mount failed: no answer");
    await p.until((n) => window.__fake.calls.filter((c) => c.cmd === "list_mounted").length === n + 1, before);
    await p.page.clock.runFor(5900);
    assert.equal(await p.toastText(), "Mount failed: no answer");
    await p.page.clock.runFor(200);
    assert.equal(await p.toastText(), null);

    await p.answer("list_mounted", { value: [MOUNTED] });
    await p.page.evaluate(() => refreshMountState());
    await p.page.click("#drive .drive-open");
    await p.untilToast("cannot open");
    assert.deepEqual((await p.calls("open_path")).map((c) => c.args), [{ path: "/Volumes/Photos" }]);

    await p.answer("unmount_connection", { value: null });
    await p.answer("list_mounted", { value: [] });
    await p.page.click("#drive .drive-eject");
    await p.untilToast("Drive unmounted.");
    await p.until(() => document.getElementById("drive").className === "drive");
    assert.deepEqual((await p.calls("unmount_connection")).map((c) => c.args), [{ id: "a1" }]);
  });
});

test("drives-changed: a drive unmounted outside Vellora shows as not mounted", async () => {
  // The clock stands still, so no timed refresh of the page's own comes between.
  await h.run({ clock: true, connections: ONE, answers: { list_mounted: { value: [MOUNTED] } } }, async (p) => {
    await openBrowser(p);
    await p.until(() => document.getElementById("drive").className === "drive on");
    await p.answer("list_mounted", { value: [] });
    await p.emit("drives-changed", null);
    await p.until(() => document.getElementById("drive").className === "drive");
    assert.equal(await p.page.locator("#drive .drive-mount").count(), 1);
  });
});

test("drop targets: folder row, file row, heading, path bar, empty space, outside, another view", async () => {
  for (const scale of [1, 2]) {
    await h.run({ connections: ONE, scale }, async (p) => {
      await openBrowser(p);
      await drawList(p, "/");
      const at = async (selector) => {
        const c = await centre(p, selector);
        await p.emit("vellora://drag-over", { position: { x: c.x * scale, y: c.y * scale } });
        return highlight(p);
      };
      const table = async () => {
        const r = await p.page.evaluate(() => {
          const b = document.querySelector(".file-table").getBoundingClientRect();
          return { x: Math.round(b.left + 20), y: Math.round(b.bottom - 10) };
        });
        await p.emit("vellora://drag-over", { position: { x: r.x * scale, y: r.y * scale } });
        return highlight(p);
      };
      assert.deepEqual(await at('[data-path="/docs"]'), { table: false, rows: ["/docs"] }, "folder row");
      assert.deepEqual(await at('[data-path="/a.txt"]'), { table: true, rows: [] }, "file row");
      assert.deepEqual(await at(".file-table .file-head"), { table: true, rows: [] }, "heading");
      assert.deepEqual(await at(".path-bar"), { table: true, rows: [] }, "path bar");
      assert.deepEqual(await table(), { table: true, rows: [] }, "empty space");
      assert.deepEqual(await at("#browser-title"), { table: false, rows: [] }, "outside");
      await at('[data-path="/docs"]');
      await p.emit("vellora://drag-leave", null);
      assert.deepEqual(await highlight(p), { table: false, rows: [] }, "leave");
      await p.page.evaluate(() => showView("settings"));
      const c = await centre(p, '[data-path="/docs"]');
      await p.emit("vellora://drag-over", { position: { x: c.x * scale, y: c.y * scale } });
      assert.deepEqual(await highlight(p), { table: false, rows: [] }, "another view");
    });
  }
});

test("drops upload into the target and name what went where", async () => {
  const cases = [
    { name: "one file into a subfolder row", shown: "/", target: '[data-path="/docs"]', paths: ["/home/u/notes.txt"],
      answer: 1, destDir: "/docs", toast: 'Uploaded 1 file to "docs"' },
    { name: "three items at the root", shown: "/", target: ".path-bar", paths: ["/h/a", "/h/b", "/h/c"],
      answer: 3, destDir: "/", toast: "Uploaded 3 files to this folder" },
    { name: "three items in a subfolder", shown: "/photos", target: ".path-bar", paths: ["/h/a", "/h/b", "/h/c"],
      answer: 7, destDir: "/photos", toast: 'Uploaded 7 files to "photos"' },
    { name: "a failure", shown: "/", target: '[data-path="/a.txt"]', paths: ["/h/a"],
      error: "disk full", destDir: "/", toast: "Upload failed: disk full" },
  ];
  for (const c of cases) {
    const answer = c.error ? { error: c.error } : { value: c.answer };
    await h.run({ connections: ONE, answers: { upload_paths: answer } }, async (p) => {
      await openBrowser(p);
      await drawList(p, c.shown);
      const at = await centre(p, c.target);
      await p.emit("vellora://drag-drop", { paths: c.paths, position: at });
      await p.untilToast(c.toast);
      assert.deepEqual((await p.calls("upload_paths")).map((x) => x.args),
        [{ id: "a1", destDir: c.destDir, paths: c.paths }], c.name);
      assert.deepEqual(await highlight(p), { table: false, rows: [] }, c.name);
      // The shown folder, not the target, is listed again.
      assert.equal(await p.page.evaluate(() => state.browserPath), c.shown, c.name);
    });
  }
  // No paths, or no target: nothing is uploaded.
  await h.run({ connections: ONE }, async (p) => {
    await openBrowser(p);
    await drawList(p, "/");
    const at = await centre(p, ".path-bar");
    await p.emit("vellora://drag-drop", { paths: [], position: at });
    await p.emit("vellora://drag-drop", { paths: ["/h/a"], position: await centre(p, "#browser-title") });
    await p.settle();
    assert.deepEqual(await p.calls("upload_paths"), []);
  });
});

test("a row dragged out calls drag_out, selects the row and guards drops for 400 ms", async () => {
  await h.run({ clock: true, connections: ONE,
                answers: { drag_out: { error: "no current mouse event" }, upload_paths: { value: 1 } } }, async (p) => {
    await openBrowser(p);
    await drawList(p, "/");
    await p.page.evaluate(() => {
      const row = document.querySelector('[data-path="/a.txt"]');
      row.dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true }));
    });
    await p.untilToast("Could not start the drag: no current mouse event");
    assert.deepEqual((await p.calls("drag_out")).map((c) => c.args),
      [{ id: "a1", items: [{ name: "a.txt", path: "/a.txt", is_dir: false }] }]);
    assert.equal(await p.page.evaluate(() => state.selectedEntry.path), "/a.txt");
    assert.equal(await p.page.evaluate(() => document.querySelector('[data-path="/a.txt"]').classList.contains("selected")), true);

    const at = await centre(p, ".path-bar");
    await p.emit("vellora://drag-over", { position: at });
    assert.deepEqual(await highlight(p), { table: false, rows: [] }, "no highlight while dragging out");
    await p.emit("vellora://drag-drop", { paths: ["/h/a"], position: at });
    await p.settle();
    assert.deepEqual(await p.calls("upload_paths"), []);
    await p.page.clock.runFor(400);
    await p.emit("vellora://drag-drop", { paths: ["/h/a"], position: at });
    await p.untilToast("Uploaded 1 file to this folder");
  });
});

test("a failed subscription is logged and the page goes on", async () => {
  await h.run({ connections: ONE, listenFailures: { "vellora://drag-drop": "no events" } }, async (p) => {
    await openBrowser(p);
    await p.until(() => true);
    assert.ok(p.console.some((l) => l.text.startsWith("drag and drop unavailable:")));
  });
});

test("the control follows the selected connection at once and stays working through a refresh", async () => {
  const TWO = [conn("a1", "Photos", "webdav"), conn("b2", "Team", "webdav")];
  // Photos is mounted; Team's listing is slow. The control must not keep
  // Photos' pill, nor eject Team, while it loads.
  await h.run({ connections: TWO, answers: { list_mounted: { value: [MOUNTED] } } }, async (p) => {
    await openBrowser(p);
    await p.until(() => document.getElementById("drive").className === "drive on");
    await p.answer("browse", { held: true });
    await p.page.click('#conn-list .conn-item[data-id="b2"]');
    await p.until(() => window.__fake.held.length === 1);
    assert.deepEqual(await control(p), { cls: "drive", buttons: [
      { cls: "drive-mount", label: "Mount", tip: "Mount this connection as a drive in Finder", enabled: true }] });
    await p.release("browse", { value: [] });
  });
  // A refresh that lands while the mount runs keeps every button disabled.
  await h.run({ connections: ONE, answers: { mount_connection: { held: true } } }, async (p) => {
    await openBrowser(p);
    await p.page.click("#drive .drive-mount");
    await p.until(() => window.__fake.held.length === 1);
    await p.page.evaluate(() => refreshMountState());
    await p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await p.until(() => window.__fake.calls.filter((c) => c.cmd === "list_mounted").length >= 4);
    await p.settle();
    assert.deepEqual(await control(p), { cls: "drive busy", buttons: [
      { cls: "drive-mount", label: "Mount", tip: "Mount this connection as a drive in Finder", enabled: false }] });
    await p.answer("list_mounted", { value: [MOUNTED] });
    await p.release("mount_connection", { value: MOUNTED });
    await p.until(() => document.getElementById("drive").className === "drive on");
    assert.equal((await p.calls("mount_connection")).length, 1);
  });
});
