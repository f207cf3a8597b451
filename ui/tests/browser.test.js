"use strict";

// The file browser view against the fake bridge: listings and their order,
// the path bar, the list and its status line, hidden names, the text and
// path functions, the preview and editor, and the toolbar actions.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness, conn } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

const WORK = conn("w1", "Work", "webdav", { bucket: "/projects/2024" });
const ROOT = conn("r1", "Home", "s3", { bucket: "/" });
const FTP = conn("f1", "Box FTP", "ftp");

function entry(name, extra = {}) {
  return Object.assign({ name, path: "/" + name, is_dir: false, size: 10 }, extra);
}
const dir = (name, extra = {}) => entry(name, Object.assign({ is_dir: true, size: null }, extra));

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");

// Opens a connection and waits for its first listing to be drawn.
async function open(p, id) {
  await p.ready();
  await p.page.evaluate((i) => selectConnection(i), id);
  await p.until(() => state._lastEntries !== null || document.getElementById("status-bar").textContent === "Error");
}

function rows(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll("#file-list .file-row"))
    .map((r) => Array.from(r.children).map((c) => c.textContent)));
}

function status(p) {
  return p.text("#status-bar");
}

// ---- listing ----

test("only the latest listing is drawn, whichever answer comes first", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { held: true } } }, async (p) => {
    await p.ready();
    await p.page.evaluate(() => { selectConnection("r1"); });
    await p.until(() => window.__fake.held.length === 1);
    assert.equal(await status(p), "Loading…");
    await p.page.evaluate(() => { browse("/docs"); });
    await p.until(() => window.__fake.held.length === 2);
    // The newer answer arrives first and is drawn; the older one is dropped.
    await p.page.evaluate(() => window.__fake.held[1].resolve([{ name: "new.txt", path: "/docs/new.txt", is_dir: false, size: 1 }]));
    await p.until(() => document.querySelectorAll("#file-list .file-row").length === 1);
    await p.page.evaluate(() => window.__fake.held[0].resolve([{ name: "old.txt", path: "/old.txt", is_dir: false, size: 1 }]));
    await p.settle();
    assert.deepEqual((await rows(p)).map((r) => r[0]), ["\u{1F4C4}new.txt"]);
    assert.equal(await p.page.evaluate(() => state.browserPath), "/docs");
  });
});

test("a late failure of an older listing draws nothing; a current one shows the message", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { held: true } } }, async (p) => {
    await p.ready();
    await p.page.evaluate(() => { selectConnection("r1"); });
    await p.until(() => window.__fake.held.length === 1);
    await p.page.evaluate(() => { browse("/docs"); });
    await p.until(() => window.__fake.held.length === 2);
    await p.page.evaluate(() => window.__fake.held[1].resolve([]));
    await p.until(() => document.getElementById("status-bar").textContent === "0 items (0 folders)");
    await p.page.evaluate(() => window.__fake.held[0].reject("stale failure"));
    await p.settle();
    assert.equal(await status(p), "0 items (0 folders)");
    assert.equal(await p.text("#file-list"), "This folder is empty.");
    await p.page.evaluate(() => { browse("/gone"); });
    await p.until(() => window.__fake.held.length === 3);
    await p.page.evaluate(() => window.__fake.held[2].reject("not found"));
    await p.until(() => document.getElementById("status-bar").textContent === "Error");
    // textContent: innerText would fold the two spaces after the sign.
    assert.equal(await p.page.evaluate(() => document.getElementById("file-list").textContent),
                 "⚠️  Could not load: not found");
    assert.equal(await p.page.evaluate(() => state._lastEntries), null);
  });
});

