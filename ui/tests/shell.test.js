"use strict";

// The page shell against the fake bridge: start-up, views and titles, the
// sidebar, toasts, hover descriptions, dialogs, the question dialog,
// keyboard movement, removal and the reload after a sync.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness, conn } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

const TWO = [conn("a1", "Photos", "s3", { bucket: "/photos" }), conn("b2", "Team", "webdav")];

// ---- start-up ----

test("a first start shows the add grid, the title Connections and then the version", async () => {
  await h.run({ version: { held: true } }, async (p) => {
    await p.ready();
    assert.equal(await p.shownView(), "grid");
    assert.equal(await p.title(), "Connections");
    assert.equal(await p.text("#app-version"), "Vellora");
    await p.release("app:version", { value: "1.3.3" });
    await p.until(() => document.getElementById("app-version").textContent === "Vellora 1.3.3");
    assert.equal(await p.page.locator("#type-grid .tile").count(), 12);
  });
});

test("start-up reads in order, subscribes to sync-changed and picks the empty view", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    const names = (await p.callNames()).filter((n) => n !== "app:version" && !n.startsWith("listen:vellora://"));
    assert.deepEqual(names.slice(0, 7), ["functional_types", "list_connections", "mount_available",
      "mount_availability_note", "list_mounted", "account_status", "listen:sync-changed"]);
    assert.equal(await p.shownView(), "empty");
    assert.equal(await p.page.locator("#conn-list .conn-item").count(), 2);
  });
});

test("start-up waits for each read before the next and before wiring anything", async () => {
  await h.run({ clock: true, answers: { functional_types: { delay: 1000, value: ["s3"] } } }, async (p) => {
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "functional_types"));
    await p.page.clock.runFor(990);
    assert.deepEqual(await p.callNames(), ["functional_types"]);
    assert.equal(await p.page.locator("#type-grid .tile").count(), 0);
    await p.page.clock.runFor(20);
    await p.ready();
    assert.equal(await p.page.locator("#type-grid .tile").count(), 1);
  });
});

test("each start-up read may fail on its own", async () => {
  const cases = [
    { name: "functional_types", answers: { functional_types: { error: "boom" } }, view: "empty", tiles: 12 },
    { name: "list_connections", answers: { list_connections: { error: "boom" } }, view: "grid", tiles: 12 },
    { name: "mount_available", answers: { mount_available: { error: "boom" } }, view: "empty", noNote: true },
    { name: "list_mounted", answers: { list_mounted: { error: "boom" } }, view: "empty" },
    { name: "app version", version: { error: "no" }, view: "empty" },
  ];
  for (const c of cases) {
    await h.run({ connections: TWO, answers: c.answers, version: c.version }, async (p) => {
      await p.ready();
      assert.equal(await p.shownView(), c.view, c.name);
      if (c.tiles) assert.equal(await p.page.locator("#type-grid .tile").count(), c.tiles, c.name);
      const names = await p.callNames();
      assert.equal(names.includes("mount_availability_note"), !c.noNote, c.name);
      if (c.name === "functional_types") assert.ok(p.console.some((l) => l.type === "error" && l.text.startsWith("functional_types:")), c.name);
      assert.equal(await p.text("#app-version"), c.version ? "Vellora" : "Vellora 1.3.3", c.name);
    });
  }
});

test("a start-up that fails as a whole says so for 8000 ms", async () => {
  await h.run({ clock: true, answers: { list_connections: { value: null } } }, async (p) => {
    await p.until(() => !document.getElementById("toast").classList.contains("hidden"));
    assert.match(await p.toastText(), /^Vellora could not start: /);
    await p.page.clock.runFor(7990);
    assert.notEqual(await p.toastText(), null);
    await p.page.clock.runFor(20);
    assert.equal(await p.toastText(), null);
  });
});

