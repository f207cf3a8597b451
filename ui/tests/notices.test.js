"use strict";

// What the drives could not send and what they still have to send: notices
// taken at start and when the host adds one (each shown once, dismissed one
// by one, the file shown in its folder), and the question before a quit or
// an unmount that would leave uploads for later (wait until they are sent,
// go ahead now, or cancel).
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness, conn } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

const ONE = [conn("a1", "Photos", "webdav")];
const MOUNTED = { id: "a1", name: "Photos", mount_point: "/Volumes/Photos" };

function notice(n) {
  return { drive: "Work", path: "docs/report " + n + ".txt", reason: "its folder no longer exists on the server",
           saved: "/home/u/Vellora Recovered Files/Work/docs/report " + n + ".txt" };
}

function shownNotices(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll("#notices .notice")).map((el) => ({
    text: el.querySelector(".notice-text").textContent,
    sub: el.querySelector(".notice-sub").textContent,
    button: el.querySelector(".notice-show") ? el.querySelector(".notice-show").textContent : null,
  })));
}

function pendingShown(p) {
  return p.page.evaluate(() => {
    const box = document.getElementById("pending");
    if (box.classList.contains("hidden")) return null;
    return {
      msg: document.getElementById("pending-msg").textContent,
      buttons: Array.from(box.querySelectorAll("button")).filter((b) => !b.classList.contains("hidden"))
        .map((b) => b.textContent),
    };
  });
}

test("notices: taken at start and on each event, named, shown in their folder, dismissed", async () => {
  await h.run({ answers: { take_notices: [{ value: [notice(1)] }, { value: [] }] } }, async (p) => {
    await p.ready();
    await p.until(() => document.querySelectorAll("#notices .notice").length === 1);
    assert.deepEqual(await shownNotices(p), [{
      text: '"docs/report 1.txt" could not be uploaded to Work: its folder no longer exists on the server.',
      sub: "A copy is kept at /home/u/Vellora Recovered Files/Work/docs/report 1.txt",
      button: "Show in Folder",
    }]);
    // The host adds two: the page takes them, and the first stays as it was.
    await p.answer("take_notices", [{ value: [notice(2), notice(3)] }, { value: [] }]);
    await p.emit("notices-changed", null);
    await p.until(() => document.querySelectorAll("#notices .notice").length === 3);
    // An event with nothing new (the take emptied the file) changes nothing.
    await p.emit("notices-changed", null);
    await p.until((n) => window.__fake.calls.filter((c) => c.cmd === "take_notices").length === n, 3);
    assert.equal((await shownNotices(p)).length, 3);

    await p.page.click("#notices .notice:nth-child(2) .notice-show");
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "reveal_recovered"));
    assert.deepEqual((await p.calls("reveal_recovered")).map((c) => c.args), [{ path: notice(2).saved }]);

    await p.page.click("#notices .notice:nth-child(2) .notice-close");
    assert.deepEqual((await shownNotices(p)).map((n) => n.text.slice(0, 18)),
      ['"docs/report 1.txt', '"docs/report 3.txt']);
    await p.page.click("#notices .notice:nth-child(1) .notice-close");
    await p.page.click("#notices .notice:nth-child(1) .notice-close");
    assert.equal(await p.page.evaluate(() => document.getElementById("notices").classList.contains("hidden")), true);
  });
});

test("notices: beyond three, the rest are one line that opens the recovery folder", async () => {
  const five = [1, 2, 3, 4, 5].map(notice);
  await h.run({ answers: { take_notices: [{ value: five }, { value: [] }] } }, async (p) => {
    await p.ready();
    await p.until(() => document.querySelectorAll("#notices .notice").length === 4);
    const last = (await shownNotices(p))[3];
    assert.deepEqual(last, { text: "2 more files could not be uploaded.",
      sub: "Copies are kept in Vellora Recovered Files in your home folder.", button: "Show Folder" });
    await p.page.click("#notices .notice:nth-child(4) .notice-show");
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "reveal_recovered"));
    assert.deepEqual((await p.calls("reveal_recovered")).map((c) => c.args), [{}]);
    await p.page.click("#notices .notice:nth-child(4) .notice-close");
    assert.equal((await shownNotices(p)).length, 3);
  });
});

