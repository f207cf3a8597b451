"use strict";

// What the window shows while slow work runs and where things could hide:
// busy buttons and the turning wheel of a listing, the S3 form without a
// bucket, and the file list at the smallest window.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness, conn } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

const WORK = conn("w1", "Work", "webdav");
const FTP = conn("f1", "Box FTP", "ftp");

const entry = (name, extra = {}) => Object.assign({ name, path: "/" + name, is_dir: false, size: 2048 }, extra);

function busyState(p, selector) {
  return p.page.evaluate((s) => {
    const b = document.querySelector(s);
    return { text: b.textContent, disabled: b.disabled, busy: b.getAttribute("aria-busy"),
             spinning: getComputedStyle(b, "::before").animationName };
  }, selector);
}

// ---- work under way ----

test("buttons that wait on a host say so at once and the window stays usable", async () => {
  const cases = [
    { name: "Test", button: "#btn-test", cmd: "test_connection", label: "Testing\u2026", rest: "Test",
      reply: { value: 4 }, toast: "Connection OK \u2014 4 items at root." },
    { name: "Mount of a new connection", button: "#btn-mount", cmd: "mount_connection", label: "Mounting\u2026",
      rest: "Mount", reply: { error: "the server did not answer" },
      toast: "Saved. Drive mount failed: the server did not answer" },
  ];
  for (const c of cases) {
    await h.run({ connections: [FTP], answers: { [c.cmd]: { held: true } } }, async (p) => {
      await p.ready();
      await p.page.evaluate(() => openForm("webdav", null));
      await p.page.click(c.button);
      await p.until((cmd) => window.__fake.held.some((x) => x.cmd === cmd), c.cmd);
      assert.deepEqual(await busyState(p, c.button),
                       { text: c.label, disabled: true, busy: "true", spinning: "spin" }, c.name);
      // The rest of the window answers meanwhile.
      await p.page.click("#btn-settings");
      await p.until(() => state.view === "settings");
      await p.release(c.cmd, c.reply);
      await p.untilToast(c.toast);
      await p.until((s) => !document.querySelector(s).classList.contains("busy"), c.button);
      const after = await busyState(p, c.button);
      assert.equal(after.busy, null, c.name);
      assert.equal(after.spinning, "none", c.name);
    });
  }
});

test("a listing that does not answer turns a wheel in the list until it does", async () => {
  await h.run({ connections: [WORK, FTP], answers: { browse: { held: true } } }, async (p) => {
    await p.ready();
    await p.page.click("#conn-list .conn-item");
    await p.until(() => window.__fake.held.length === 1);
    const loading = await p.page.evaluate(() => {
      const list = document.getElementById("file-list");
      const wheel = list.querySelector(".file-msg.loading .spinner");
      return { busy: list.getAttribute("aria-busy"), text: list.textContent,
               spinning: wheel ? getComputedStyle(wheel).animationName : null };
    });
    assert.deepEqual(loading, { busy: "true", text: "Loading\u2026", spinning: "spin" });
    // Another connection can be chosen while the first one waits.
    await p.page.click("#conn-list .conn-item:nth-child(2)");
    await p.until(() => state.selectedConnId === "f1" && window.__fake.held.length === 2);
    await p.page.evaluate(() => window.__fake.held[1].resolve([{ name: "a.txt", path: "/a.txt", is_dir: false, size: 1 }]));
    await p.until(() => document.querySelectorAll("#file-list .file-row").length === 1);
    assert.equal(await p.page.evaluate(() => document.querySelector("#file-list .spinner")), null);
    assert.equal(await p.page.evaluate(() => document.getElementById("file-list").getAttribute("aria-busy")), null);
    // The first answer, late, changes nothing; a failure also stops the wheel.
    await p.page.evaluate(() => window.__fake.held[0].resolve([]));
    await p.page.evaluate(() => { browse("/gone"); });
    await p.until(() => window.__fake.held.length === 3);
    await p.page.evaluate(() => window.__fake.held[2].reject("no answer"));
    await p.until(() => document.getElementById("status-bar").textContent === "Error");
    assert.equal(await p.page.evaluate(() => document.querySelector("#file-list .spinner")), null);
  });
});

// ---- S3 without a bucket ----