test("the path bar: labels, links, the current crumb and the full server path", async () => {
  const cases = [
    // [connection, path, crumbs as label(kind), tooltip]
    [WORK, "/docs/a", ["Work(label)", "projects(label)", "2024(link)", "docs(link)", "a(current)"], "/projects/2024/docs/a"],
    [WORK, "/", ["Work(label)", "projects(label)", "2024(current)"], "/projects/2024"],
    [ROOT, "/", ["Home(current)"], "/"],
    [ROOT, "/x/y", ["Home(link)", "x(link)", "y(current)"], "/x/y"],
  ];
  await h.run({ connections: [WORK, ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await p.ready();
    for (const [c, path, crumbs, tip] of cases) {
      await p.page.evaluate(([id, at]) => { state.selectedConnId = id; return browse(at); }, [c.id, path]);
      const got = await p.page.evaluate(() => Array.from(document.querySelectorAll("#crumbs .crumb"))
        .map((x) => x.textContent + "(" + x.className.replace("crumb ", "") + ")"));
      assert.deepEqual(got, crumbs, c.name + " " + path);
      assert.equal(await p.page.getAttribute("#crumbs", "title"), tip);
      assert.equal(await p.text("#browser-title"), c.name);
    }
    // A link crumb lists its folder.
    await p.page.evaluate(() => { state.selectedConnId = "w1"; showView("browser"); return browse("/docs/a"); });
    await p.page.click("#crumbs .crumb.link >> text=2024");
    await p.until(() => state.browserPath === "/");
    const browses = await p.calls("browse");
    assert.deepEqual(browses[browses.length - 1].args, { id: "w1", path: "/" });
  });
});

test("status lines, hidden names and the Permissions column", async () => {
  const twelve = [];
  for (let i = 0; i < 3; i++) twelve.push(dir("d" + i));
  for (let i = 0; i < 9; i++) twelve.push(entry("f" + i + ".txt"));
  twelve.push(entry(".a"), entry(".b"));
  const cases = [
    // [entries, showHidden, status, rows, with-perms]
    [twelve, false, "12 items (3 folders) · 2 hidden", 12, false],
    [twelve, true, "14 items (3 folders)", 14, false],
    [[entry("one")], false, "1 item (0 folders)", 1, false],
    [[dir("one")], false, "1 item (1 folder)", 1, false],
    [[entry(".x"), entry(".y")], false, "0 items (0 folders) · 2 hidden", 0, false],
    [[entry(".x", { perms: "-rw-r--r--" }), entry("y")], false, "1 item (0 folders) · 1 hidden", 1, false],
    [[entry(".x", { perms: "-rw-r--r--" }), entry("y")], true, "2 items (0 folders)", 2, true],
  ];
  await h.run({ connections: [ROOT] }, async (p) => {
    await p.ready();
    for (const [entries, shown, line, count, perms] of cases) {
      await p.page.evaluate(([e, s]) => { state.showHidden = s; state.selectedConnId = "r1"; renderFileList(e); }, [entries, shown]);
      assert.equal(await status(p), line);
      assert.equal((await rows(p)).length, count, line);
      assert.equal(await p.page.evaluate(() => document.getElementById("file-table").classList.contains("with-perms")), perms, line);
      if (!count) assert.equal(await p.text("#file-list"), "This folder is empty.");
    }
  });
});

test("rows carry paths for dragging, names as text and the five cells", async () => {
  const listing = [
    dir("b", { path: "/b", modified: "2026-01-31T10:05:00Z" }),
    entry("a<i>x</i>.pdf", { size: 1572864, perms: "-rw-------", modified: "Oct 13 18:52" }),
    entry("Makefile", { size: null }),
  ];
  await h.run({ connections: [ROOT], answers: { browse: { value: listing } }, clock: true }, async (p) => {
    await open(p, "r1");
    assert.deepEqual(await rows(p), [
      ["b", "Today at 10:05 AM", "--", "Folder", ""],
      ["\u{1F4D5}a<i>x</i>.pdf", "Oct 13 18:52", "1.5 MB", "PDF document", "-rw-------"],
      ["\u{1F4C4}Makefile", "--", "", "Document", ""],
    ]);
    assert.equal(await p.page.locator("#file-list i").count(), 0);
    const attrs = await p.page.evaluate(() => Array.from(document.querySelectorAll("#file-list .file-row"))
      .map((r) => [r.dataset.path, r.dataset.dir || "", r.draggable]));
    assert.deepEqual(attrs, [["/b", "1", true], ["/a<i>x</i>.pdf", "", true], ["/Makefile", "", true]]);
    assert.equal(await p.page.locator("#file-list .file-row .folder-glyph").count(), 1);
  });
});

test("the eye toggle stores the choice, clears a hidden selection and redraws without a listing", async () => {
  const listing = [entry(".env"), entry("a.txt")];
  await h.run({ connections: [ROOT], answers: { browse: { value: listing } } }, async (p) => {
    await open(p, "r1");
    assert.equal(await p.page.getAttribute("#btn-hidden", "data-tip"), "Hidden files are hidden — click to show them");
    await p.page.click("#btn-hidden");
    assert.equal(await p.page.getAttribute("#btn-hidden", "data-tip"), "Hidden files are shown — click to hide them");
    assert.equal(await p.page.evaluate(() => localStorage.getItem("vellora.showHidden")), "1");
    assert.ok(await p.page.evaluate(() => document.getElementById("btn-hidden").classList.contains("active")));
    assert.equal((await rows(p)).length, 2);
    await p.page.click("#file-list .file-row >> text=.env");
    assert.equal(await p.page.evaluate(() => state.selectedEntry.name), ".env");
    await p.page.click("#btn-hidden");
    assert.equal(await p.page.evaluate(() => state.selectedEntry), null);
    assert.equal(await p.page.evaluate(() => localStorage.getItem("vellora.showHidden")), "0");
    assert.equal((await rows(p)).length, 1);
    assert.equal((await p.calls("browse")).length, 1);
    await p.page.click("#btn-download");
    await p.untilToast("Select a file first.");
  });
});

test("hidden files shown at start when the stored choice is 1", async () => {
  await h.run({ connections: [ROOT], prefs: { "vellora.showHidden": "1" }, answers: { browse: { value: [entry(".x")] } } },
    async (p) => {
      await open(p, "r1");
      assert.equal((await rows(p)).length, 1);
      assert.equal(await p.page.getAttribute("#btn-hidden", "aria-pressed"), "true");
    });
});

// ---- text and path functions ----

test("fmtDate, fmtSize, kindOf, fileIcon and parentPath", async () => {
  await h.run({ clock: true, timezoneId: "America/New_York" }, async (p) => {
    await p.ready();
    // Page time: 2026-01-31 07:00:01 in New York.
    const dates = [
      [undefined, "--"], [null, "--"], ["", "--"],
      ["Oct 13 18:52", "Oct 13 18:52"], ["yesterday-ish", "yesterday-ish"],
      ["2026-01-31T10:05:00Z", "Today at 5:05 AM"],
      ["2026-01-31T04:59:00Z", "Yesterday at 11:59 PM"],
      ["2026-01-30T05:00:00Z", "Yesterday at 12:00 AM"],
      ["2025-01-30T17:14:00Z", "Jan 30, 2025 at 12:14 PM"],
      ["2026-02-03T22:00:00+02:00", "Feb 3, 2026 at 3:00 PM"],
    ];
    for (const [raw, want] of dates) assert.equal(await p.page.evaluate((r) => fmtDate(r), raw), want, String(raw));
    const sizes = [
      [null, ""], [undefined, ""], [0, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1572864, "1.5 MB"],
      [1048575, "1024.0 KB"], [1024 ** 4, "1.0 TB"], [2048 * 1024 ** 4, "2048.0 TB"],
    ];
    for (const [n, want] of sizes) assert.equal(await p.page.evaluate((x) => fmtSize(x), n), want, String(n));
    const names = [
      // [name, is_dir, kind, glyph]
      ["Makefile", false, "Document", "\u{1F4C4}"],
      [".bashrc", false, "Document", "\u{1F4C4}"],
      ["photo.JPG", false, "JPEG image", "\u{1F5BC}\uFE0F"],
      ["archive.tgz", false, "TGZ file", "\u{1F4C4}"],
      ["zip", false, "Document", "\u{1F5DC}\uFE0F"],
      ["notes.md", false, "Markdown", "\u{1F4DD}"],
      ["clip.MOV", false, "QuickTime movie", "\u{1F3AC}"],
      ["x.tar.gz", false, "Gzip archive", "\u{1F5DC}\uFE0F"],
      ["data.json", true, "Folder", "\u{1F9FE}"],
    ];
    for (const [name, isDir, kind, glyph] of names) {
      assert.equal(await p.page.evaluate(([n, d]) => kindOf({ name: n, is_dir: d }), [name, isDir]), kind, name);
      assert.equal(await p.page.evaluate((n) => fileIcon(n), name), glyph, name);
    }
    const parents = [["", "/"], ["/", "/"], ["/a", "/"], ["/a/b", "/a"], ["/a/b/", "/a"], ["a", "/"], ["/a//", "/"]];
    for (const [path, want] of parents) assert.equal(await p.page.evaluate((x) => parentPath(x), path), want, path);
  });
});

// ---- selection and keyboard ----

test("selection moves in place, arrows walk the list and Enter opens a folder", async () => {
  const listing = [dir("a", { path: "/a" }), entry("b.txt"), entry("c.txt")];
  await h.run({ connections: [ROOT], answers: { browse: { value: listing } } }, async (p) => {
    await open(p, "r1");
    await p.page.evaluate(() => { window.__rowsBefore = Array.from(document.querySelectorAll(".file-row")); });
    await p.page.click("#file-list .file-row >> text=b.txt");
    const same = await p.page.evaluate(() =>
      Array.from(document.querySelectorAll(".file-row")).every((r, i) => r === window.__rowsBefore[i]));
    assert.ok(same, "selecting rebuilt the list");
    await p.page.keyboard.press("ArrowDown");
    assert.equal(await p.page.evaluate(() => state.selectedEntry.name), "c.txt");
    await p.page.keyboard.press("ArrowDown");
    assert.equal(await p.page.evaluate(() => state.selectedEntry.name), "c.txt");
    await p.page.keyboard.press("Home");
    assert.equal(await p.page.evaluate(() => state.selectedEntry.name), "a");
    await p.page.keyboard.press("Control+ArrowDown");
    assert.equal(await p.page.evaluate(() => state.selectedEntry.name), "a");
    assert.equal(await p.page.locator("#file-list .file-row.selected").count(), 1);
    assert.equal(await p.page.locator('#file-list .file-row[tabindex="0"]').count(), 1);
    await p.page.keyboard.press("Enter");
    await p.until(() => state.browserPath === "/a");
    // The focus was in the list: it comes back to the first row of the new listing.
    await p.until(() => document.activeElement && document.activeElement.classList.contains("file-row"));
    assert.equal(await p.page.evaluate(() => state.selectedEntry.name), "a");
    await p.page.click("#nav-up");
    await p.until(() => state.browserPath === "/");
    await p.page.click("#nav-up");
    await p.settle();
    const paths = (await p.calls("browse")).map((c) => c.args.path);
    assert.deepEqual(paths, ["/", "/a", "/", "/"]);
  });
});

// ---- preview and editor ----

test("the read cap follows the listed size; too large files are not read", async () => {
  const cases = [
    // [size, cap or null for no read, body]
    [undefined, 10485760, "hello"],
    [900 * 1024, 1048576, "hello"],
    [2 * 1048576, 10485760, "hello"],
    [11 * 1048576, null, "This file is 11.0 MB — too large to preview or edit. Use Download."],
  ];
  await h.run({ connections: [ROOT], answers: { browse: { value: [] }, read_file: { value: b64("hello") } } }, async (p) => {
    await open(p, "r1");
    for (const [size, cap, body] of cases) {
      const before = (await p.calls("read_file")).length;
      await p.page.evaluate((s) => { previewFile({ name: "f.txt", path: "/f.txt", is_dir: false, size: s }); }, size);
      await p.until((b) => document.getElementById("modal-body").value === b, body);
      const reads = await p.calls("read_file");
      if (cap === null) {
        assert.equal(reads.length, before);
      } else {
        assert.deepEqual(reads[reads.length - 1].args, { id: "r1", path: "/f.txt", maxBytes: cap });
      }
      assert.equal(await p.text("#modal-size"), size === undefined ? "" : "  ·  " + (await p.page.evaluate((s) => fmtSize(s), size)));
      await p.page.evaluate(() => closeModal());
    }
  });
});

test("what a read shows: text, binary, edit-only, empty and failures", async () => {
  const big = "x".repeat(1048577);
  const cases = [
    // [bytes as base64, body, Edit offered]
    [b64("plain"), "plain", true],
    [b64(""), "", true],
    [b64("\uFEFFwith mark"), "\uFEFFwith mark", true],
    [Buffer.from([0x61, 0x00, 0x62]).toString("base64"), "[Binary file — 3 B]", false],
    [Buffer.from([0x61, 0xff, 0x62]).toString("base64"), "[Binary file — 3 B]", false],
    // Past 1 MiB: read-only through the editor's window of lines (its own test).
    [b64(big), "", true],
    [b64("a\r\nb\r\n"), "a\r\nb\r\n", true],
    [b64("a\r\nb\n"), "a\r\nb\n", false],
    [b64("a\rb"), "a\rb", false],
  ];
  await h.run({ connections: [ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await open(p, "r1");
    for (const [data, body, editable] of cases) {
      await p.answer("read_file", { value: data });
      await p.page.evaluate(() => { previewFile({ name: "f", path: "/f", is_dir: false }); });
      await p.until(() => document.getElementById("modal-body").value !== "Loading…");
      // The text area shows breaks as LF; compare what it holds in that form.
      assert.equal(await p.page.evaluate(() => document.getElementById("modal-body").value),
                   body.replace(/\r\n?/g, "\n"));
      assert.equal(await p.page.evaluate(() => !document.getElementById("modal-edit").classList.contains("hidden")), editable,
                   JSON.stringify(body.slice(0, 20)));
      await p.page.evaluate(() => closeModal());
    }
    await p.answer("read_file", { error: "file is larger than 1048576 bytes" });
    await p.page.evaluate(() => { previewFile({ name: "g", path: "/g", is_dir: false, size: 900 * 1024 }); });
    await p.until(() => document.getElementById("modal-body").value === "Could not read file: file is larger than 1048576 bytes");
  });
});

test("a read that answers after the dialog closed is dropped", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { value: [] }, read_file: { held: true } } }, async (p) => {
    await open(p, "r1");
    await p.page.evaluate(() => { previewFile({ name: "one", path: "/one", is_dir: false, size: 3 }); });
    await p.until(() => window.__fake.held.length === 1);
    await p.page.click("#modal-close");
    await p.page.evaluate(() => { previewFile({ name: "two", path: "/two", is_dir: false, size: 3 }); });
    await p.until(() => window.__fake.held.length === 2);
    await p.page.evaluate(() => window.__fake.held[1].resolve(btoa("two")));
    await p.until(() => document.getElementById("modal-body").value === "two");
    await p.page.evaluate(() => window.__fake.held[0].resolve(btoa("one")));
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.getElementById("modal-body").value), "two");
    assert.equal(await p.text("#modal-title"), "two");
  });
});

