"use strict";

// The connection catalogue and forms against the fake bridge: the add grid,
// the form of every kind, the collected record, stored secrets, saving and
// mounting, testing, OAuth sign-in and the login item.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness, conn } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

// What a form shows: [name, label, input type, placeholder, value].
function formRows(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll("#conn-form input"))
    .filter((i) => i.type !== "checkbox")
    .map((i) => [i.name, document.querySelector('label[for="' + i.id + '"]').textContent, i.type, i.placeholder, i.value]));
}

async function openNew(p, label) {
  await p.page.click('#type-grid .tile >> text="' + label + '"');
  await p.until(() => state.view === "form");
}

const ENDPOINTS = {
  s3: "https://s3.amazonaws.com",
  backblaze: "https://s3.us-west-000.backblazeb2.com",
  webdav: "https://dav.example.com/remote",
  openstack: "https://keystone.example.com/v3",
  ftp: "ftp.example.com",
  sftp: "sftp.example.com",
  pcloud: "https://api.pcloud.com",
};

const N = ["name", "Name", "text", "", "New Connection"];
const PW = ["secret", "Password", "password", "", ""];
const FOLDER = ["bucket", "Folder", "text", "/", "/"];
const CATALOGUE = [
  { label: "Amazon S3", icon: "icons/s3.png", oauth: false, rows: [N, ["access_key", "Access Key ID", "text", "", ""],
    ["secret", "Secret Access Key", "password", "", ""], ["endpoint", "S3 endpoint", "text", ENDPOINTS.s3, ENDPOINTS.s3],
    ["region", "Region", "text", "us-east-1", "us-east-1"], ["bucket", "Bucket", "text", "my-bucket", "/"]] },
  { label: "Backblaze B2", icon: "icons/backblaze.png", oauth: false, rows: [N, ["access_key", "Application Key ID", "text", "", ""],
    ["secret", "Application Key", "password", "", ""], ["endpoint", "Endpoint", "text", ENDPOINTS.backblaze, ENDPOINTS.backblaze],
    ["region", "Region", "text", "us-west-0", "us-west-0"], ["bucket", "Bucket", "text", "my-bucket", "/"]] },
  { label: "WebDAV", icon: "icons/webdav.png", oauth: false, rows: [N, ["endpoint", "WebDAV URL", "text", ENDPOINTS.webdav, ENDPOINTS.webdav],
    ["access_key", "Username", "text", "", ""], PW, FOLDER] },
  { label: "OpenStack Swift", icon: "icons/openstack.png", oauth: false, rows: [N,
    ["endpoint", "Auth URL", "text", ENDPOINTS.openstack, ENDPOINTS.openstack], ["access_key", "Username", "text", "", ""], PW,
    ["user_domain", "User domain", "text", "Default", ""], ["project_domain", "Project domain", "text", "Default", ""],
    ["project", "Project", "text", "my-project", ""], ["bucket", "Container", "text", "/", "/"]] },
  { label: "FTP", icon: "icons/ftp.png", oauth: false, rows: [N, ["endpoint", "Host", "text", ENDPOINTS.ftp, ENDPOINTS.ftp],
    ["port", "Port", "text", "21", ""], ["access_key", "Username", "text", "", ""], PW, FOLDER] },
  { label: "SFTP", icon: "icons/ftp.png", oauth: false, rows: [N, ["endpoint", "Host", "text", ENDPOINTS.sftp, ENDPOINTS.sftp],
    ["port", "Port", "text", "22", ""], ["access_key", "Username", "text", "", ""], PW,
    ["key", "Private key file (optional)", "text", "~/.ssh/id_ed25519", ""], FOLDER] },
  { label: "pCloud", icon: "icons/pcloud.png", oauth: false, rows: [N, ["endpoint", "API host", "text", ENDPOINTS.pcloud, ENDPOINTS.pcloud],
    ["access_key", "Username (email)", "text", "", ""], PW, FOLDER] },
  { label: "Dropbox", icon: "icons/dropbox.png", oauth: true, rows: [N, ["client_id", "Client ID", "text", "", ""],
    ["client_secret", "Client Secret", "password", "", ""], FOLDER] },
  { label: "Google Drive", icon: "icons/gdrive.png", oauth: true, rows: [N, ["client_id", "Client ID", "text", "", ""],
    ["client_secret", "Client Secret", "password", "", ""], ["bucket", "Folder ID", "text", "root", "/"]] },
  { label: "OneDrive", icon: "icons/onedrive.png", oauth: true, rows: [N, ["client_id", "Client ID (App ID)", "text", "", ""],
    ["client_secret", "Client Secret", "password", "", ""], FOLDER] },
  { label: "Box", icon: "icons/box.png", oauth: true, rows: [N, ["client_id", "Client ID", "text", "", ""],
    ["client_secret", "Client Secret", "password", "", ""], FOLDER] },
  { label: "Mega", icon: "icons/mega.png", oauth: false, rows: [N, ["access_key", "Email", "text", "", ""], PW,
    ["mfa", "Two-factor code (if enabled)", "text", "123456", ""], FOLDER] },
];