test("the shell's fixed texts", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    const texts = await p.page.evaluate(() => {
      const t = (sel) => document.querySelector(sel).textContent.trim();
      const a = (sel, name) => document.querySelector(sel).getAttribute(name);
      return {
        lang: document.documentElement.lang,
        caption: t("#sidebar .caption"),
        brand: [a("#sidebar .brand", "src"), a("#sidebar .brand", "alt"), a("#sidebar .brand", "draggable")],
        gridLogo: [a("#view-grid .head-logo", "src"), a("#view-grid .head-logo", "alt"), a("#view-grid .head-logo", "title")],
        empty: [t("#view-empty .glyph"), t("#view-empty h2"), t("#view-empty .sub"), t("#btn-empty-add")],
        tips: ["btn-add", "btn-remove", "btn-edit-conn", "btn-settings", "btn-account"]
          .map((id) => [a("#" + id, "data-icon"), a("#" + id, "data-tip"), a("#" + id, "aria-label"),
                        !!document.querySelector("#" + id + " svg.ico")]),
        buttons: ["btn-test", "btn-connect", "btn-cancel", "ask-cancel", "ask-ok"].map((id) => t("#" + id)),
        toast: [a("#toast", "role"), a("#toast", "aria-live")],
        tip: a("#tip", "role"),
        askInput: a("#ask-input", "spellcheck"),
      };
    });
    assert.deepEqual(texts, {
      lang: "en",
      caption: "Connections",
      brand: ["icons/logo-side.png", "Vellora", "false"],
      gridLogo: ["icons/logo.png", "Vellora", "Vellora"],
      empty: ["\u2601", "No connection selected",
              "Add a cloud storage account to get started, or select one from the list.", "Add a Connection"],
      tips: [["plus", "Add a connection", "Add a connection", true],
             ["minus", "Remove the selected connection", "Remove the selected connection", true],
             ["pencil", "Edit the selected connection", "Edit the selected connection", true],
             ["gear", "Settings", "Settings", true],
             ["person", "Account and sync", "Account and sync", true]],
      buttons: ["Test", "Connect", "Cancel", "Cancel", "OK"],
      toast: ["status", "polite"],
      tip: "tooltip",
      askInput: "false",
    });
    // The default labels of the question dialog.
    await p.page.evaluate(() => { ask("Go?", { okLabel: "Remove" }); });
    await p.page.keyboard.press("Escape");
    await p.page.evaluate(() => { ask("Go?"); });
    assert.equal(await p.text("#ask-ok"), "OK");
    assert.equal(await p.page.isVisible("#ask-input"), false);
    await p.page.keyboard.press("Escape");
    // Every icon of the table draws; an unknown name draws nothing.
    const icons = await p.page.evaluate(() => Object.keys(ICONS).map((n) => {
      const svg = makeIcon(n);
      return [n, svg.getAttribute("viewBox"), svg.getAttribute("aria-hidden"), svg.childElementCount > 0];
    }).concat([["none", String(makeIcon("none"))]]));
    assert.deepEqual(icons.map((i) => i[0]), ["plus", "minus", "pencil", "gear", "person", "up", "refresh", "upload",
      "download", "folder-plus", "trash", "eye", "eye-off", "drive", "eject", "none"]);
    for (const i of icons.slice(0, -1)) assert.deepEqual(i.slice(1), ["0 0 20 20", "true", true], i[0]);
    assert.equal(icons[icons.length - 1][1], "null");
  });
});

test("the mount state is looked at again 2500 and 8000 ms after start and on focus", async () => {
  await h.run({ clock: true, connections: TWO, answers: { list_mounted: [{ value: [] }, { value: [{ id: "a1", name: "Photos", mount_point: "/m" }] }],
                                                      take_mount_errors: [{ value: ["Team: no answer"] }, { value: [] }] } },
    async (p) => {
      await p.ready();
      const count = async () => (await p.calls("list_mounted")).length;
      assert.equal(await count(), 1);
      await p.page.clock.runFor(2490);
      assert.equal(await count(), 1);
      await p.page.clock.runFor(20);
      await p.until(() => document.querySelector('#conn-list .conn-item[data-id="a1"] .badge') !== null);
      assert.equal(await p.toastText(), "Could not mount Team: no answer");
      await p.page.clock.runFor(5500);
      assert.equal(await count(), 3);
      await p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await p.until(() => window.__fake.calls.filter((c) => c.cmd === "list_mounted").length === 4);
      await p.page.clock.runFor(60000);
      assert.equal(await count(), 4);
    });
});

// ---- views and titles ----

test("the views follow the controls and set the window title", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    const steps = [
      ["#conn-list .conn-item >> nth=1", "browser", "Vellora - Team"],
      ["#btn-settings", "settings", "Vellora Settings"],
      ["#btn-account", "account", "Vellora Account"],
      ["#btn-add", "grid", "Connections"],
      ["#type-grid .tile >> nth=2", "form", "Connections"],
      ["#btn-cancel", "empty", "Connections"],
      ["#btn-empty-add", "grid", "Connections"],
    ];
    for (const [selector, view, title] of steps) {
      await p.page.click(selector);
      await p.until((v) => !document.getElementById("view-" + v).classList.contains("hidden"), view);
      assert.equal(await p.shownView(), view, selector);
      assert.equal(await p.title(), title, selector);
      const active = await p.page.evaluate(() => ["btn-account", "btn-settings"]
        .filter((id) => document.getElementById(id).classList.contains("active")).join());
      assert.equal(active, view === "account" ? "btn-account" : view === "settings" ? "btn-settings" : "", selector);
      const selected = await p.page.locator("#conn-list .conn-item.selected").count();
      assert.equal(selected, view === "browser" ? 1 : 0, selector);
    }
  });
});