test("notices: a file left on the server under a hidden name is named, with nothing to show, and dismissed", async () => {
  const left = { drive: "Work", path: "docs/b.txt", reason: "the server would not send it (Permission denied)",
                 saved: "", kind: "left_at_origin", hidden: ".vellora-replaced-7 b.txt" };
  await h.run({ answers: { take_notices: [{ value: [left, notice(1)] }, { value: [] }] } }, async (p) => {
    await p.ready();
    await p.until(() => document.querySelectorAll("#notices .notice").length === 2);
    assert.deepEqual((await shownNotices(p))[0], {
      text: '"docs/b.txt" in Work could not be kept: the server would not send it (Permission denied).',
      sub: 'It stays on the server as ".vellora-replaced-7 b.txt".',
      button: null,
    });
    await p.page.click("#notices .notice:nth-child(1) .notice-close");
    assert.deepEqual((await shownNotices(p)).map((n) => n.button), ["Show in Folder"]);
    assert.equal((await p.calls("reveal_recovered")).length, 0);
  });
});

test("quit with uploads pending: quit now, cancel, or wait until the count reaches 0", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    // Quit now.
    await p.answer("pending_uploads", { value: { a1: 3 } });
    await p.emit("quit-requested", { pending: 3, uploads: { a1: 3 } });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    assert.deepEqual(await pendingShown(p), {
      msg: "Vellora is still uploading 3 files to your drives.\nWait for them, or quit now: what is not uploaded " +
           "yet is kept and uploaded the next time Vellora starts.",
      buttons: ["Cancel", "Quit Now", "Wait"],
    });
    await p.page.click("#pending-now");
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "quit_app"));
    assert.equal(await pendingShown(p), null);

    // Cancel: nothing quits.
    await p.answer("pending_uploads", { value: { a1: 1 } });
    await p.emit("quit-requested", { pending: 1, uploads: { a1: 1 } });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    await p.page.click("#pending-cancel");
    assert.equal(await pendingShown(p), null);
    assert.equal((await p.calls("quit_app")).length, 1);

    // Wait: the count goes down with the host's reports, and at 0 the quit goes ahead.
    await p.answer("pending_uploads", { value: { a1: 2, b2: 1 } });
    await p.emit("quit-requested", { pending: 3, uploads: { a1: 2, b2: 1 } });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    await p.page.click("#pending-wait");
    assert.deepEqual(await pendingShown(p), {
      msg: "Uploading 3 files to your drives\u2026 Vellora quits when they are uploaded.",
      buttons: ["Cancel", "Quit Now"],
    });
    await p.answer("pending_uploads", { value: { a1: 1 } });
    await p.emit("uploads-changed", { a1: 1 });
    await p.until(() => document.getElementById("pending-msg").textContent.startsWith("Uploading 1 file to"));
    assert.equal((await p.calls("quit_app")).length, 1);
    await p.answer("pending_uploads", { value: {} });
    await p.emit("uploads-changed", {});
    await p.until(() => window.__fake.calls.filter((c) => c.cmd === "quit_app").length === 2);
    assert.equal(await pendingShown(p), null);
  });
});

test("unmount with uploads pending: asked first; cancel keeps it, wait unmounts at 0, now unmounts", async () => {
  const answers = { list_mounted: { value: [MOUNTED] }, pending_uploads: { value: { a1: 2, b2: 5 } },
                    unmount_connection: { value: null } };
  await h.run({ connections: ONE, answers }, async (p) => {
    await p.ready();
    await p.page.click('#conn-list .conn-item[data-id="a1"]');
    await p.until(() => document.getElementById("drive").className === "drive on");

    await p.page.click("#drive .drive-eject");
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    assert.deepEqual(await pendingShown(p), {
      msg: 'Vellora is still uploading 2 files to "Photos".\nWait for them, or unmount now: what is ' +
           "not uploaded yet is kept and uploaded the next time the drive is mounted.",
      buttons: ["Cancel", "Unmount Now", "Wait"],
    });
    await p.page.keyboard.press("Escape");
    await p.until(() => document.getElementById("pending").classList.contains("hidden"));
    assert.equal((await p.calls("unmount_connection")).length, 0);

    await p.page.click("#drive .drive-eject");
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    await p.page.click("#pending-wait");
    assert.equal((await pendingShown(p)).msg,
      'Uploading 2 files to "Photos"\u2026 The drive is unmounted when they are uploaded.');
    // Another drive's uploads do not hold this one.
    await p.answer("pending_uploads", { value: { b2: 5 } });
    await p.emit("uploads-changed", { b2: 5 });
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "unmount_connection"));
    assert.deepEqual((await p.calls("unmount_connection")).map((c) => c.args), [{ id: "a1" }]);
    await p.untilToast("Drive unmounted.");

    await p.answer("pending_uploads", { value: { a1: 1 } });
    await p.page.evaluate(() => refreshMountState());
    await p.until(() => document.querySelector("#drive .drive-eject:not(:disabled)") !== null);
    await p.page.click("#drive .drive-eject");
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    await p.page.click("#pending-now");
    await p.until(() => window.__fake.calls.filter((c) => c.cmd === "unmount_connection").length === 2);
  });
});