test("the add grid and the new form of every kind", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    assert.equal(await p.text("#view-grid h1"), "Add a Connection");
    assert.equal(await p.text("#view-grid .sub"), "Choose the type of cloud storage or remote server you want to mount.");
    const tiles = await p.page.evaluate(() => Array.from(document.querySelectorAll("#type-grid .tile"))
      .map((t) => [t.textContent, t.querySelector("img").getAttribute("src"), t.getAttribute("role")]));
    assert.deepEqual(tiles, CATALOGUE.map((c) => [c.label, c.icon, "button"]));
    for (const c of CATALOGUE) {
      await p.page.evaluate(() => showView("grid"));
      await openNew(p, c.label);
      assert.deepEqual(await formRows(p), c.rows, c.label);
      assert.equal(await p.text("#form-title"), c.label);
      assert.equal(await p.page.getAttribute("#form-icon", "src"), c.icon);
      assert.equal(await p.text("#form-sub"), c.oauth
        ? "Paste your app credentials, then Connect to sign in via your browser."
        : "Enter your credentials to connect and mount.", c.label);
      assert.equal(await p.text("#btn-mount"), "Mount");
      assert.equal(await p.page.isVisible("#btn-connect"), c.oauth, c.label);
      assert.equal(await p.page.isVisible("#btn-test"), !c.oauth, c.label);
      assert.equal(await p.page.isChecked('#conn-form input[name="auto_mount"]'), false);
      assert.equal(await p.text("#conn-form .check"), "Mount as a drive automatically when I log in");
      assert.equal(await p.page.getAttribute("#conn-form .check", "data-tip"),
        "Vellora opens in the background at login and mounts this connection in Finder.");
    }
    const mfa = await p.page.evaluate(() => { const i = formInput("mfa"); return [i.inputMode, i.autocomplete]; });
    assert.deepEqual(mfa, ["numeric", "one-time-code"]);
  });
});

test("at the smallest window the footer leaves the tallest form's buttons clear", async () => {
  await h.run({ viewport: { width: 760, height: 500 } }, async (p) => {
    await p.ready();
    await openNew(p, "OpenStack Swift");
    // Where the Test button is within the view's visible part, the footer
    // is not over it; scrolled to the end, the whole button is in sight.
    const look = (scroll) => p.page.evaluate((end) => {
      const view = document.getElementById("view-form");
      view.scrollTop = end ? view.scrollHeight : 0;
      const b = document.getElementById("btn-test").getBoundingClientRect();
      const f = document.getElementById("app-meta").getBoundingClientRect();
      const v = view.getBoundingClientRect();
      const shown = b.top < v.bottom - view.clientTop;
      const under = b.left < f.right && b.right > f.left && b.top < f.bottom && b.bottom > f.top;
      const x = (b.left + b.right) / 2;
      const bottomHit = document.elementFromPoint(x, b.bottom - 3) === document.getElementById("btn-test");
      return { shown, clear: !shown || !under, whole: b.bottom <= v.top + view.clientHeight && bottomHit };
    }, scroll);
    const top = await look(false);
    assert.ok(top.clear, "at the top: " + JSON.stringify(top));
    const end = await look(true);
    assert.deepEqual(end, { shown: true, clear: true, whole: true });
  });
});