test("an S3 form without a bucket offers the account's buckets instead of testing an empty root", async () => {
  const cases = [
    { name: "two buckets", buckets: { value: ["alpha", "beta"] },
      toast: "Connected, but no bucket is chosen: this account has 2 bucket(s). Choose one under Bucket.",
      options: ["Choose a bucket (2)", "alpha", "beta"] },
    { name: "none yet", buckets: { value: [] },
      toast: "Connected, but this account has no buckets yet. Create one with your provider first.", options: null },
    { name: "refused", buckets: { error: "SignatureDoesNotMatch (403)" },
      toast: "Connection failed: SignatureDoesNotMatch (403)", options: null },
  ];
  for (const c of cases) {
    await h.run({ answers: { list_buckets: c.buckets, test_connection: { value: 7 } } }, async (p) => {
      await p.ready();
      await p.page.evaluate(() => openForm("s3", null));
      assert.equal(await p.page.inputValue('[name="bucket"]'), "/");
      await p.page.fill('[name="access_key"]', "AKID");
      await p.page.fill('[name="secret"]', "sk");
      await p.page.click("#btn-test");
      await p.untilToast(c.toast);
      assert.equal((await p.calls("test_connection")).length, 0, c.name);
      const [call] = await p.calls("list_buckets");
      assert.deepEqual([call.args.secret, call.args.conn.secret, call.args.conn.access_key], ["sk", undefined, "AKID"]);
      const options = await p.page.evaluate(() => {
        const s = document.getElementById("bucket-choice");
        return s ? Array.from(s.options, (o) => o.textContent) : null;
      });
      assert.deepEqual(options, c.options, c.name);
      if (!c.options) return;
      // Choosing a bucket fills the field; Test then tests that bucket.
      await p.page.evaluate(() => {
        const s = document.getElementById("bucket-choice");
        s.value = "beta";
        s.dispatchEvent(new Event("change"));
      });
      assert.equal(await p.page.inputValue('[name="bucket"]'), "beta");
      await p.page.click("#btn-test");
      await p.untilToast("Connection OK \u2014 7 items at root.");
      const [tested] = await p.calls("test_connection");
      assert.equal(tested.args.conn.bucket, "/beta");
    });
  }
});

test("the Buckets button lists them on demand, for the S3 kinds only", async () => {
  await h.run({ answers: { list_buckets: [{ value: ["one"] }, { value: ["one", "two"] }, { error: "no route" }] } },
    async (p) => {
      await p.ready();
      for (const key of ["webdav", "openstack", "ftp", "sftp", "mega", "pcloud"]) {
        await p.page.evaluate((k) => openForm(k, null), key);
        assert.equal(await p.page.evaluate(() => document.getElementById("btn-buckets")), null, key);
      }
      await p.page.evaluate(() => openForm("backblaze", null));
      await p.page.click("#btn-buckets");
      await p.until(() => document.querySelectorAll("#bucket-choice option").length === 2);
      // A second listing replaces the first choice instead of adding another.
      await p.page.click("#btn-buckets");
      await p.until(() => document.querySelectorAll("#bucket-choice option").length === 3);
      assert.equal(await p.page.evaluate(() => document.querySelectorAll("#bucket-choice").length), 1);
      assert.equal(await p.page.evaluate(() => document.getElementById("conn-form").children.length % 2), 0);
      await p.page.click("#btn-buckets");
      await p.untilToast("Could not list the buckets: no route");
      assert.equal(await p.page.textContent("#btn-buckets"), "Buckets\u2026");
      assert.equal(await p.page.isDisabled("#btn-buckets"), false);
    });
});

// ---- the smallest window ----

test("every column of the file list fits the pane at the smallest window", async () => {
  const long = "a-rather-long-file-name-that-needs-the-whole-name-column-and-more.tar.gz";
  const cases = [
    { name: "with permissions", c: FTP,
      entries: [entry(long, { modified: "2026-01-31T12:00:00Z", perms: "-rw-r--r--" }),
                entry("docs", { is_dir: true, size: 0, modified: "2025-12-24T08:30:00Z", perms: "drwxr-xr-x" })] },
    { name: "without permissions", c: WORK,
      entries: [entry(long, { modified: "2026-01-31T12:00:00Z", size: 123456789 })] },
  ];
  for (const c of cases) {
    // 760 x 500 less the menu bar.
    await h.run({ connections: [c.c], answers: { browse: { value: c.entries } }, viewport: { width: 760, height: 475 } },
      async (p) => {
        await p.ready();
        await p.page.click("#conn-list .conn-item");
        await p.until(() => document.querySelectorAll("#file-list .file-row").length > 0);
        const fit = await p.page.evaluate(() => {
          const table = document.getElementById("file-table");
          const box = table.getBoundingClientRect();
          const right = box.left + table.clientWidth;
          const out = [];
          const cells = [...document.querySelectorAll(".file-head > span, #file-list .file-row > span")]
            .filter((el) => getComputedStyle(el).display !== "none");
          for (const el of cells) {
            const r = el.getBoundingClientRect();
            if (r.width < 20 || r.left < box.left || r.right > right + 0.5 || r.right > window.innerWidth)
              out.push(el.className + " " + Math.round(r.left) + ".." + Math.round(r.right) + " of " + Math.round(right));
          }
          for (const el of document.querySelectorAll("#view-browser .toolbar > *")) {
            const r = el.getBoundingClientRect();
            if (r.right > window.innerWidth) out.push("toolbar " + (el.id || el.className));
          }
          return { out, scrolls: table.scrollWidth > table.clientWidth,
                   columns: new Set(cells.map((el) => el.className.split(" ")[0])).size };
        });
        assert.deepEqual(fit.out, [], c.name);
        assert.equal(fit.scrolls, false, c.name);
        assert.equal(fit.columns, c.c.type === "ftp" ? 5 : 4, c.name);
      });
  }
});
