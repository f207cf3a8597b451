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
  return { drive: "Work", path: "docs/report " + n + ".txt", reason: "the folder is gone at the origin",
           saved: "/home/u/Vellora Recovered Files/Work/docs/report " + n + ".txt" };
}

function shownNotices(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll("#notices .notice")).map((el) => ({
    text: el.querySelector(".notice-text").textContent,
    sub: el.querySelector(".notice-sub").textContent,
    button: el.querySelector(".notice-show").textContent,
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
      text: "\u201cdocs/report 1.txt\u201d could not be sent to Work: the folder is gone at the origin.",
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
      ["\u201cdocs/report 1.txt", "\u201cdocs/report 3.txt"]);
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
    assert.deepEqual(last, { text: "2 more files could not be sent.",
      sub: "Copies are kept in Vellora Recovered Files in your home folder.", button: "Show Folder" });
    await p.page.click("#notices .notice:nth-child(4) .notice-show");
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "reveal_recovered"));
    assert.deepEqual((await p.calls("reveal_recovered")).map((c) => c.args), [{}]);
    await p.page.click("#notices .notice:nth-child(4) .notice-close");
    assert.equal((await shownNotices(p)).length, 3);
  });
});

test("quit with uploads pending: quit now, cancel, or wait until the count reaches 0", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    // Quit now.
    await p.emit("quit-requested", { pending: 3 });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    assert.deepEqual(await pendingShown(p), {
      msg: "Vellora is still sending 3 files to your drives.\nWait for them, or quit now: what is not sent " +
           "yet is kept and sent the next time Vellora starts.",
      buttons: ["Cancel", "Quit Now", "Wait"],
    });
    await p.page.click("#pending-now");
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "quit_app"));
    assert.equal(await pendingShown(p), null);

    // Cancel: nothing quits.
    await p.emit("quit-requested", { pending: 1 });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    await p.page.click("#pending-cancel");
    assert.equal(await pendingShown(p), null);
    assert.equal((await p.calls("quit_app")).length, 1);

    // Wait: the count goes down with the host's reports, and at 0 the quit goes ahead.
    await p.answer("pending_uploads", { value: { a1: 2, b2: 1 } });
    await p.emit("quit-requested", { pending: 3 });
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    await p.page.click("#pending-wait");
    assert.deepEqual(await pendingShown(p), {
      msg: "Sending 3 files to your drives\u2026 Vellora quits when they are sent.",
      buttons: ["Cancel", "Quit Now"],
    });
    await p.answer("pending_uploads", { value: { a1: 1 } });
    await p.emit("uploads-changed", { a1: 1 });
    await p.until(() => document.getElementById("pending-msg").textContent.startsWith("Sending 1 file to"));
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
      msg: "Vellora is still sending 2 files to \u201cPhotos\u201d.\nWait for them, or unmount now: what is " +
           "not sent yet is kept and sent the next time the drive is mounted.",
      buttons: ["Cancel", "Unmount Now", "Wait"],
    });
    await p.page.keyboard.press("Escape");
    await p.until(() => document.getElementById("pending").classList.contains("hidden"));
    assert.equal((await p.calls("unmount_connection")).length, 0);

    await p.page.click("#drive .drive-eject");
    await p.until(() => !document.getElementById("pending").classList.contains("hidden"));
    await p.page.click("#pending-wait");
    assert.equal((await pendingShown(p)).msg,
      "Sending 2 files to \u201cPhotos\u201d\u2026 The drive is unmounted when they are sent.");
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