test("at the smallest window the footer is drawn over no tile of the add grid", async () => {
  await h.run({ viewport: { width: 760, height: 500 } }, async (p) => {
    await p.ready();
    // At the top and scrolled to the end: the footer line covers no part of
    // a tile that shows, and every tile that shows is hit where it shows.
    const look = (end) => p.page.evaluate((end) => {
      const view = document.getElementById("view-grid");
      view.scrollTop = end ? view.scrollHeight : 0;
      const v = view.getBoundingClientRect();
      const f = document.getElementById("app-meta").getBoundingClientRect();
      const bottom = v.top + view.clientHeight;
      const out = [];
      for (const tile of document.querySelectorAll("#type-grid .tile")) {
        const r = tile.getBoundingClientRect();
        if (r.top >= bottom) continue;
        const shownBottom = Math.min(r.bottom, bottom);
        if (r.left < f.right && r.right > f.left && r.top < f.bottom && shownBottom > f.top) out.push("under " + tile.dataset.key);
        const hit = document.elementFromPoint(f.left + 4, shownBottom - 2);
        if (r.left < f.left && r.right > f.left + 4 && !tile.contains(hit)) out.push("hidden " + tile.dataset.key);
      }
      return { out, last: document.querySelector("#type-grid .tile:last-child").getBoundingClientRect().bottom <= bottom };
    }, end);
    assert.deepEqual(await look(false), { out: [], last: (await look(false)).last });
    assert.deepEqual(await look(true), { out: [], last: true });
  });
});

test("a kind the native side does not report has no tile, and its saved form cannot save", async () => {
  const saved = conn("f1", "Old FTP", "ftp");
  await h.run({ connections: [saved], answers: { functional_types: { value: ["s3", "webdav"] } } }, async (p) => {
    await p.ready();
    assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll("#type-grid .tile"), (t) => t.dataset.key)),
      ["s3", "webdav"]);
    await p.page.click("#conn-list .conn-item");
    await p.page.click("#btn-edit-conn");
    await p.until(() => state.view === "form");
    assert.equal(await p.text("#form-title"), "Edit Connection");
    assert.equal(await p.text("#form-sub"), "Update the settings for this connection.");
    assert.equal(await p.text("#btn-mount"), "Save");
    assert.equal(await p.page.isDisabled("#btn-mount"), true);
    assert.equal(await p.page.isDisabled("#btn-test"), true);
  });
});

test("the grid moves by its columns and never opens a form by moving", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    assert.equal(await p.page.evaluate(() => gridColumns(document.getElementById("type-grid"))), 3);
    const focused = () => p.page.evaluate(() => document.activeElement.dataset.key);
    await p.page.focus("#type-grid .tile >> nth=0");
    await p.page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "openstack");
    await p.page.keyboard.press("End");
    assert.equal(await focused(), "mega");
    await p.page.keyboard.press("ArrowRight");
    assert.equal(await focused(), "mega");
    assert.equal(await p.page.evaluate(() => state.view), "grid");
    const stops = await p.page.evaluate(() => Array.from(document.querySelectorAll("#type-grid .tile"), (t) => t.tabIndex));
    assert.equal(stops.filter((s) => s === 0).length, 1);
    assert.equal(stops[11], 0);
    await p.page.keyboard.press("Enter");
    await p.until(() => state.view === "form");
    assert.equal(await p.text("#form-title"), "Mega");
  });
});