test("unmount with nothing pending is not asked", async () => {
  await h.run({ connections: ONE, answers: { list_mounted: { value: [MOUNTED] }, unmount_connection: { value: null } } },
    async (p) => {
      await p.ready();
      await p.page.click('#conn-list .conn-item[data-id="a1"]');
      await p.until(() => document.getElementById("drive").className === "drive on");
      await p.page.click("#drive .drive-eject");
      await p.untilToast("Drive unmounted.");
      assert.equal(await pendingShown(p), null);
    });
});

test("notices take a band of their own below the page and cover no control", async () => {
  const five = [1, 2, 3, 4, 5].map(notice);
  await h.run({ connections: ONE, viewport: { width: 760, height: 500 },
                answers: { take_notices: [{ value: five }, { value: [] }], browse: { value: [] } } }, async (p) => {
    await p.ready();
    await p.page.click('#conn-list .conn-item[data-id="a1"]');
    await p.until(() => document.querySelectorAll("#notices .notice").length === 4);
    // Every control outside the band is clear of it, and the view ends above it.
    const overlaps = await p.page.evaluate(() => {
      const band = document.getElementById("notices");
      const b = band.getBoundingClientRect();
      const out = Array.from(document.querySelectorAll("button, input, select, .tile, .conn-item"))
        .filter((c) => !band.contains(c))
        .filter((c) => {
          const r = c.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.bottom > b.top && r.top < b.bottom && r.right > b.left && r.left < b.right;
        })
        .map((c) => c.id || c.className);
      const view = document.getElementById("view-browser").getBoundingClientRect();
      if (view.bottom > b.top + 0.5) out.push("view-browser ends at " + view.bottom + ", the band starts at " + b.top);
      return out;
    });
    assert.deepEqual(overlaps, []);
    // Dismissed, the page has its room again.
    for (let i = 0; i < 5; i++) await p.page.click("#notices .notice:nth-child(1) .notice-close");
    await p.until(() => document.getElementById("notices").classList.contains("hidden"));
    assert.equal(await p.page.evaluate(() => document.getElementById("view-browser").getBoundingClientRect().bottom), 500);
  });
});

test("the questions' buttons show the focus; after Wait it is on Cancel, so Return leaves nothing behind", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    const focus = () => p.page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      // WebKit on a display without a window manager never gives the page
      // the keyboard, so :focus matches nothing there: chromium sees the ring.
      return { id: el.id, ring: !document.hasFocus() || (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) };
    });
    await p.answer("pending_uploads", { value: { a1: 2 } });
    await p.emit("quit-requested", { pending: 2, uploads: { a1: 2 } });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    assert.deepEqual(await focus(), { id: "pending-wait", ring: true });
    await p.page.click("#pending-wait");
    assert.deepEqual(await focus(), { id: "pending-cancel", ring: true });
    await p.page.keyboard.press("Enter");
    await p.until(() => document.getElementById("pending").classList.contains("hidden"));
    await p.settle();
    assert.equal((await p.calls("quit_app")).length, 0);
    // A destructive question opens on Cancel, ringed, and its answer is not the blue of a default.
    await p.page.evaluate(() => { ask("Delete it?", { okLabel: "Delete", destructive: true }); });
    assert.deepEqual(await focus(), { id: "ask-cancel", ring: true });
    assert.equal(await p.page.evaluate(() => document.getElementById("ask-ok").className), "danger");
    await p.page.keyboard.press("Escape");
    await p.page.evaluate(() => { ask("Name?", { okLabel: "Create" }); });
    assert.deepEqual(await focus(), { id: "ask-ok", ring: true });
    assert.equal(await p.page.evaluate(() => document.getElementById("ask-ok").className), "primary");
  });
});