test("editing: dirty state, the discard question, Close editor and Save byte for byte", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await open(p, "r1");
    for (const original of ["line 1\r\nline 2\r\n", "line 1\nline 2\n"]) {
      await p.answer("read_file", { value: b64(original) });
      await p.page.evaluate(() => { previewFile({ name: "f.txt", path: "/f.txt", is_dir: false, size: 14 }); });
      await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"));
      await p.page.click("#modal-edit");
      assert.equal(await p.text("#modal-edit"), "Close editor");
      assert.equal(await p.page.evaluate(() => editorDirty()), false, "opening the editor marks nothing changed");
      await p.page.click("#modal-editor");
      await p.page.keyboard.press("Control+End");
      await p.page.keyboard.type("line 3");
      assert.equal(await p.page.evaluate(() => editorDirty()), true);
      // Closing asks; Cancel keeps the dialog and the text.
      await p.page.keyboard.press("Escape");
      await p.until(() => !document.getElementById("ask").classList.contains("hidden"));
      assert.equal(await p.text("#ask-msg"), "Discard your unsaved changes?");
      assert.equal(await p.text("#ask-ok"), "Discard");
      await p.page.click("#ask-cancel");
      assert.ok(await p.page.evaluate(() => !document.getElementById("modal").classList.contains("hidden")));
      await p.page.click("#modal-save");
      await p.untilToast("Saved.");
      const writes = await p.calls("write_text");
      const want = original.includes("\r\n") ? "line 1\r\nline 2\r\nline 3" : "line 1\nline 2\nline 3";
      assert.deepEqual(writes[writes.length - 1].args, { id: "r1", path: "/f.txt", content: want });
      assert.equal(await p.text("#modal-edit"), "Edit");
      assert.equal(await p.page.evaluate(() => state._fileText), want);
      // Close editor drops changes without a question.
      await p.page.click("#modal-edit");
      await p.page.keyboard.type("more");
      await p.page.click("#modal-edit");
      assert.equal(await p.page.evaluate(() => document.getElementById("ask").classList.contains("hidden")), true);
      await p.page.click("#modal-edit");
      assert.equal(await p.page.evaluate(() => document.getElementById("modal-editor").value), want.replace(/\r\n/g, "\n"));
      await p.page.click("#modal-close");
      assert.ok(await p.page.evaluate(() => document.getElementById("modal").classList.contains("hidden")));
    }
    // A failed save keeps the editor and its text.
    await p.answer("read_file", { value: b64("x") });
    await p.answer("write_text", { error: "permission denied" });
    await p.page.evaluate(() => { previewFile({ name: "f.txt", path: "/f.txt", is_dir: false, size: 1 }); });
    await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"));
    await p.page.click("#modal-edit");
    await p.page.keyboard.press("Control+End");
    await p.page.keyboard.type("y");
    await p.page.click("#modal-save");
    await p.untilToast("Save failed: permission denied");
    assert.equal(await p.page.evaluate(() => document.getElementById("modal-editor").value), "xy");
    assert.equal(await p.page.evaluate(() => document.getElementById("modal-save").disabled), false);
  });
});