test("normalizeBucket, splitBucketHost and the start folder per kind", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    const buckets = [["", "/"], ["/", "/"], ["  ", "/"], ["photos/", "/photos"], ["///a///", "/a"],
                     ["/a/b/", "/a/b"], [" x//y ", "/x//y"]];
    for (const [raw, want] of buckets)
      assert.equal(await p.page.evaluate((r) => normalizeBucket(r), raw), want, JSON.stringify(raw));

    const folders = [["googledrive", "  1AbC  ", "1AbC"], ["googledrive", "", "/"], ["googledrive", "root", "root"],
                     ["box", " 12345 ", "12345"], ["box", "  ", "/"], ["box", "/", "/"],
                     ["dropbox", "docs/", "/docs"], ["onedrive", "", "/"], ["webdav", "a", "/a"]];
    for (const [type, raw, want] of folders)
      assert.equal(await p.page.evaluate(([t, r]) => startFolder(t, r), [type, raw]), want, type + " " + raw);

    const split = [
      ["s3", "https://photos.s3.amazonaws.com", "/", "https://s3.amazonaws.com", "/photos"],
      ["s3", "https://My-Bucket.s3.eu-west-1.amazonaws.com/", "/", "https://s3.eu-west-1.amazonaws.com", "/My-Bucket"],
      ["s3", "HTTPS://b.S3-eu-west-1.AMAZONAWS.com", "/", "HTTPS://S3-eu-west-1.AMAZONAWS.com", "/b"],
      ["backblaze", "http://data.nyc3.digitaloceanspaces.com", "/", "http://nyc3.digitaloceanspaces.com", "/data"],
      ["s3", "https://photos.s3.amazonaws.com", "/typed", "https://s3.amazonaws.com", "/typed"],
      ["s3", "https://photos.s3.amazonaws.com:443", "/", "https://photos.s3.amazonaws.com:443", "/"],
      ["s3", "https://photos.s3.amazonaws.com/path", "/", "https://photos.s3.amazonaws.com/path", "/"],
      ["s3", "https://photos.s3.amazonaws.com/?x=1", "/", "https://photos.s3.amazonaws.com/?x=1", "/"],
      ["s3", "https://s3.amazonaws.com", "/", "https://s3.amazonaws.com", "/"],
      ["s3", "https://photos.example.com", "/", "https://photos.example.com", "/"],
      ["webdav", "https://photos.s3.amazonaws.com", "/", "https://photos.s3.amazonaws.com", "/"],
    ];
    for (const [type, endpoint, bucket, wantEndpoint, wantBucket] of split) {
      const got = await p.page.evaluate((c) => splitBucketHost(c), { type, endpoint, bucket, name: "n" });
      assert.deepEqual([got.endpoint, got.bucket, got.name], [wantEndpoint, wantBucket, "n"], endpoint);
    }
    assert.deepEqual(await p.page.evaluate(() => stripSecret({ id: "x", secret: "s" })), { id: "x" });
  });
});

test("the collected record trims fields but sends secrets as typed", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    await openNew(p, "OpenStack Swift");
    await p.page.fill('[name="name"]', "  ");
    await p.page.fill('[name="endpoint"]', "  https://ks.example.org/v3 ");
    await p.page.fill('[name="access_key"]', " alice ");
    await p.page.fill('[name="secret"]', "  pass word  ");
    await p.page.fill('[name="project"]', " proj ");
    await p.page.fill('[name="bucket"]', " box/ ");
    await p.page.check('[name="auto_mount"]');
    const rec = await p.page.evaluate(() => collectForm());
    assert.match(rec.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    delete rec.id;
    assert.deepEqual(rec, {
      name: "New Connection", type: "openstack", endpoint: "https://ks.example.org/v3", region: "",
      access_key: "alice", bucket: "/box", secret: "  pass word  ",
      fields: { user_domain: "", project_domain: "", project: "proj", auto_mount: "1" },
    });

    await p.page.evaluate(() => showView("grid"));
    await openNew(p, "Google Drive");
    await p.page.fill('[name="client_id"]', " cid ");
    await p.page.fill('[name="client_secret"]', " cs ");
    await p.page.fill('[name="bucket"]', " 0AbCdEf ");
    const g = await p.page.evaluate(() => collectForm());
    assert.deepEqual([g.type, g.bucket, g.secret, g.fields], ["googledrive", "0AbCdEf", "",
      { client_id: "cid", client_secret: " cs ", auto_mount: "" }]);
  });
});

