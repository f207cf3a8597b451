"use strict";

// A connection whose server refused its sign-in (a password changed, a token
// revoked): the host's notice becomes one card for that connection, named
// as the window names it, that opens the connection's form; the files it
// keeps are not listed as lost.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness, conn } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

const TWO = [conn("a1", "Photos", "webdav"), conn("b2", "Work", "webdav")];

function signIn(drive, connection) {
  return { drive, path: "", reason: "the server refused the connection's sign-in", saved: "",
           kind: "sign_in", connection };
}

function shown(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll("#notices .notice")).map((el) => ({
    text: el.querySelector(".notice-text").textContent,
    sub: el.querySelector(".notice-sub").textContent,
    button: el.querySelector(".notice-show").textContent,
  })));
}

test("sign-in notice: one card per connection, which opens its form", async () => {
  const kept = { drive: "Photos", path: "a.txt", reason: "the server refused access",
                 saved: "/home/u/Vellora Recovered Files/Photos/a.txt" };
  await h.run({ connections: TWO,
                answers: { take_notices: [{ value: [signIn("Work", "b2"), kept] }, { value: [] }] } }, async (p) => {
    await p.ready();
    await p.until(() => document.querySelectorAll("#notices .notice").length === 2);
    const cards = await shown(p);
    assert.deepEqual(cards[0], {
      text: "\"Work\" needs you to sign in again.",
      sub: "The server refused the connection's password or token. Its files are kept and uploaded once you sign in again.",
      button: "Edit Connection",
    });
    assert.match(cards[1].text, /could not be uploaded to Photos/);
    // Told again (the host started anew): still one card for that connection.
    await p.answer("take_notices", [{ value: [signIn("Work", "b2")] }, { value: [] }]);
    await p.emit("notices-changed", null);
    await p.until((n) => window.__fake.calls.filter((c) => c.cmd === "take_notices").length >= n, 2);
    assert.equal((await shown(p)).length, 2);

    await p.page.click("#notices .notice:nth-child(1) .notice-show");
    await p.until(() => !document.getElementById("view-form").classList.contains("hidden"));
    assert.equal(await p.page.evaluate(() => document.getElementById("form-title").textContent), "Edit Connection");
    assert.equal(await p.page.evaluate(() => document.querySelector("#conn-form input[name=name]").value), "Work");

    await p.page.evaluate(() => document.querySelector("#notices .notice:nth-child(1) .notice-close").click());
    assert.deepEqual((await shown(p)).map((c) => c.button), ["Show in Folder"]);
  });
});