test("the editor opens a text of megabytes at its top, and keys, clicks and Save reach all of it", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await open(p, "r1");
    // 40,000 numbered lines, about 2 MB.
    await p.page.evaluate(() => {
      const lines = [];
      for (let i = 0; i < 40000; i++) lines.push("line " + i + " " + "x".repeat(i % 30));
      window.__big = lines.join("\n") + "\n";
      window.__fake.answers.read_file = { value: btoa(window.__big) };
      previewFile({ name: "big.txt", path: "/big.txt", is_dir: false, size: window.__big.length });
    });
    await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"));
    await p.page.click("#modal-edit");
    const look = () => p.page.evaluate(() => {
      const area = document.getElementById("modal-editor");
      const text = editorText();
      return { focused: document.activeElement === area, caret: [area.selectionStart, area.selectionEnd],
               top: document.getElementById("modal-editor-view").scrollTop, complete: text === window.__big,
               dirty: editorDirty() };
    });
    assert.deepEqual(await look(), { focused: true, caret: [0, 0], top: 0, complete: true, dirty: false });

    // Scrolled away from the caret, a key still types at the caret.
    await p.page.evaluate(() => {
      const view = document.getElementById("modal-editor-view");
      view.scrollTop = view.scrollHeight / 2;
    });
    await p.until(() => ed.first > 10000);
    await p.page.keyboard.type("A");
    // Control+End goes to the end of the whole text.
    await p.page.keyboard.press("Control+End");
    await p.page.keyboard.type("Z");
    // A click in the middle types where it was made.
    await p.page.evaluate(() => {
      const view = document.getElementById("modal-editor-view");
      view.scrollTop = view.scrollHeight / 2;
    });
    await p.until(() => ed.first > 10000 && ed.after > 10000);
    const shown = await p.page.evaluate(() => {
      const view = document.getElementById("modal-editor-view");
      const r = view.getBoundingClientRect();
      return { x: r.left + 60, y: r.top + r.height / 2, line: Math.floor((view.scrollTop + r.height / 2 - 8) / 14) };
    });
    await p.page.mouse.click(shown.x, shown.y);
    await p.page.keyboard.type("M");
    const text = await p.page.evaluate(() => editorText());
    assert.ok(text.startsWith("Aline 0 \n"), text.slice(0, 20));
    assert.ok(text.endsWith("x".repeat(39999 % 30) + "\nZ"), text.slice(-20));
    const at = text.indexOf("M");
    const line = text.slice(0, at).split("\n").length - 1;
    assert.ok(Math.abs(line - shown.line) <= 1, `typed on line ${line}, clicked on line ${shown.line}`);
    assert.equal(text.replace("M", "").replace(/^A/, "").replace(/Z$/, ""), await p.page.evaluate(() => window.__big));

    await p.page.click("#modal-save");
    await p.untilToast("Saved.");
    const writes = await p.calls("write_text");
    assert.equal(writes[writes.length - 1].args.content, text);

    // Select All reaches the whole text: typing replaces all of it.
    await p.page.click("#modal-edit");
    await p.page.click("#modal-editor");
    await p.page.keyboard.press("Control+A");
    await p.page.keyboard.type("q");
    assert.equal(await p.page.evaluate(() => editorText()), "q");
  });
});

// Opens a text of n numbered lines (window.__big in the page) in the editor.
async function editBig(p, n) {
  await open(p, "r1");
  await p.page.evaluate((count) => {
    const lines = [];
    for (let i = 0; i < count; i++) lines.push("line " + i + " " + "x".repeat(i % 30));
    window.__big = lines.join("\n") + "\n";
    window.__fake.answers.read_file = { value: btoa(window.__big) };
    previewFile({ name: "big.txt", path: "/big.txt", is_dir: false, size: window.__big.length });
  }, n);
  await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"));
  await p.page.click("#modal-edit");
}

test("a saved text of megabytes shows through the window of lines, read-only, and goes when another file opens", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await editBig(p, 60000);
    await p.page.keyboard.press("Control+End");
    await p.page.keyboard.type("end");
    await p.page.click("#modal-save");
    await p.untilToast("Saved.");
    // The preview holds a window of the saved text, not the whole of it.
    const look = () => p.page.evaluate(() => {
      const area = document.getElementById("modal-editor");
      return { body: document.getElementById("modal-body").value.length,
               bodyShown: !document.getElementById("modal-body").classList.contains("hidden"),
               windowShown: !document.getElementById("modal-editor-view").classList.contains("hidden"),
               readOnly: area.readOnly, lines: area.value.split("\n").length, whole: editorText() === window.__big + "end",
               edit: document.getElementById("modal-edit").textContent,
               save: !document.getElementById("modal-save").classList.contains("hidden") };
    });
    const shown = await look();
    assert.ok(shown.lines <= 100, JSON.stringify(shown));
    assert.deepEqual(Object.assign(shown, { lines: 0 }), { body: 0, bodyShown: false, windowShown: true, readOnly: true,
                                                          lines: 0, whole: true, edit: "Edit", save: false });
    // The window follows the view over the saved text; keys type nothing.
    await p.page.evaluate(() => {
      const view = document.getElementById("modal-editor-view");
      view.scrollTop = view.scrollHeight / 2;
    });
    await p.until(() => ed.first > 20000);
    await p.page.focus("#modal-editor");
    await p.page.keyboard.type("q");
    assert.equal(await p.page.evaluate(() => editorText() === window.__big + "end"), true);
    // Edit works from the saved text.
    await p.page.click("#modal-edit");
    assert.equal(await p.page.evaluate(() => [document.getElementById("modal-editor").readOnly, editorDirty()].join()), "false,false");
    await p.page.click("#modal-edit");

    // Another file: nothing of the big text is held or laid out.
    await p.answer("read_file", { value: b64("small") });
    await p.page.click("#modal-close");
    await p.page.evaluate(() => { previewFile({ name: "s.txt", path: "/s.txt", is_dir: false, size: 5 }); });
    await p.until(() => document.getElementById("modal-body").value === "small");
    assert.deepEqual(await p.page.evaluate(() => ({
      editor: document.getElementById("modal-editor").value, text: ed.text, starts: ed.starts.length,
      windowShown: !document.getElementById("modal-editor-view").classList.contains("hidden"),
    })), { editor: "", text: "", starts: 1, windowShown: false });
  });
});

// How the preview shows its text: in its own wrapping area, or read-only
// through the editor's window of lines.
function previewShape(p) {
  return p.page.evaluate(() => ({
    windowed: !document.getElementById("modal-editor-view").classList.contains("hidden") &&
              document.getElementById("modal-body").classList.contains("hidden"),
    readOnly: document.getElementById("modal-editor").readOnly,
    top: document.getElementById("modal-editor").value.slice(0, 12),
    whole: editorText() === (state._fileText || "").replace(/\r\n/g, "\n"),
  }));
}

test("a text past 1 MiB shows one way, opened or just saved, by its size in bytes", async () => {
  // 600,000 two-byte letters: 1,200,000 bytes in 600,000 UTF-16 units.
  const wide = "\u00e9".repeat(60000 * 10).replace(/(.{60})/g, "$1\n");
  const ascii = "line 1\n" + "x".repeat(1048576) + "\n";
  await h.run({ connections: [ROOT], answers: { browse: { value: [] }, write_text: { value: null } } }, async (p) => {
    await open(p, "r1");
    for (const [name, text] of [["ascii", ascii], ["wide", wide]]) {
      // Opened: the window of lines, not a note over an empty box.
      await p.answer("read_file", { value: b64(text) });
      await p.page.evaluate(() => { previewFile({ name: "t.txt", path: "/t.txt", is_dir: false }); });
      await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"));
      const opened = await previewShape(p);
      assert.deepEqual(opened, { windowed: true, readOnly: true, top: text.slice(0, 12), whole: true }, name + " opened");
      // Saved: the same.
      await p.page.click("#modal-edit");
      await p.page.keyboard.press("Control+Home");
      await p.page.keyboard.type("z");
      await p.page.click("#modal-save");
      await p.untilToast("Saved.");
      assert.deepEqual(await previewShape(p), { windowed: true, readOnly: true, top: ("z" + text).slice(0, 12), whole: true },
                       name + " saved");
      await p.page.click("#modal-close");
    }
    // A short text of wide letters stays in the wrapping area.
    await p.answer("read_file", { value: b64("\u00e9t\u00e9") });
    await p.page.evaluate(() => { previewFile({ name: "s.txt", path: "/s.txt", is_dir: false, size: 5 }); });
    await p.until(() => document.getElementById("modal-body").value === "\u00e9t\u00e9");
    assert.equal((await previewShape(p)).windowed, false);
  });
});