test("a new connection is saved with its secret as typed and mounted", async () => {
  await h.run({}, async (p) => {
    await p.ready();
    await openNew(p, "WebDAV");
    await p.page.fill('[name="name"]', "Team");
    await p.page.fill('[name="secret"]', " s3cret ");
    await p.page.click("#btn-mount");
    await p.untilToast("Saved and mounted in Finder at /Volumes/Team");
    const [save] = await p.calls("save_connection");
    assert.equal(save.args.secret, " s3cret ");
    assert.equal(save.args.conn.secret, undefined);
    assert.equal(save.args.conn.name, "Team");
    const all = await p.callNames();
    const names = all.slice(all.indexOf("save_connection"));
    assert.deepEqual(names.slice(0, 6), ["save_connection", "list_connections", "get_launch_at_login",
      "mount_available", "mount_availability_note", "mount_connection"]);
    assert.equal(await p.page.evaluate(() => state.view), "browser");
    assert.equal(await p.title(), "Vellora - Team");
  });
});

test("the outcome of a mount after a new save", async () => {
  const cases = [
    { answers: { mount_connection: { error: "no server" } }, toast: "Saved. Drive mount failed: no server", ms: 6000 },
    { answers: { mount_available: { value: false }, mount_availability_note: { value: "Needs macOS 13." } }, toast: "Saved. Needs macOS 13.", ms: 3200 },
    { answers: { mount_available: { value: false } }, toast: "Saved. ", ms: 3200 },
  ];
  for (const c of cases) {
    await h.run({ answers: c.answers, clock: true }, async (p) => {
      await p.ready();
      await openNew(p, "FTP");
      await p.page.click("#btn-mount");
      await p.untilToast(c.toast);
      await p.until(() => state.view === "browser");
      await p.page.clock.runFor(c.ms - 10);
      assert.equal(await p.toastText(), c.toast);
      await p.page.clock.runFor(20);
      assert.equal(await p.toastText(), null);
      assert.equal((await p.calls("mount_connection")).length, c.answers.mount_available ? 0 : 1);
    });
  }
});

test("two quick clicks on Mount save once; a failed save is retried under the same id", async () => {
  await h.run({ answers: { save_connection: [{ held: true }, { error: "disk full" }, { value: null }] } }, async (p) => {
    await p.ready();
    await openNew(p, "SFTP");
    await p.page.click("#btn-mount");
    await p.page.click("#btn-mount", { force: true });
    await p.page.keyboard.press("Enter");
    assert.equal(await p.held("save_connection"), 1);
    assert.equal(await p.page.isDisabled("#btn-mount"), true);
    await p.release("save_connection", { error: "disk full" });
    await p.untilToast("Error: disk full");
    assert.equal(await p.page.evaluate(() => state.view), "form");
    assert.equal(await p.page.isDisabled("#btn-mount"), false);
    await p.page.click("#btn-mount");
    await p.untilToast("Error: disk full");
    await p.page.click("#btn-mount");
    await p.until(() => state.view === "browser");
    const ids = (await p.calls("save_connection")).map((c) => c.args.conn.id);
    assert.equal(ids.length, 3);
    assert.equal(new Set(ids).size, 1);
  });
});

test("editing: a stored secret fills the field unless the user typed first", async () => {
  const saved = conn("w1", "Team", "webdav", { endpoint: "https://dav.example.org", access_key: "bob", bucket: "/docs" });
  const cases = [
    { name: "arrives, then saved", typeFirst: null, answer: { value: "old pw" }, field: "old pw", sent: "old pw" },
    { name: "saved before it arrives", typeFirst: null, answer: null, field: "", sent: null },
    { name: "typed first", typeFirst: " new pw ", answer: { value: "old pw" }, field: " new pw ", sent: " new pw " },
    { name: "lookup failed", typeFirst: null, answer: { error: "keychain locked" }, field: "", sent: null },
    { name: "nothing stored", typeFirst: null, answer: { value: null }, field: "", sent: "" },
  ];
  for (const c of cases) {
    await h.run({ connections: [saved], answers: { get_secret: { held: true } } }, async (p) => {
      await p.ready();
      await p.page.evaluate(() => editConnection("w1"));
      await p.until(() => state.view === "form");
      const rows = await formRows(p);
      assert.deepEqual(rows.map((r) => r[4]), ["Team", "https://dav.example.org", "bob", "", "/docs"], c.name);
      if (c.typeFirst !== null) await p.page.fill('[name="secret"]', c.typeFirst);
      if (c.answer) {
        await p.release("get_secret", c.answer);
      }
      await p.untilSame(() => p.page.inputValue('[name="secret"]'), c.field, c.name);
      await p.page.click("#btn-mount");
      await p.untilToast("Saved.");
      const [save] = await p.calls("save_connection");
      assert.equal(save.args.secret, c.sent, c.name);
      assert.equal(save.args.conn.id, "w1", c.name);
      assert.equal(await p.page.evaluate(() => state.view), "browser", c.name);
    });
  }
});