test("the browser title of a connection missing from the list is just Vellora", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    await p.page.evaluate(() => { state.selectedConnId = "gone"; showView("browser"); });
    assert.equal(await p.title(), "Vellora");
  });
});

test("editing without a selection says so", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    await p.page.click("#btn-edit-conn");
    await p.untilToast("Select a connection to edit.");
    assert.equal(await p.shownView(), "empty");
    await p.page.click("#btn-remove");
    await p.untilToast("Select a connection to remove.");
  });
});

// ---- sidebar ----

test("the sidebar shows icons, start folders, badges and names as text", async () => {
  const list = [
    conn("a", "<b>Bold</b> & co", "s3", { bucket: "/photos" }),
    conn("b", "Root", "webdav", { bucket: "/" }),
    conn("c", "Empty", "ftp", { bucket: "" }),
    conn("d", "Future", "quantum"),
    conn("e", "Drive", "googledrive", { bucket: "abc123" }),
    conn("f", "Secure", "sftp"),
  ];
  await h.run({ connections: list, answers: { list_mounted: { value: [{ id: "b", name: "Root", mount_point: "/m" }] } } },
    async (p) => {
      await p.ready();
      const rows = await p.page.evaluate(() => Array.from(document.querySelectorAll("#conn-list .conn-item")).map((el) => ({
        id: el.dataset.id,
        icon: el.querySelector(".type-icon").getAttribute("src"),
        name: el.querySelector(".conn-name").textContent,
        markup: el.querySelector(".conn-name").children.length,
        folder: el.querySelector(".conn-folder") ? el.querySelector(".conn-folder").textContent : null,
        badge: el.querySelector(".badge") ? el.querySelector(".badge").getAttribute("data-tip") : null,
        badgeIcon: !!el.querySelector(".badge svg.ico"),
      })));
      assert.deepEqual(rows, [
        { id: "a", icon: "icons/s3.png", name: "<b>Bold</b> & co", markup: 0, folder: "/photos", badge: null, badgeIcon: false },
        { id: "b", icon: "icons/webdav.png", name: "Root", markup: 0, folder: null, badge: "Mounted as a drive", badgeIcon: true },
        { id: "c", icon: "icons/ftp.png", name: "Empty", markup: 0, folder: null, badge: null, badgeIcon: false },
        { id: "d", icon: "icons/s3.png", name: "Future", markup: 0, folder: null, badge: null, badgeIcon: false },
        { id: "e", icon: "icons/gdrive.png", name: "Drive", markup: 0, folder: "abc123", badge: null, badgeIcon: false },
        { id: "f", icon: "icons/ftp.png", name: "Secure", markup: 0, folder: null, badge: null, badgeIcon: false },
      ]);
    });
});

test("arrow keys move the selection in the sidebar, never with modifiers", async () => {
  await h.run({ connections: [conn("a", "A", "s3"), conn("b", "B", "s3"), conn("c", "C", "s3")] }, async (p) => {
    await p.ready();
    const selected = () => p.page.evaluate(() => state.selectedConnId);
    await p.page.click("#conn-list .conn-item >> nth=0");
    await p.until(() => state.selectedConnId === "a");
    await p.page.keyboard.press("ArrowUp");
    await p.settle();
    assert.equal(await selected(), "a");
    await p.page.keyboard.press("ArrowDown");
    await p.until(() => state.selectedConnId === "b");
    for (const mod of ["Meta", "Control", "Alt"]) {
      await p.page.keyboard.press(mod + "+ArrowDown");
      await p.settle();
      assert.equal(await selected(), "b", mod);
    }
    await p.page.keyboard.press("End");
    await p.until(() => state.selectedConnId === "c");
    assert.equal(await p.title(), "Vellora - C");
    const tabStops = await p.page.evaluate(() =>
      Array.from(document.querySelectorAll("#conn-list .conn-item")).map((el) => el.tabIndex));
    assert.deepEqual(tabStops, [-1, -1, 0]);
    assert.equal(await p.page.evaluate(() => document.activeElement.dataset.id), "c");
  });
});

// ---- toasts ----