test("Ctrl+S saves in the editor, and nowhere else", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { value: [] }, read_file: { value: b64("one\n") },
                                                write_text: { value: null } } }, async (p) => {
    await open(p, "r1");
    await p.page.evaluate(() => { previewFile({ name: "f.txt", path: "/f.txt", is_dir: false, size: 4 }); });
    await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"));
    await p.page.focus("#modal-download");
    await p.page.keyboard.press("Control+s");
    await p.settle();
    assert.equal((await p.calls("write_text")).length, 0, "the preview has nothing to save");
    await p.page.click("#modal-edit");
    await p.page.keyboard.press("Control+End");
    await p.page.keyboard.type("two");
    await p.page.keyboard.press("Control+s");
    await p.untilToast("Saved.");
    assert.deepEqual((await p.calls("write_text")).map((c) => c.args), [{ id: "r1", path: "/f.txt", content: "one\ntwo" }]);
    assert.equal(await p.text("#modal-edit"), "Edit");
  });
});

test("sizes near a limit show their bytes, and a text past the editing limit is saved only when the user says so", async () => {
  const EDIT_MAX = 10485760;
  await h.run({ connections: [ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await open(p, "r1");
    const sizes = [
      [EDIT_MAX, "10.0 MB (10,485,760 bytes)"], [EDIT_MAX + 40, "10.0 MB (10,485,800 bytes)"],
      [EDIT_MAX - 40, "10.0 MB (10,485,720 bytes)"], [1048576 + 10, "1.0 MB (1,048,586 bytes)"],
      [9.9 * 1048576, "9.9 MB"], [11 * 1048576, "11.0 MB"], [1023, "1023 B"], [null, ""],
    ];
    for (const [n, want] of sizes) assert.equal(await p.page.evaluate((x) => sizeText(x), n), want, String(n));
    // The list's Size column keeps its short form, with the bytes in its tip near a limit.
    await p.answer("browse", { value: [entry("near.txt", { size: EDIT_MAX + 40 }), entry("far.txt", { size: 2048 })] });
    await p.page.evaluate(() => browse("/"));
    await p.until(() => document.querySelectorAll("#file-list .file-row").length === 2);
    assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll("#file-list .c-size"),
                                                            (c) => [c.textContent, c.title])),
                     [["10.0 MB", "10.0 MB (10,485,800 bytes)"], ["2.0 KB", ""]]);
    await p.page.evaluate((size) => { previewFile({ name: "f.txt", path: "/f.txt", is_dir: false, size }); }, EDIT_MAX + 40);
    await p.until(() => document.getElementById("modal-body").value.startsWith("This file is"));
    assert.equal(await p.page.evaluate(() => document.getElementById("modal-body").value),
                 "This file is 10.0 MB (10,485,800 bytes) — too large to preview or edit. Use Download.");
    assert.equal(await p.text("#modal-size"), "  ·  10.0 MB (10,485,800 bytes)");

    // A text 2 bytes short of the limit, typed past it.
    await p.page.evaluate((n) => {
      const line = "x".repeat(99) + "\n";
      const text = line.repeat(Math.floor((n - 2) / 100)) + "y".repeat((n - 2) % 100);
      window.__fake.answers.read_file = { value: btoa(text) };
      previewFile({ name: "f.txt", path: "/f.txt", is_dir: false, size: text.length });
    }, EDIT_MAX);
    await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"));
    await p.page.click("#modal-edit");
    await p.page.keyboard.press("Control+End");
    await p.page.keyboard.type("abc");
    await p.page.click("#modal-save");
    await p.until(() => !document.getElementById("ask").classList.contains("hidden"));
    assert.equal(await p.text("#ask-msg"), "The text is now 10,485,761 bytes, more than the " +
                 "10,485,760 bytes (10.0 MB) of a file that can be opened here. Once saved, this file can only be " +
                 "downloaded, not opened here again. Save anyway?");
    assert.equal(await p.text("#ask-ok"), "Save Anyway");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "ask-cancel");
    await p.page.keyboard.press("Enter");
    await p.until(() => document.getElementById("ask").classList.contains("hidden"));
    await p.settle();
    assert.equal((await p.calls("write_text")).length, 0);
    assert.equal(await p.page.evaluate(() => [editorDirty(), document.getElementById("modal-save").disabled].join()), "true,false");
    // Back under the limit, it saves without a question; past it, after one.
    await p.page.focus("#modal-editor");
    await p.page.keyboard.press("Backspace");
    await p.page.click("#modal-save");
    await p.untilToast("Saved.");
    assert.equal((await p.calls("write_text")).length, 1);
    assert.equal(await p.text("#modal-size"), "  ·  10.0 MB (10,485,760 bytes)");
    await p.page.click("#modal-edit");
    await p.page.keyboard.press("Control+End");
    await p.page.keyboard.type("z");
    await p.page.click("#modal-save");
    await p.page.click("#ask-ok");
    await p.untilToast("Saved.");
    const writes = await p.calls("write_text");
    assert.equal(writes.length, 2);
    assert.equal(writes[1].args.content.length, EDIT_MAX + 1);
    assert.equal(await p.text("#modal-size"), "  ·  10.0 MB (10,485,761 bytes)");
  });
});

test("undo reaches every edit of the session, wherever the window has moved", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await editBig(p, 40000);
    const text = () => p.page.evaluate(() => editorText());
    const big = await p.page.evaluate(() => window.__big);
    // A word at the top, a line deleted in the middle, a word at the end.
    await p.page.keyboard.type("top ");
    await p.page.evaluate(() => {
      const view = document.getElementById("modal-editor-view");
      view.scrollTop = view.scrollHeight / 2;
    });
    await p.until(() => ed.first > 10000);
    const at = await p.page.evaluate(() => {
      const view = document.getElementById("modal-editor-view");
      const r = view.getBoundingClientRect();
      return { x: r.left + 400, y: r.top + r.height / 2 };
    });
    await p.page.mouse.click(at.x, at.y);
    await p.page.keyboard.press("End");
    for (let i = 0; i < 3; i++) await p.page.keyboard.press("Backspace");
    await p.page.keyboard.press("Control+End");
    await p.page.keyboard.type("the end");
    const edited = await text();
    assert.equal(edited.length, big.length + 4 - 3 + 7);
    assert.ok(edited.startsWith("top line 0") && edited.endsWith("\nthe end"));
    // Undo: the typed words, each with the space after it, the three deletions as one, then the top word.
    const steps = [];
    for (let i = 0; i < 4; i++) {
      await p.page.keyboard.press("Control+z");
      steps.push(await text());
    }
    assert.equal(steps[0], edited.slice(0, -3), "the last word");
    assert.equal(steps[1], edited.slice(0, -7), "the word before it");
    assert.equal(steps[2], "top " + big, "the deletions in a run");
    assert.equal(steps[3], big, "the first word");
    assert.equal(await p.page.evaluate(() => editorDirty()), false);
    // The caret went to the top with the undone word; nothing is left to undo.
    await p.page.keyboard.press("Control+z");
    assert.equal(await text(), big);
    // Redo by both keys, back to the end of the session.
    await p.page.keyboard.press("Control+Shift+z");
    assert.equal(await text(), "top " + big);
    await p.page.keyboard.press("Control+y");
    await p.page.keyboard.press("Control+y");
    await p.page.keyboard.press("Control+Shift+z");
    assert.equal(await text(), edited);
    // A new edit after an undo drops what could be redone.
    await p.page.keyboard.press("Control+z");
    await p.page.keyboard.type("!");
    await p.page.keyboard.press("Control+y");
    assert.equal(await text(), edited.slice(0, -3) + "!");
    // The window's Edit menu reaches the same history.
    assert.equal(await p.page.evaluate(() => editCommand("Undo")), true);
    assert.equal(await text(), edited.slice(0, -3));
    await p.page.click("#modal-save");
    await p.untilToast("Saved.");
    const writes = await p.calls("write_text");
    assert.equal(writes[writes.length - 1].args.content, edited.slice(0, -3));
    assert.equal(await p.page.evaluate(() => editCommand("Undo")), false, "left to the web view outside the editor");
  });
});