test("a stored secret that arrives after the form was rebuilt touches only the old field", async () => {
  const saved = conn("w1", "Team", "webdav");
  await h.run({ connections: [saved], answers: { get_secret: [{ held: true }, { held: true }] } }, async (p) => {
    await p.ready();
    await p.page.evaluate(() => editConnection("w1"));
    await p.until(() => state.view === "form");
    await p.page.evaluate(() => editConnection("w1"));
    await p.until(() => window.__fake.held.length === 2);
    await p.release("get_secret", { value: "late" });
    await p.settle();
    assert.deepEqual(await p.page.evaluate(() => [formInput("secret").value, formInput("secret").dataset.loaded]), ["", ""]);
    await p.release("get_secret", { value: "fresh" });
    await p.until(() => formInput("secret").value === "fresh");
  });
});

test("editing a mounted connection reminds to mount again; edits never mount", async () => {
  const saved = conn("w1", "Team", "webdav");
  await h.run({ connections: [saved], answers: { list_mounted: { value: [{ id: "w1", name: "Team", mount_point: "/m" }] } } },
    async (p) => {
      await p.ready();
      await p.page.evaluate(() => editConnection("w1"));
      await p.until(() => state.view === "form");
      await p.page.press('[name="name"]', "Enter");
      await p.untilToast("Saved. Unmount and mount again to apply the changes to the drive.");
      assert.equal((await p.calls("mount_connection")).length, 0);
    });
});

test("editing an OAuth connection: client secret from the store or the old record; OAuth states", async () => {
  const drive = conn("g1", "Drive", "googledrive", { bucket: "0Abc", fields: { client_id: "cid", client_secret: "legacy" } });
  const cases = [
    { name: "token stored, secret in store", secrets: { g1: "{tok}", "g1#client_secret": "from-store" }, client: "from-store", connect: "Reconnect", mount: true },
    { name: "no token, secret only in the record", secrets: {}, client: "legacy", connect: "Connect", mount: false },
    { name: "token lookup fails", secrets: {}, answers: { get_secret: { error: "locked" } }, client: "legacy", connect: "Connect", mount: false },
  ];
  for (const c of cases) {
    await h.run({ connections: [drive], secrets: c.secrets, answers: c.answers }, async (p) => {
      await p.ready();
      await p.page.evaluate(() => editConnection("g1"));
      await p.until(() => state.view === "form");
      await p.until(() => formInput("client_secret").dataset.loaded === "1");
      assert.equal(await p.page.inputValue('[name="client_secret"]'), c.client, c.name);
      assert.equal(await p.page.inputValue('[name="bucket"]'), "0Abc", c.name);
      assert.equal(await p.text("#form-sub"), "Reconnect, or update these settings for the account.");
      assert.equal(await p.text("#btn-connect"), c.connect, c.name);
      assert.equal(await p.page.isDisabled("#btn-mount"), !c.mount, c.name);
      assert.equal(await p.page.isDisabled("#btn-connect"), false, c.name);
      assert.equal(await p.text("#btn-mount"), "Save");
    });
  }
});