test("a newer toast replaces the text at once and counts its own time", async () => {
  await h.run({ clock: true }, async (p) => {
    await p.ready();
    const cases = [
      { first: 3200, second: undefined, gap: 1000, hideAfterSecond: 3200 },
      { first: 6000, second: undefined, gap: 1000, hideAfterSecond: 3200 },
      { first: 3200, second: 6000, gap: 3000, hideAfterSecond: 6000 },
    ];
    for (const c of cases) {
      await p.page.evaluate((ms) => toast("one", ms), c.first);
      assert.equal(await p.toastText(), "one");
      await p.page.clock.runFor(c.gap);
      await p.page.evaluate((ms) => (ms ? toast("two", ms) : toast("two")), c.second || 0);
      assert.equal(await p.toastText(), "two");
      await p.page.clock.runFor(c.hideAfterSecond - 10);
      assert.equal(await p.toastText(), "two", JSON.stringify(c));
      await p.page.clock.runFor(20);
      assert.equal(await p.toastText(), null, JSON.stringify(c));
    }
  });
});

test("a toast wraps long words inside itself; one with a link or a path stays 15 s, or until dismissed", async () => {
  await h.run({ clock: true, viewport: { width: 760, height: 500 } }, async (p) => {
    await p.ready();
    const consent = "https://accounts.example.com/o/oauth2/v2/auth?client_id=" + "x".repeat(300) +
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2F";
    await p.page.evaluate((t) => toast("Could not connect: open " + t + " (" + t + ")"), consent);
    const box = await p.page.evaluate(() => {
      const t = document.getElementById("toast");
      const r = t.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, overflow: t.scrollWidth - t.clientWidth, w: innerWidth };
    });
    assert.ok(box.left >= 0 && box.right <= box.w, JSON.stringify(box));
    assert.ok(box.top >= 0, JSON.stringify(box));
    assert.equal(box.overflow, 0);

    const cases = [
      { msg: "Could not connect: open https://accounts.example.com/x", lasts: 15000 },
      { msg: "Saved to /home/u/Downloads/notes 2.txt", lasts: 15000 },
      { msg: "Mounted in Finder at ~/Vellora-Team", lasts: 15000 },
      { msg: "Mounted in Finder at ~/Vellora-Team", ms: 20000, lasts: 20000 },
      { msg: "Deleted notes.txt", lasts: 3200 },
      { msg: "Folder names can't contain \"/\" or be \".\" / \"..\".", lasts: 3200 },
      { msg: "Uploaded 3/4 files", ms: 6000, lasts: 6000 },
    ];
    for (const c of cases) {
      await p.page.evaluate((c) => (c.ms ? toast(c.msg, c.ms) : toast(c.msg)), c);
      await p.page.clock.runFor(c.lasts - 10);
      assert.equal(await p.toastText(), c.msg, c.msg);
      await p.page.clock.runFor(20);
      assert.equal(await p.toastText(), null, c.msg);
    }
    // A lasting toast goes when it is dismissed, or when a newer one replaces it.
    await p.page.evaluate(() => toast("Saved to /home/u/Downloads/a.txt"));
    await p.page.click("#toast-close");
    assert.equal(await p.toastText(), null);
    await p.page.evaluate(() => toast("Saved to /home/u/Downloads/a.txt"));
    await p.page.evaluate(() => toast("Deleted a.txt"));
    await p.page.clock.runFor(3210);
    assert.equal(await p.toastText(), null);
  });
});

test("a toast shows over the page without moving it, and covers no control of the page or a dialog", async () => {
  const listing = Array.from({ length: 60 }, (_, i) => ({ name: "f" + i + ".txt", path: "/f" + i + ".txt", is_dir: false, size: 1 }));
  await h.run({ connections: TWO, viewport: { width: 760, height: 500 },
                answers: { browse: { value: listing }, read_file: { value: btoa("text") } } }, async (p) => {
    await p.ready();
    // The controls of the top layer (the open dialog, else the window) the toast lies over.
    const covered = () => p.page.evaluate(() => {
      const t = document.getElementById("toast").getBoundingClientRect();
      const open = Array.from(document.querySelectorAll(".backdrop")).filter((b) => !b.classList.contains("hidden"));
      const layer = open.length ? open.sort((x, y) => getComputedStyle(y).zIndex - getComputedStyle(x).zIndex)[0] : document;
      return Array.from(layer.querySelectorAll("button, input, select, .tile, .conn-item"))
        .filter((c) => !document.getElementById("toast").contains(c))
        .filter((c) => {
          const r = c.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.bottom > t.top && r.top < t.bottom && r.right > t.left && r.left < t.right;
        })
        .map((c) => c.id || c.className || c.textContent);
    });
    // Where the page's controls are: the same with and without a toast.
    const places = () => p.page.evaluate(() =>
      ["#app", "#btn-refresh", "#status-bar", "#modal .card", "#modal-download", "#ask .card", "#ask-cancel"]
        .map((sel) => JSON.stringify(document.querySelector(sel).getBoundingClientRect())));
    const pathToast = () => p.page.evaluate(() => toast("Saved to /home/u/Downloads/" + "a-long-name-".repeat(12) + ".txt"));
    const hide = () => p.page.evaluate(() => hideToast());

    // The add grid fills the window down to its bottom: the toast finds a place off its tiles.
    await p.page.evaluate(() => showView("grid"));
    await p.page.evaluate(() => toast("Select a connection to edit."));
    assert.deepEqual(await covered(), []);
    await p.page.click("#conn-list .conn-item >> nth=0");
    await p.until(() => document.querySelectorAll("#file-list .file-row").length > 0);
    for (const [name, open] of [["browser", async () => {}],
                                ["preview", async () => {
                                  await p.page.evaluate(() => previewFile(state._lastEntries[0]));
                                  await p.until(() => document.getElementById("modal-body").value === "text");
                                }],
                                ["question", () => p.page.evaluate(() => { ask("Sure?"); })]]) {
      await open();
      await hide();
      const without = await places();
      await pathToast();
      assert.deepEqual(await places(), without, name + ": nothing moves for the toast");
      assert.deepEqual(await covered(), [], name);
      await hide();
      assert.deepEqual(await places(), without, name + ": nothing moves when it goes");
    }
    await p.page.click("#ask-cancel");
    assert.deepEqual(await p.page.evaluate(() => [document.getElementById("app").getBoundingClientRect().bottom,
                                                  document.querySelector("#modal .card").getBoundingClientRect().height]),
                     [500, 410]);
  });
});