test("the dialog's Download and Open save a copy and open it", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { value: [] }, read_file: { value: b64("x") },
                                                download: { value: "/home/u/Downloads/f 2.txt" } } }, async (p) => {
    await open(p, "r1");
    await p.page.evaluate(() => { previewFile({ name: "f.txt", path: "/f.txt", is_dir: false, size: 1 }); });
    await p.page.click("#modal-download");
    await p.untilToast("Saved to /home/u/Downloads/f 2.txt");
    await p.page.click("#modal-open");
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "open_path"));
    assert.deepEqual((await p.calls("open_path"))[0].args, { path: "/home/u/Downloads/f 2.txt" });
    await p.answer("download", { error: "not found" });
    await p.page.click("#modal-open");
    await p.untilToast("Could not open: not found");
  });
});

test("Open where no app takes the file says so and opens the same copy on the next try", async () => {
  const local = "/home/u/Downloads/notes.txt";
  const refusal = "no app could open " + local;
  await h.run({ connections: [ROOT], answers: { browse: { value: [] }, read_file: { value: b64("x") },
                                                download: { value: local }, open_path: { error: refusal } } }, async (p) => {
    await open(p, "r1");
    const notes = { name: "notes.txt", path: "/notes.txt", is_dir: false, size: 1, modified: "2026-01-02T03:04:05Z" };
    await p.page.evaluate((e) => { previewFile(e); }, notes);
    const tries = async (n) => {
      await p.page.click("#modal-open");
      await p.untilToast("Could not open: " + refusal);
      await p.until((k) => window.__fake.calls.filter((c) => c.cmd === "open_path").length === k, n);
    };
    await tries(1);
    await tries(2);
    assert.equal((await p.calls("download")).length, 1, "one copy for both tries");
    assert.deepEqual((await p.calls("open_path")).map((c) => c.args.path), [local, local]);

    // The copy was removed meanwhile: a new one is saved and opened.
    await p.answer("open_path", { error: local + ": No such file or directory (os error 2)" });
    await p.page.click("#modal-open");
    await p.until(() => window.__fake.calls.filter((c) => c.cmd === "download").length === 2);
    // A changed file is another file: its own copy.
    await p.answer("open_path", { value: null });
    await p.page.evaluate((e) => { previewFile(Object.assign({}, e, { size: 2 })); }, notes);
    await p.page.click("#modal-open");
    await p.until(() => window.__fake.calls.filter((c) => c.cmd === "download").length === 3);
    // Opened: the next press saves a new copy, as every press does.
    await p.page.click("#modal-open");
    await p.until(() => window.__fake.calls.filter((c) => c.cmd === "download").length === 4);
  });
});

// ---- toolbar ----