test("a new OAuth form: Connect needs a Client ID, Enter connects, then Enter mounts", async () => {
  const reply = "Google Drive is connected (3 top-level items)";
  await h.run({ answers: { connect_oauth: { value: reply } } }, async (p) => {
    await p.ready();
    await openNew(p, "Google Drive");
    assert.equal(await p.page.isDisabled("#btn-connect"), true);
    assert.equal(await p.page.isDisabled("#btn-mount"), true);
    await p.page.evaluate(() => connectOAuth());
    await p.untilToast("Enter a Client ID before connecting.");
    await p.page.fill('[name="client_id"]', "cid");
    assert.equal(await p.page.isDisabled("#btn-connect"), false);
    await p.page.fill('[name="client_secret"]', " cs ");
    await p.page.press('[name="client_id"]', "Enter");
    await p.untilToast(reply);
    const [call] = await p.calls("connect_oauth");
    assert.equal(call.args.conn.fields.client_secret, " cs ");
    assert.equal(call.args.conn.type, "googledrive");
    // The native side stored the token and the record.
    await p.page.evaluate((rec) => { window.__fake.secrets[rec.id] = "{tok}"; window.__fake.connections.push(rec); },
      call.args.conn);
    await p.page.evaluate((id) => refreshOAuthState(id), call.args.conn.id);
    assert.equal(await p.text("#btn-connect"), "Reconnect");
    assert.equal(await p.page.isDisabled("#btn-mount"), false);
    assert.equal(await p.page.evaluate(() => state.formIsNew), true);
    await p.page.press('[name="name"]', "Enter");
    await p.until(() => state.view === "browser");
    const [save] = await p.calls("save_connection");
    assert.equal(save.args.secret, null);
    assert.equal(save.args.conn.id, call.args.conn.id);
    assert.equal((await p.calls("mount_connection")).length, 1);
  });
});

test("Connect failures and Cancel after a Connect", async () => {
  await h.run({ answers: { connect_oauth: [{ error: "Command connect_oauth not found" }, { value: "Box is connected (0 top-level items)" }] } },
    async (p) => {
      await p.ready();
      await openNew(p, "Box");
      await p.page.fill('[name="client_id"]', "cid");
      await p.page.click("#btn-connect");
      await p.untilToast("Connect failed: Command connect_oauth not found");
      assert.equal(await p.page.isDisabled("#btn-connect"), false);
      assert.equal(await p.page.evaluate(() => state.editingId), null);
      await p.page.evaluate(() => { window.__fake.answers.get_secret = { value: "{tok}" }; });
      await p.page.click("#btn-connect");
      await p.untilToast("Box is connected (0 top-level items)");
      const id = await p.page.evaluate(() => state.editingId);
      assert.ok(id);
      await p.page.evaluate((id) => window.__fake.connections.push({ id, name: "New Connection", type: "box", endpoint: "", bucket: "/", fields: {} }), id);
      await p.page.evaluate(() => invoke("list_connections").then((l) => { state.connections = l; }));
      await p.page.click("#btn-cancel");
      await p.until(() => state.view === "browser");
      assert.equal(await p.page.evaluate(() => state.selectedConnId), id);
    });
});

test("Connect shows a waiting toast naming the provider and stays disabled while it runs", async () => {
  await h.run({ answers: { connect_oauth: { held: true } } }, async (p) => {
    await p.ready();
    await openNew(p, "Dropbox");
    await p.page.fill('[name="client_id"]', "cid");
    await p.page.click("#btn-connect");
    await p.untilToast("Opening browser to sign in with Dropbox\u2026");
    assert.equal(await p.page.isDisabled("#btn-connect"), true);
    await p.release("connect_oauth", { error: "timed out" });
    await p.untilToast("Connect failed: timed out");
  });
});

test("Test reports the count or the failure and saves nothing", async () => {
  await h.run({ answers: { test_connection: [{ value: 3 }, { error: "HTTP error: 401" }] } }, async (p) => {
    await p.ready();
    await openNew(p, "Amazon S3");
    await p.page.fill('[name="secret"]', " k ");
    await p.page.fill('[name="endpoint"]', "https://pics.s3.amazonaws.com");
    await p.page.click("#btn-test");
    await p.untilToast("Connection OK \u2014 3 items at root.");
    const [call] = await p.calls("test_connection");
    assert.equal(call.args.secret, " k ");
    assert.equal(call.args.conn.secret, undefined);
    assert.deepEqual([call.args.conn.endpoint, call.args.conn.bucket], ["https://s3.amazonaws.com", "/pics"]);
    await p.page.click("#btn-test");
    await p.untilToast("Connection failed: HTTP error: 401");
    assert.equal((await p.calls("save_connection")).length, 0);
  });
});