// ---- hover descriptions ----

test("hover descriptions wait 450 ms, stay inside the window and give way to a press", async () => {
  await h.run({ clock: true }, async (p) => {
    await p.ready();
    await p.page.evaluate(() => {
      for (const [id, css] of [["t-right", "right:0;top:100px"], ["t-bottom", "left:400px;bottom:0"]]) {
        const el = document.createElement("div");
        el.id = id;
        el.setAttribute("data-tip", "A rather long hover description for the edge");
        el.style.cssText = "position:fixed;width:30px;height:20px;background:#ccc;" + css;
        document.body.appendChild(el);
      }
    });
    const tip = () => p.page.evaluate(() => {
      const t = document.getElementById("tip");
      if (t.classList.contains("hidden")) return null;
      const r = t.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, text: t.textContent };
    });
    await p.page.hover("#t-right");
    await p.page.clock.runFor(440);
    assert.equal(await tip(), null);
    await p.page.clock.runFor(20);
    const right = await tip();
    assert.equal(right.text, "A rather long hover description for the edge");
    assert.ok(Math.abs(right.right - (960 - 8)) < 1, JSON.stringify(right));
    assert.ok(Math.abs(right.top - 128) < 1, JSON.stringify(right)); // below: bottom 120 + 8

    await p.page.mouse.move(500, 300);
    assert.equal(await tip(), null);
    await p.page.hover("#t-bottom");
    await p.page.clock.runFor(460);
    const bottom = await tip();
    assert.ok(Math.abs(bottom.bottom - (640 - 20 - 8)) < 1, JSON.stringify(bottom)); // above the element

    await p.page.mouse.move(500, 300);
    await p.page.hover("#t-bottom");
    await p.page.clock.runFor(200);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.clock.runFor(400);
    assert.equal(await tip(), null);
    // A control's description is its label when it has none.
    assert.equal(await p.page.getAttribute("#btn-add", "aria-label"), "Add a connection");
  });
});

// ---- dialogs ----

// A dialog of the test's own, so the preview dialog's controls don't count.
function addTestDialog() {
  const box = document.createElement("div");
  box.id = "test-dialog";
  box.className = "backdrop hidden";
  const card = document.createElement("div");
  card.className = "card";
  box.appendChild(card);
  document.body.appendChild(box);
  return null;
}

test("a question over another dialog: inert layers, focus trap and focus return", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    await p.page.evaluate(addTestDialog);
    await p.page.evaluate(() => {
      const card = document.querySelector("#test-dialog .card");
      for (const id of ["m-one", "m-two"]) {
        const b = document.createElement("button");
        b.id = id;
        b.textContent = id;
        card.appendChild(b);
      }
      document.getElementById("btn-add").focus();
      openDialog(document.getElementById("test-dialog"));
    });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "m-one");
    assert.equal(await p.page.evaluate(() => document.getElementById("app").inert), true);
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "m-two");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "m-one");
    await p.page.keyboard.press("Shift+Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "m-two");

    await p.page.evaluate(() => { window.answer = "pending"; ask("Sure?").then((a) => { window.answer = a; }); });
    assert.equal(await p.page.evaluate(() => document.getElementById("test-dialog").inert), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "ask-ok");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "ask-cancel");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "ask-ok");
    await p.page.keyboard.press("Escape");
    await p.until(() => window.answer !== "pending");
    assert.equal(await p.page.evaluate(() => window.answer), undefined);
    assert.equal(await p.page.evaluate(() => document.getElementById("test-dialog").inert), false);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "m-two");

    // Closing the last dialog gives the page back and returns focus to the opener.
    await p.page.evaluate(() => closeDialog(document.getElementById("test-dialog")));
    assert.equal(await p.page.evaluate(() => document.getElementById("app").inert), false);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "btn-add");
  });
});