test("new folder: refusals send nothing, blanks are trimmed", async () => {
  const cases = [
    // [typed, toast or null, path sent or null]
    ["a/b", "Folder names can't contain \"/\" or be \".\" / \"..\".", null],
    [".", "Folder names can't contain \"/\" or be \".\" / \"..\".", null],
    ["..", "Folder names can't contain \"/\" or be \".\" / \"..\".", null],
    ["   ", null, null],
    ["  Reports  ", "Created Reports", "/docs/Reports"],
  ];
  await h.run({ connections: [ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await open(p, "r1");
    await p.page.evaluate(() => browse("/docs"));
    for (const [typed, message, sent] of cases) {
      const before = (await p.calls("mkdir_entry")).length;
      await p.page.click("#btn-newfolder");
      assert.equal(await p.text("#ask-msg"), "New folder name:");
      assert.equal(await p.page.inputValue("#ask-input"), "New Folder");
      await p.page.fill("#ask-input", typed);
      await p.page.click("#ask-ok");
      if (message) await p.untilToast(message);
      await p.settle();
      const calls = await p.calls("mkdir_entry");
      if (sent) assert.deepEqual(calls[calls.length - 1].args, { id: "r1", path: sent });
      else assert.equal(calls.length, before, typed);
    }
    await p.answer("mkdir_entry", { error: "exists" });
    await p.page.click("#btn-newfolder");
    await p.page.click("#ask-ok");
    await p.untilToast("Could not create folder: exists");
  });
});

test("delete asks in the kind's words and reloads only on success", async () => {
  const listing = [dir("old", { path: "/old" }), entry("a.txt")];
  const cases = [
    [ROOT, "old", "Delete the folder \"old\" and everything in it? This can't be undone."],
    [FTP, "old", "Delete the folder \"old\" and everything in it? This can't be undone. (FTP and SFTP servers only delete empty folders.)"],
    [FTP, "a.txt", "Delete \"a.txt\"? This can't be undone."],
  ];
  await h.run({ connections: [ROOT, FTP], answers: { browse: { value: listing } } }, async (p) => {
    await p.ready();
    await p.page.click("#btn-delete").catch(() => {});
    for (const [c, name, question] of cases) {
      await open(p, c.id);
      await p.page.click("#file-list .file-row >> text=" + name);
      await p.page.click("#btn-delete");
      assert.equal(await p.text("#ask-msg"), question);
      assert.equal(await p.text("#ask-ok"), "Delete");
      await p.page.click("#ask-cancel");
    }
    assert.equal((await p.calls("remove_entry")).length, 0);
    await p.page.click("#file-list .file-row >> text=old");
    await p.page.keyboard.press("Delete");
    await p.page.click("#ask-ok");
    await p.untilToast("Deleted old");
    assert.deepEqual((await p.calls("remove_entry"))[0].args, { id: "f1", path: "/old", isDir: true });
    await p.until(() => state._lastEntries !== null);
    // A failure keeps the list and status line, with no new listing.
    const listings = (await p.calls("browse")).length;
    await p.answer("remove_entry", { error: "busy" });
    await p.page.click("#file-list .file-row >> text=a.txt");
    await p.page.click("#btn-delete");
    await p.page.click("#ask-ok");
    await p.untilToast("Delete failed: busy");
    assert.equal((await p.calls("browse")).length, listings);
    assert.equal(await status(p), "2 items (1 folder)");
    await p.page.evaluate(() => { state.selectedEntry = null; });
    await p.page.click("#btn-delete");
    await p.untilToast("Select a file or folder first.");
  });
});

test("download: a folder points to dragging, a file saves and the list stays", async () => {
  const listing = [dir("pics", { path: "/pics" }), entry("r.pdf")];
  await h.run({ connections: [ROOT], answers: { browse: { value: listing }, download: { value: "/d/r.pdf" } } }, async (p) => {
    await open(p, "r1");
    await p.page.click("#file-list .file-row >> text=pics");
    await p.page.click("#btn-download");
    await p.untilToast("To download a folder, drag it to Finder.");
    assert.equal((await p.calls("download")).length, 0);
    await p.page.click("#file-list .file-row >> text=r.pdf");
    await p.page.click("#btn-download");
    await p.untilToast("Saved to /d/r.pdf");
    assert.equal(await status(p), "2 items (1 folder)");
    assert.equal(await p.page.evaluate(() => state.selectedEntry.name), "r.pdf");
    await p.answer("download", { error: "404 Not Found" });
    await p.page.click("#btn-download");
    await p.untilToast("Download failed: 404 Not Found");
    assert.equal(await status(p), "2 items (1 folder)");
  });
});

test("upload: the picked file goes into the shown folder; a failure redraws the list", async () => {
  await h.run({ connections: [ROOT], dialog: { value: ["/home/u/report.pdf"] },
                answers: { browse: { value: [entry("a")] } } }, async (p) => {
    await open(p, "r1");
    await p.page.evaluate(() => browse("/docs"));
    await p.page.click("#btn-upload");
    await p.untilToast("Uploaded report.pdf");
    assert.deepEqual((await p.calls("upload"))[0].args, { id: "r1", cloudPath: "/docs/report.pdf", localPath: "/home/u/report.pdf" });
    await p.until(() => window.__fake.calls.filter((c) => c.cmd === "browse").length === 3);
    await p.until(() => state._lastEntries !== null);
    await p.answer("upload", { held: true });
    await p.page.click("#btn-upload");
    await p.until(() => document.getElementById("status-bar").textContent === "Uploading report.pdf…");
    await p.release("upload", { error: "quota exceeded" });
    await p.untilToast("Upload failed: quota exceeded");
    assert.equal(await status(p), "1 item (0 folders)");
    const dialogs = await p.calls("dialog:open");
    assert.deepEqual(dialogs[0].args, { multiple: false, directory: false });
  });
});

// ---- drawing speed (times printed, not asserted) ----

test("drawing 10,000 entries and one selection step", async () => {
  await h.run({ connections: [ROOT], answers: { browse: { value: [] } } }, async (p) => {
    await open(p, "r1");
    const figures = await p.page.evaluate(() => {
      const entries = [];
      for (let i = 0; i < 10000; i++) {
        entries.push({ name: "file-" + i + ".txt", path: "/file-" + i + ".txt", is_dir: i % 10 === 0, size: i,
                       modified: "2025-06-01T12:00:00Z" });
      }
      const t0 = performance.now();
      state._lastEntries = entries;
      renderFileList(entries);
      document.body.offsetHeight; // layout included
      const draw = performance.now() - t0;
      const rowsNow = Array.from(document.querySelectorAll(".file-row"));
      rowsNow[5].focus();
      const touched = new Set();
      const observer = new MutationObserver((records) => records.forEach((r) => touched.add(r.target)));
      observer.observe(document.getElementById("file-list"), { attributes: true, subtree: true });
      const t1 = performance.now();
      rowsNow[5].dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
      const step = performance.now() - t1;
      const records = observer.takeRecords();
      records.forEach((r) => touched.add(r.target));
      observer.disconnect();
      return { draw, step, touched: touched.size };
    });
    console.log("file list: drew 10,000 entries in " + figures.draw.toFixed(0) + " ms (goal < 500 ms); " +
                "a selection step took " + figures.step.toFixed(2) + " ms and touched " + figures.touched + " rows");
    assert.equal(figures.touched, 2);
  });
});

// ---- big folders, keys, painting ----

// Whether the painted element shows any text: a pixel well darker than the
// row's background.
function inked(img) {
  for (let i = 0; i < img.rgba.length; i += 4) {
    if (img.rgba[i] + img.rgba[i + 1] + img.rgba[i + 2] < 3 * 120) return true;
  }
  return false;
}

// Some pixel in the accent blue of a selected row.
function accented(img) {
  for (let i = 0; i < img.rgba.length; i += 4) {
    if (img.rgba[i] < 60 && img.rgba[i + 1] > 70 && img.rgba[i + 1] < 130 && img.rgba[i + 2] > 200) return true;
  }
  return false;
}

test("rows stay painted after a folder opens and the selection moves", async () => {
  const inner = [entry("one.txt", { path: "/docs/one.txt" }), entry("two.txt", { path: "/docs/two.txt" }),
                 entry("three.txt", { path: "/docs/three.txt" })];
  for (const how of ["double-click", "Enter"]) {
    await h.run({ connections: [ROOT], answers: { browse: [{ value: [dir("docs"), entry("a.txt")] }, { value: inner }] } },
      async (p) => {
        await open(p, "r1");
        if (how === "Enter") {
          await p.page.click('[data-path="/docs"]');
          await p.page.keyboard.press("Enter");
        } else {
          await p.page.dblclick('[data-path="/docs"]');
        }
        await p.until(() => document.querySelector('[data-path="/docs/two.txt"]') !== null);
        await p.page.click('[data-path="/docs/two.txt"]');
        await p.page.click('[data-path="/docs/three.txt"]');
        for (const path of ["/docs/one.txt", "/docs/two.txt"]) {
          assert.ok(inked(await p.shot(`[data-path="${path}"] .name-text`)), how + ": " + path + " is painted");
        }
      });
  }
});

// A folder of n entries: every tenth a folder, names in order.
function bigFolder(n) {
  const list = [];
  for (let i = 0; i < n; i++) {
    const name = "f" + String(i).padStart(5, "0") + (i % 10 === 0 ? "" : ".txt");
    list.push({ name, path: "/" + name, is_dir: i % 10 === 0, size: i % 10 === 0 ? null : i });
  }
  return list;
}

// The drawn rows: their paths in list order, the row of the focus and what
// the rows tell a screen reader.
function drawn(p) {
  return p.page.evaluate(() => {
    const rows = Array.from(document.querySelectorAll("#file-list .file-row"));
    const table = document.getElementById("file-table").getBoundingClientRect();
    const seen = rows.filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > table.top + 26 && b.top < table.bottom;
    });
    return {
      count: rows.length,
      paths: rows.map((r) => r.getAttribute("data-path")),
      seen: seen.map((r) => r.getAttribute("data-path")),
      focus: document.activeElement.getAttribute("data-path"),
      selected: state.selectedEntry ? state.selectedEntry.path : null,
      pos: rows.map((r) => [r.getAttribute("aria-posinset"), r.getAttribute("aria-setsize")]),
    };
  });
}

test("a big folder draws the rows in view and keeps keys, drops, drags and row numbers working", async () => {
  const all = bigFolder(10000);
  await h.run({ connections: [ROOT], answers: { browse: { value: all }, drag_out: { value: null },
                                                upload_paths: { value: 1 } } }, async (p) => {
    await open(p, "r1");
    let d = await drawn(p);
    assert.ok(d.count < 100, "rows drawn: " + d.count);
    assert.deepEqual(d.seen.slice(0, 3), ["/f00000", "/f00001.txt", "/f00002.txt"]);
    assert.deepEqual(d.pos[1], ["2", "10000"]);
    assert.equal(await status(p), "10,000 items (1,000 folders)");

    // Keys walk the whole list; the row of the focus is drawn and in view.
    await p.page.click('[data-path="/f00001.txt"]');
    const firstRow = await p.page.evaluate(() => { window.__firstRow = document.querySelector("#file-list .file-row"); return true; });
    assert.ok(firstRow);
    await p.page.keyboard.press("End");
    await p.until(() => document.activeElement.getAttribute("data-path") === "/f09999.txt");
    d = await drawn(p);
    assert.equal(d.selected, "/f09999.txt");
    assert.ok(d.seen.includes("/f09999.txt"), JSON.stringify(d.seen));
    assert.deepEqual(d.pos[d.paths.indexOf("/f09999.txt")], ["10000", "10000"]);
    assert.ok(d.count < 100, "rows drawn at the end: " + d.count);
    // Rows are reused: the first row element now shows an entry near the end.
    assert.notEqual(await p.page.evaluate(() => window.__firstRow.getAttribute("data-path")), "/f00000");
    for (let i = 0; i < 30; i++) await p.page.keyboard.press("ArrowUp");
    await p.until(() => document.activeElement.getAttribute("data-path") === "/f09969.txt");
    d = await drawn(p);
    assert.ok(d.seen.includes("/f09969.txt"), JSON.stringify(d.seen));
    assert.deepEqual(d.paths.slice().sort(), d.paths, "rows in list order");
    await p.page.keyboard.press("Home");
    await p.until(() => document.activeElement.getAttribute("data-path") === "/f00000");

    // Scrolling with the wheel far down, then a drop onto a folder row there.
    await p.page.evaluate(() => { document.getElementById("file-table").scrollTop = 24 * 5000; });
    await p.until(() => document.querySelector('[data-path="/f05010"]') !== null);
    const c = await p.page.evaluate(() => {
      const r = document.querySelector('[data-path="/f05010"]').getBoundingClientRect();
      return { x: Math.round(r.left + 40), y: Math.round(r.top + 10) };
    });
    await p.emit("vellora://drag-over", { position: c });
    assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll(".drop-into"), (r) => r.getAttribute("data-path"))),
                     ["/f05010"]);
    await p.emit("vellora://drag-drop", { paths: ["/h/a"], position: c });
    // The toast goes after a few seconds of real time: wait on the call instead.
    await p.until(() => window.__fake.calls.some((x) => x.cmd === "upload_paths"));
    assert.equal((await p.calls("upload_paths"))[0].args.destDir, "/f05010");

    // A drag out of a reused row names that row's entry.
    await p.until(() => document.querySelector('[data-path="/f05011.txt"]') !== null);
    await p.page.evaluate(() => document.querySelector('[data-path="/f05011.txt"]')
      .dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true })));
    await p.until(() => window.__fake.calls.some((x) => x.cmd === "drag_out"));
    assert.deepEqual((await p.calls("drag_out"))[0].args.items, [{ name: "f05011.txt", path: "/f05011.txt", is_dir: false }]);

    // Hiding names redraws from the held listing: the hidden ones go.
    await p.page.evaluate(() => {
      state._lastEntries = state._lastEntries.concat([{ name: ".secret", path: "/.secret", is_dir: false, size: 1 }]);
      state.showHidden = true;
      renderFileList(state._lastEntries);
    });
    await p.page.click("#btn-hidden");
    assert.equal(await status(p), "10,000 items (1,000 folders) · 1 hidden");
  });
});