test("the login item follows the connections marked for automatic mounting", async () => {
  const cases = [
    { name: "first marked connection", loginItem: false, tick: true, set: [true] },
    { name: "already on", loginItem: true, tick: true, set: [] },
    { name: "none marked, off", loginItem: false, tick: false, set: [] },
    { name: "none marked, on", loginItem: true, tick: false, set: [false] },
  ];
  for (const c of cases) {
    await h.run({ loginItem: c.loginItem }, async (p) => {
      await p.ready();
      await openNew(p, "WebDAV");
      if (c.tick) await p.page.check('[name="auto_mount"]');
      await p.page.click("#btn-mount");
      await p.until(() => state.view === "browser");
      assert.deepEqual((await p.calls("set_launch_at_login")).map((x) => x.args.enabled), c.set, c.name);
    });
  }
  // Removing the last marked connection switches it off; a refusal is shown
  // for 6000 ms and the removal still completes.
  const marked = conn("a", "A", "webdav", { fields: { auto_mount: "1" } });
  await h.run({ connections: [marked], loginItem: true, answers: { set_launch_at_login: { error: "not allowed" } }, clock: true },
    async (p) => {
      await p.ready();
      await p.page.click("#conn-list .conn-item");
      await p.page.click("#btn-remove");
      await p.page.click("#ask-ok");
      await p.untilToast("Could not update the login item: not allowed");
      await p.until(() => state.view === "grid");
      assert.deepEqual((await p.calls("set_launch_at_login")).map((x) => x.args.enabled), [false]);
      await p.page.clock.runFor(5990);
      assert.equal(await p.toastText(), "Could not update the login item: not allowed");
      await p.page.clock.runFor(20);
      assert.equal(await p.toastText(), null);
    });
});

test("the key file button: a chosen path, a list, a cancel and a failure", async () => {
  const cases = [
    { dialog: { value: "/home/u/.ssh/id_ed25519" }, want: "/home/u/.ssh/id_ed25519" },
    { dialog: { value: ["/k/one", "/k/two"] }, want: "/k/one" },
    { dialog: { value: null }, want: "~/typed" },
    { dialog: { error: "no portal" }, want: "~/typed", toast: "Could not open the file picker: no portal" },
  ];
  for (const c of cases) {
    await h.run({ dialog: c.dialog }, async (p) => {
      await p.ready();
      await openNew(p, "SFTP");
      await p.page.fill('[name="key"]', "~/typed");
      assert.equal(await p.page.getAttribute("#conn-form .with-file button", "data-tip"),
        "Choose the file in Finder (in the dialog, press Ctrl+H to show hidden folders like .ssh)");
      assert.equal(await p.text("#conn-form .with-file button"), "Choose\u2026");
      await p.page.click("#conn-form .with-file button");
      if (c.toast) await p.untilToast(c.toast);
      else await p.until(() => window.__fake.calls.some((x) => x.cmd === "dialog:open"));
      await p.untilSame(() => p.page.inputValue('[name="key"]'), c.want);
      const [call] = await p.calls("dialog:open");
      assert.deepEqual(call.args, { multiple: false, directory: false });
    });
  }
});

test("the MEGA code is empty every time its form opens", async () => {
  const saved = conn("m1", "Mega", "mega", { fields: { mfa: "123456" } });
  await h.run({ connections: [saved] }, async (p) => {
    await p.ready();
    await p.page.evaluate(() => editConnection("m1"));
    await p.until(() => state.view === "form");
    assert.equal(await p.page.inputValue('[name="mfa"]'), "");
  });
});

test("Cancel returns to the edited connection, or to the empty view or the grid", async () => {
  const cases = [
    { list: [conn("a", "A", "s3")], edit: true, view: "browser" },
    { list: [conn("a", "A", "s3")], edit: false, view: "empty" },
    { list: [], edit: false, view: "grid" },
  ];
  for (const c of cases) {
    await h.run({ connections: c.list }, async (p) => {
      await p.ready();
      if (c.edit) await p.page.evaluate(() => editConnection("a"));
      else await p.page.evaluate(() => openForm("s3", null));
      await p.until(() => state.view === "form");
      await p.page.click("#btn-cancel");
      await p.until((v) => state.view === v, c.view);
    });
  }
});