test("focus stays in an open dialog and falls back to the selected file row", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    await p.page.evaluate(addTestDialog);
    await p.page.evaluate(() => {
      const card = document.querySelector("#test-dialog .card");
      const b = document.createElement("button");
      b.id = "m-one";
      card.appendChild(b);
      const list = document.getElementById("file-list");
      for (const [id, cls] of [["row-a", "file-row"], ["row-b", "file-row"], ["opener", "file-row"]]) {
        const r = document.createElement("div");
        r.id = id;
        r.className = cls;
        r.tabIndex = -1;
        list.appendChild(r);
      }
      showView("browser");
      document.getElementById("opener").focus();
      openDialog(document.getElementById("test-dialog"));
    });
    // Focus sent outside the dialog comes back to its first control.
    await p.page.evaluate(() => document.getElementById("btn-add").focus());
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "m-one");
    // The opener was re-rendered away: focus goes to the selected file row.
    await p.page.evaluate(() => {
      document.getElementById("opener").remove();
      document.getElementById("row-b").classList.add("selected");
      closeDialog(document.getElementById("test-dialog"));
    });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "row-b");
    // A dialog without focusable controls swallows Tab.
    await p.page.evaluate(() => {
      document.querySelector("#test-dialog .card").textContent = "";
      openDialog(document.getElementById("test-dialog"));
    });
    await p.page.evaluate(() => window.addEventListener("keydown", (e) => { window.tabSwallowed = e.defaultPrevented; }));
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => window.tabSwallowed), true);
  });
});

test("the question dialog answers by Enter, Escape, backdrop and buttons", async () => {
  const cases = [
    { name: "Enter in the field", input: true, value: "  a b  ", act: "Enter", want: "  a b  " },
    { name: "Escape", input: true, value: "x", act: "Escape", want: undefined },
    { name: "backdrop", input: false, act: "backdrop", want: undefined },
    { name: "Enter on focused Cancel", input: false, act: "cancel-enter", want: undefined },
    { name: "Enter on OK", input: false, act: "Enter", want: true },
    { name: "OK click", input: true, value: "name", act: "ok", want: "name" },
  ];
  await h.run({}, async (p) => {
    await p.ready();
    for (const c of cases) {
      await p.page.evaluate((c) => {
        window.answer = "pending";
        ask("Name?", { input: c.input, value: c.value, okLabel: "Rename" }).then((a) => { window.answer = a; });
      }, c);
      assert.equal(await p.text("#ask-ok"), "Rename");
      assert.equal(await p.page.isVisible("#ask-input"), c.input, c.name);
      if (c.input) {
        const sel = await p.page.evaluate(() => {
          const f = document.getElementById("ask-input");
          return [document.activeElement === f, f.selectionStart, f.selectionEnd, f.value.length];
        });
        assert.deepEqual(sel, [true, 0, c.value.length, c.value.length], c.name);
      }
      if (c.act === "Enter" || c.act === "Escape") await p.page.keyboard.press(c.act);
      else if (c.act === "backdrop") await p.page.mouse.click(5, 5);
      else if (c.act === "ok") await p.page.click("#ask-ok");
      else if (c.act === "cancel-enter") {
        await p.page.focus("#ask-cancel");
        await p.page.keyboard.press("Enter");
      }
      await p.until(() => window.answer !== "pending");
      assert.equal(await p.page.evaluate(() => window.answer), c.want, c.name);
      assert.equal(await p.page.isVisible("#ask"), false, c.name);
    }
  });
});

test("the page's prompt and confirm answer nothing", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    assert.deepEqual(await p.page.evaluate(() => [window.prompt("x"), window.confirm("y")]), [null, false]);
  });
});

// ---- keyboard movement ----