test("a mounted drive says how many files it is still uploading, live, and how many failed so far", async () => {
  const report = (pending, failed, open = 0, names = []) =>
    ({ a1: { pending, failed, open, open_names: names } });
  await h.run({ connections: ONE, answers: { list_mounted: { value: [MOUNTED] }, browse: { value: [] },
                                             pending_uploads: { value: report(5, 0, 1, ["logs/app.log"]) } } },
    async (p) => {
      await p.ready();
      await p.page.click('#conn-list .conn-item[data-id="a1"]');
      await p.until(() => document.getElementById("drive").className === "drive on");
      const line = () => p.page.evaluate(() => {
        const el = document.getElementById("drive-uploads");
        return el.classList.contains("hidden") ? null : { text: el.textContent, tip: el.getAttribute("data-tip") };
      });
      await p.until(() => document.getElementById("drive-uploads").textContent !== "");
      assert.deepEqual(await line(), { text: "Uploading 5 files",
        tip: '5 files are still being uploaded to this drive. 1 of them waits for a program to close it: "logs/app.log".' });
      // The line coming, growing and going moves no control of the toolbar.
      const eject = () => p.page.evaluate(() => JSON.stringify(document.querySelector("#drive .drive-eject").getBoundingClientRect()));
      const ejectAt = await eject();
      await p.emit("uploads-changed", report(1234, 1));
      await p.until(() => document.getElementById("drive-uploads").textContent.startsWith("Uploading 1,234"));
      assert.deepEqual(await line(), { text: "Uploading 1,234 files \u00b7 1 failed",
        tip: "1,234 files are still being uploaded to this drive. 1 of them could not be uploaded so far; Vellora keeps trying." });
      assert.equal(await eject(), ejectAt);
      await p.emit("uploads-changed", {});
      await p.until(() => document.getElementById("drive-uploads").classList.contains("hidden"));
      assert.equal(await eject(), ejectAt);
    });
});

test("the question names the files a program keeps open, and asks when the host's report cannot be read", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    await p.answer("pending_uploads", { value: { a1: { pending: 2, open: 1, open_names: ["logs/app.log"] } } });
    await p.emit("quit-requested", { pending: 2, uploads: { a1: { pending: 2, open: 1, open_names: ["logs/app.log"] } } });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    assert.equal((await pendingShown(p)).msg,
      'Vellora is still uploading 2 files to your drives.\n1 of them waits for a program to close it: "logs/app.log".\n' +
      "Wait for them, or quit now: what is not uploaded yet is kept and uploaded the next time Vellora starts.");
    await p.page.click("#pending-wait");
    await p.answer("pending_uploads", { value: { a1: { pending: 5, open: 5, open_names: ["a.log", "b.log", "c.log"] } } });
    await p.emit("uploads-changed", { a1: { pending: 5, open: 5, open_names: ["a.log", "b.log", "c.log"] } });
    await p.until(() => document.getElementById("pending-msg").textContent.startsWith("Uploading 5"));
    assert.equal((await pendingShown(p)).msg,
      "Uploading 5 files to your drives\u2026 Vellora quits when they are uploaded.\n" +
      'They wait for programs to close them: "a.log", "b.log", "c.log" and 2 more.');
    await p.page.click("#pending-cancel");

    // A host runs but its report cannot be read: Quit asks all the same, and Wait waits for a readable 0.
    await p.answer("pending_uploads", { value: null });
    await p.emit("quit-requested", { pending: null, uploads: null });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    assert.equal((await pendingShown(p)).msg,
      "Vellora can't tell whether files are still being uploaded to your drives.\n" +
      "Wait for them, or quit now: what is not uploaded yet is kept and uploaded the next time Vellora starts.");
    await p.page.click("#pending-wait");
    await p.emit("uploads-changed", null);
    await p.settle();
    assert.equal((await p.calls("quit_app")).length, 0);
    await p.answer("pending_uploads", { value: {} });
    await p.emit("uploads-changed", {});
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "quit_app"));
  });
});