test("hiding names in a scrolled big folder refills the drawn rows with the right entries", async () => {
  // Every fifth name is hidden, so the toggle moves every row to another entry.
  const all = bigFolder(3000).map((e, i) => (i % 5 === 2 ? Object.assign({}, e, { name: "." + e.name, path: "/." + e.name }) : e));
  await h.run({ connections: [ROOT], prefs: { "vellora.showHidden": "1" }, answers: { browse: { value: all } } }, async (p) => {
    await open(p, "r1");
    await p.page.evaluate(() => { document.getElementById("file-table").scrollTop = 24 * 1200; });
    await p.until(() => document.querySelector('[data-path="/f01210"]') !== null);
    // Each drawn row shows the entry its number names, at its place, once.
    const check = async (want) => {
      const rows = await p.page.evaluate(() => {
        const list = document.getElementById("file-list").getBoundingClientRect();
        return Array.from(document.querySelectorAll("#file-list .file-row"), (r) =>
          [r.getAttribute("data-path"), Number(r.getAttribute("aria-posinset")), Number(r.getAttribute("aria-setsize")),
           Math.round(r.getBoundingClientRect().top - list.top), r.querySelector(".name-text").textContent]);
      });
      assert.ok(rows.length > 10 && rows.length < 100, "rows drawn: " + rows.length);
      const paths = rows.map((r) => r[0]);
      assert.equal(new Set(paths).size, paths.length, "each entry drawn once");
      for (const [path, pos, size, top, name] of rows) {
        assert.deepEqual([path, size, top, "/" + name], [want[pos - 1].path, want.length, (pos - 1) * 24, want[pos - 1].path]);
      }
      assert.deepEqual(rows.map((r) => r[1]), rows.map((r) => r[1]).sort((a, b) => a - b), "rows in list order");
    };
    await check(all);
    const visible = all.filter((e) => !e.name.startsWith("."));
    await p.page.click("#btn-hidden");
    await check(visible);
    assert.equal(await status(p), "2,400 items (300 folders) · 600 hidden");
    await p.page.click("#btn-hidden");
    await check(all);
    // Rows moved this far down are painted, and a clicked one shows its highlight.
    await p.page.click('[data-path="/f01210"]');
    await p.untilSame(async () => accented(await p.shot('[data-path="/f01210"]')), true, "the selected row is highlighted");
    await p.untilSame(async () => inked(await p.shot('[data-path="/f01211.txt"] .name-text')), true, "the next row is painted");
  });
});

test("Alt+Up, Backspace and the path crumbs go up a folder from the keyboard", async () => {
  const cases = [
    { name: "Alt+Up in the list", key: "Alt+ArrowUp", from: "row", to: "/docs" },
    { name: "Backspace in the list", key: "Backspace", from: "row", to: "/docs" },
    { name: "Alt+Up on a toolbar button", key: "Alt+ArrowUp", from: "#btn-refresh", to: "/docs" },
    { name: "Enter on the crumb of the top", key: "Enter", from: "crumb", to: "/" },
  ];
  const here = [entry("x.txt", { path: "/docs/sub/x.txt" })];
  for (const c of cases) {
    await h.run({ connections: [ROOT], answers: { browse: { value: here } } }, async (p) => {
      await open(p, "r1");
      await p.page.evaluate(() => browse("/docs/sub"));
      await p.until(() => document.querySelector('[data-path="/docs/sub/x.txt"]') !== null);
      if (c.from === "row") {
        await p.page.click('[data-path="/docs/sub/x.txt"]');
      } else if (c.from === "crumb") {
        // The crumbs are reached with Tab like any control.
        await p.page.focus("#nav-up");
        for (let i = 0; i < 12; i++) {
          if (await p.page.evaluate(() => document.activeElement.classList.contains("crumb"))) break;
          await p.page.keyboard.press("Tab");
        }
        assert.equal(await p.page.evaluate(() => document.activeElement.textContent), "Home", c.name);
      } else {
        await p.page.focus(c.from);
      }
      await p.page.keyboard.press(c.key);
      await p.until((to) => state.browserPath === to, c.to);
    });
  }
  // At the top there is nowhere to go; a text field keeps its Backspace.
  await h.run({ connections: [ROOT], answers: { browse: { value: [entry("a.txt")] } } }, async (p) => {
    await open(p, "r1");
    await p.page.click('[data-path="/a.txt"]');
    const before = (await p.calls("browse")).length;
    await p.page.keyboard.press("Backspace");
    await p.page.keyboard.press("Alt+ArrowUp");
    await p.settle();
    assert.equal((await p.calls("browse")).length, before);
    assert.equal(await p.page.evaluate(() => state.browserPath), "/");
  });
});

test("a saved edit shows the new size and date in the list; long names carry a tip", async () => {
  const long = "a very long file name that the Name column cannot show in full at this width.txt";
  await h.run({ connections: [ROOT], answers: { browse: { value: [entry("f.txt", { size: 3, modified: "2025-03-04T05:06:07Z" }), entry(long)] },
                                                read_file: { value: b64("abc") } } }, async (p) => {
    await open(p, "r1");
    assert.equal(await p.page.getAttribute(`[data-path="/${long}"] .name-text`, "title"), long);
    await p.page.dblclick('[data-path="/f.txt"]');
    await p.until(() => !document.getElementById("modal-edit").classList.contains("hidden"));
    await p.page.click("#modal-edit");
    await p.page.click("#modal-editor");
    await p.page.keyboard.press("Control+End");
    await p.page.keyboard.type(" and more text");
    await p.page.click("#modal-save");
    await p.untilToast("Saved.");
    await p.page.click("#modal-close");
    assert.equal(await p.text('[data-path="/f.txt"] .c-size'), await p.page.evaluate(() => fmtSize(17)));
    assert.match(await p.text('[data-path="/f.txt"] .c-date'), /^Today at /);
    // Drawn again from the held listing, the row keeps both.
    await p.page.click("#btn-hidden");
    assert.equal(await p.text('[data-path="/f.txt"] .c-size'), await p.page.evaluate(() => fmtSize(17)));
    assert.match(await p.text('[data-path="/f.txt"] .c-date'), /^Today at /);
  });
});