test("moveKey moves in lists and grids", async () => {
  const cases = [
    // [key, mods, current, cols, want] over 7 items
    ["ArrowDown", {}, 0, 1, 1],
    ["ArrowUp", {}, 0, 1, 0],
    ["ArrowDown", {}, 6, 1, 6],
    ["ArrowRight", {}, 2, 1, null],
    ["ArrowLeft", {}, 2, 1, null],
    ["ArrowDown", {}, 0, 3, 3],
    ["ArrowDown", {}, 5, 3, 6],
    ["ArrowUp", {}, 4, 3, 1],
    ["ArrowRight", {}, 6, 3, 6],
    ["ArrowLeft", {}, 0, 3, 0],
    ["ArrowRight", {}, 2, 3, 3],
    ["Home", {}, 4, 3, 0],
    ["End", {}, 1, 1, 6],
    ["Enter", {}, 1, 1, null],
    ["a", {}, 1, 1, null],
    ["ArrowDown", { metaKey: true }, 1, 1, null],
    ["ArrowDown", { ctrlKey: true }, 1, 1, null],
    ["ArrowDown", { altKey: true }, 1, 1, null],
  ];
  await h.run({}, async (p) => {
    await p.ready();
    const got = await p.page.evaluate((cases) => cases.map(([key, mods, cur, cols]) => {
      const items = [0, 1, 2, 3, 4, 5, 6].map((i) => ({ i }));
      const ev = new KeyboardEvent("keydown", Object.assign({ key, cancelable: true }, mods));
      const r = moveKey(ev, items, items[cur], cols);
      return [r ? r.i : null, ev.defaultPrevented];
    }), cases);
    cases.forEach((c, i) => assert.deepEqual(got[i], [c[4], c[4] !== null], JSON.stringify(c)));
    assert.equal(await p.page.evaluate(() => moveKey(new KeyboardEvent("keydown", { key: "End" }), [], null, 1)), null);
  });
});

// ---- removal ----

test("questions that destroy open on Cancel, so Return there answers nothing", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    await p.page.click("#conn-list .conn-item >> nth=0");
    for (let i = 0; i < 2; i++) {
      await p.page.click("#btn-remove");
      await p.until(() => !document.getElementById("ask").classList.contains("hidden"));
      assert.equal(await p.page.evaluate(() => document.activeElement.id), "ask-cancel");
      await p.page.keyboard.press("Enter");
      await p.until(() => document.getElementById("ask").classList.contains("hidden"));
    }
    await p.settle();
    assert.equal((await p.calls("delete_connection")).length, 0);
    // Tab reaches the destructive button, and Return there answers it.
    await p.page.click("#btn-remove");
    await p.page.keyboard.press("Tab");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "ask-ok");
    await p.page.keyboard.press("Enter");
    await p.until(() => state.view === "empty");
    assert.equal((await p.calls("delete_connection")).length, 1);
    // Other questions still open on OK.
    await p.page.evaluate(() => { ask("Sure?"); });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "ask-ok");
  });
});

test("removing asks with the kind's wording and lands on the right view", async () => {
  const cases = [
    { list: [conn("g", "My Drive", "googledrive")], pick: 0, text: "Remove \"My Drive\"? Its saved sign-in is deleted too.", view: "grid" },
    { list: TWO, pick: 1, text: "Remove \"Team\"? Its saved password is deleted too.", view: "empty" },
  ];
  for (const c of cases) {
    await h.run({ connections: c.list }, async (p) => {
      await p.ready();
      await p.page.click("#conn-list .conn-item >> nth=" + c.pick);
      await p.page.click("#btn-remove");
      await p.until(() => !document.getElementById("ask").classList.contains("hidden"));
      assert.equal(await p.text("#ask-msg"), c.text);
      assert.equal(await p.text("#ask-ok"), "Remove");
      await p.page.click("#ask-ok");
      await p.until((v) => state.view === v, c.view);
      assert.equal(await p.page.evaluate(() => state.selectedConnId), null);
      assert.equal(await p.page.locator("#conn-list .conn-item").count(), c.list.length - 1);
      assert.equal((await p.calls("delete_connection")).length, 1);
      assert.equal((await p.calls("get_launch_at_login")).length, 1);
    });
  }
});

test("a failed removal shows the error and keeps the selection", async () => {
  await h.run({ connections: TWO, answers: { delete_connection: { error: "disk full" } } }, async (p) => {
    await p.ready();
    await p.page.click("#conn-list .conn-item >> nth=0");
    await p.page.click("#btn-remove");
    await p.page.click("#ask-cancel");
    await p.settle();
    assert.equal((await p.calls("delete_connection")).length, 0);
    await p.page.click("#btn-remove");
    await p.page.click("#ask-ok");
    await p.untilToast("Error: disk full");
    assert.equal(await p.page.evaluate(() => [state.selectedConnId, state.view].join()), "a1,browser");
  });
});

// ---- reload after a sync ----

test("sync-changed follows a deleted or renamed connection", async () => {
  const cases = [
    { name: "renamed", after: [conn("a1", "Holiday", "s3"), conn("b2", "Team", "webdav")], view: "browser", title: "Vellora - Holiday" },
    { name: "deleted, others left", after: [conn("b2", "Team", "webdav")], view: "empty", title: "Connections" },
    { name: "deleted, none left", after: [], view: "grid", title: "Connections" },
  ];
  for (const c of cases) {
    await h.run({ connections: TWO }, async (p) => {
      await p.ready();
      await p.page.click("#conn-list .conn-item >> nth=0");
      await p.until(() => state.view === "browser");
      await p.answer("list_connections", { value: c.after });
      await p.emit("sync-changed", null);
      await p.until((n) => document.querySelectorAll("#conn-list .conn-item").length === n, c.after.length);
      assert.equal(await p.shownView(), c.view, c.name);
      assert.equal(await p.title(), c.title, c.name);
      if (c.view === "browser") assert.equal(await p.text("#browser-title"), "Holiday");
    });
  }
});

test("a failed reload after a sync changes nothing", async () => {
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    await p.answer("list_connections", { error: "locked" });
    await p.emit("sync-changed", null);
    await p.settle();
    assert.equal(await p.page.locator("#conn-list .conn-item").count(), 2);
  });
});

test("with local storage unavailable hidden files start hidden", async () => {
  await h.run({ noStorage: true }, async (p) => {
    await p.ready();
    assert.equal(await p.page.evaluate(() => [state.showHidden, loadPref("showHidden") === undefined].join()), "false,true");
    await p.page.evaluate(() => savePref("showHidden", "1"));
  });
  await h.run({ prefs: { "vellora.showHidden": "1" } }, async (p) => {
    await p.ready();
    assert.equal(await p.page.evaluate(() => state.showHidden), true);
  });
});

test("a tip opened from the keyboard leaves with the focus and with the view", async () => {
  const ROOT = conn("r1", "Home", "s3", { bucket: "/" });
  const tipShown = (p) => p.page.evaluate(() => !document.getElementById("tip").classList.contains("hidden"));
  for (const leave of ["Tab", "view"]) {
    await h.run({ connections: [ROOT] }, async (p) => {
      await p.ready();
      await p.page.click('#conn-list .conn-item[data-id="r1"]');
      await p.until(() => state.view === "browser" && state._lastEntries !== null);
      await p.page.focus("#btn-hidden");
      await p.page.keyboard.press("Enter");
      await p.until(() => state.showHidden === true);
      assert.equal(await tipShown(p), true, leave);
      if (leave === "Tab") await p.page.keyboard.press("Tab");
      else await p.page.evaluate(() => showView("settings"));
      await p.until(() => document.getElementById("tip").classList.contains("hidden"));
    });
  }
});

test("an auto-mount failure that comes late is shown when it comes", async () => {
  const AUTO = [conn("a1", "Photos", "webdav", { fields: { auto_mount: "1" } }), conn("b2", "Team", "webdav")];
  await h.run({ clock: true, connections: AUTO,
                answers: { take_mount_errors: [{ value: [] }, { value: [] }, { value: [] }, { value: ["Photos: no answer"] }, { value: [] }] } },
    async (p) => {
      await p.ready();
      const count = async () => (await p.calls("take_mount_errors")).length;
      await p.page.clock.runFor(8000);
      await p.until(() => window.__fake.calls.filter((c) => c.cmd === "take_mount_errors").length === 2);
      // Nobody clicks: the failure still shows within a few seconds of arriving.
      for (let i = 0; i < 10 && (await p.toastText()) === null; i++) await p.page.clock.runFor(4000);
      assert.equal(await p.toastText(), "Could not mount Photos: no answer");
      // Nothing is pending any more: the asking stops.
      const after = await count();
      await p.page.clock.runFor(60000);
      assert.equal(await count(), after);
    });
});

test("a click on a connection counts though the sidebar is redrawn between press and release", async () => {
  // WebDriver releases the button at the end of each action chain, so a
  // press cannot be held across a page script there.
  if (h.webkit) return;
  await h.run({ connections: TWO }, async (p) => {
    await p.ready();
    const at = await p.page.evaluate(() => {
      const r = document.querySelector('#conn-list .conn-item[data-id="b2"] .conn-name').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await p.page.mouse.move(at.x, at.y);
    await p.page.mouse.down();
    // A mount refresh lands while the button is held: the row gains a badge.
    await p.page.evaluate(() => { state.mounted.add("b2"); renderSidebar(); });
    await p.page.mouse.up();
    await p.until(() => state.view === "browser" && state.selectedConnId === "b2");
  });
});
