"use strict";

// The account screens against the fake bridge: each screen's checks, the
// command it sends with its exact arguments and the screen that follows;
// failures as the service words them; the home screen's sync line, device
// list and events; the recovery key's Continue and Copy.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

const OUT = { value: { signed_in: false, email: null, last_sync: null, last_error: null, device_name: "Mac" } };
const IN = (extra = {}) => ({ value: Object.assign({ signed_in: true, email: "ann@example.com", last_sync: null,
                                                     last_error: null, device_name: "Mac" }, extra) });
const ME = { id: "d1", name: "Studio", created_at: "2026-01-01T00:00:00Z", last_seen_at: null, current: true };
const KEY = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789-ABCD-EFGH-JKLM-NPQR-STUV";

const screenTitle = (p) => p.text("#acct-title");
async function untilTitle(p, title) {
  await p.until((t) => document.getElementById("acct-title").textContent === t, title);
}
async function openAccount(p) {
  await p.ready();
  await p.page.click("#btn-account");
  await p.until(() => document.getElementById("acct-body").children.length > 0);
}
async function fill(p, fields) {
  for (const [name, value] of Object.entries(fields)) await p.page.fill("#acct-" + name, value);
}
const errorLine = (p) => p.page.evaluate(() => {
  const e = document.querySelector("#acct-body .acct-error:not(.hidden)");
  return e ? e.textContent : "";
});
const mainButton = (p) => p.page.locator("#acct-body button[type=submit]");
async function press(p, label) {
  await p.page.locator("#acct-body button", { hasText: label }).first().click();
}

test("signed out: intro, its title and the account button's description", async () => {
  await h.run({ answers: { account_status: OUT } }, async (p) => {
    await openAccount(p);
    assert.equal(await p.title(), "Vellora Account");
    assert.equal(await screenTitle(p), "Vellora account");
    assert.equal(await p.text("#acct-sub"), "Sync your connections across your Macs.");
    assert.equal(await p.page.getAttribute("#btn-account", "data-tip"), "Account and sync");
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), "Sign in");
  });
});

test("create: its checks, the request as sent, verify, the code rule, recovery and Continue", async () => {
  await h.run({ answers: { account_status: [OUT, OUT, OUT, IN()], account_register: { value: { recovery_key: KEY } },
                           account_devices: { value: [ME] } } }, async (p) => {
    await openAccount(p);
    await press(p, "Create account");
    await untilTitle(p, "Create an account");
    const cases = [
      [{ email: "  ", password: "0123456789", password2: "0123456789" }, "Enter your email address."],
      [{ email: "ann@example.com", password: "012345678", password2: "012345678" },
        "Use a password with at least 10 characters."],
      [{ email: "ann@example.com", password: "0123456789", password2: "0123456780" }, "The passwords don't match."],
    ];
    for (const [fields, message] of cases) {
      await fill(p, fields);
      await p.page.press("#acct-password2", "Enter");
      await p.untilSame(() => errorLine(p), message);
    }
    assert.equal((await p.calls("account_register")).length, 0);
    await fill(p, { email: "  ann@example.com ", password: "correct horse", password2: "correct horse" });
    await p.page.press("#acct-password", "Enter");
    await untilTitle(p, "Check your email");
    assert.deepEqual((await p.calls("account_register")).map((c) => c.args),
                     [{ email: "ann@example.com", password: "correct horse" }]);
    assert.equal(await p.text("#acct-sub"), "Enter the 6-digit code we sent to ann@example.com.");

    for (const code of ["12345", "1234567", "12 34 5"]) {
      await fill(p, { code });
      await mainButton(p).click();
      await p.untilSame(() => errorLine(p), "Enter the 6-digit code from the email.", code);
    }
    assert.equal(await p.page.getAttribute("#acct-code", "maxlength"), "7");
    assert.equal((await p.calls("account_verify")).length, 0);
    await fill(p, { code: "123 456" });
    await mainButton(p).click();
    await untilTitle(p, "Save your recovery key");
    assert.deepEqual((await p.calls("account_verify")).map((c) => c.args),
                     [{ email: "ann@example.com", code: "123 456", password: "correct horse" }]);
    assert.equal(await p.text("#acct-key"), KEY);
    const go = p.page.locator("#acct-body button", { hasText: "Continue" });
    assert.equal(await go.isDisabled(), true);
    await p.page.check("#acct-saved");
    assert.equal(await go.isDisabled(), false);
    await p.page.uncheck("#acct-saved");
    assert.equal(await go.isDisabled(), true);
    await p.page.check("#acct-saved");
    await go.click();
    await untilTitle(p, "Vellora account");
    await p.untilToast("Your account is ready. Your connections are syncing.");
    // The key is gone for good: the view opens on home.
    await p.page.click("#btn-add");
    await p.page.click("#btn-account");
    await p.until(() => document.getElementById("acct-sync-line"));
    assert.equal(await p.page.locator("#acct-key").count(), 0);
  });
});

test("verify: a new code, a failure as the service words it, and Cancel forgetting what it held", async () => {
  await h.run({ answers: { account_status: OUT, account_register: { value: { recovery_key: KEY } },
                           account_verify: { error: { code: "bad_code",
                             message: "That code is wrong or has expired. Check the email or send a new code." } } } },
  async (p) => {
    await openAccount(p);
    await press(p, "Create account");
    await fill(p, { email: "ann@example.com", password: "correct horse", password2: "correct horse" });
    await mainButton(p).click();
    await untilTitle(p, "Check your email");
    await press(p, "Send a new code");
    await p.untilToast("We sent a new code to ann@example.com.");
    assert.deepEqual((await p.calls("account_resend")).map((c) => c.args), [{ email: "ann@example.com" }]);
    await fill(p, { code: "123456" });
    await mainButton(p).click();
    await p.until(() => document.querySelector("#acct-body .acct-error:not(.hidden)"));
    assert.equal(await errorLine(p), "That code is wrong or has expired. Check the email or send a new code.");
    assert.equal(await p.page.inputValue("#acct-code"), "123456");
    assert.equal(await mainButton(p).innerText(), "Verify");
    await press(p, "Cancel");
    await untilTitle(p, "Vellora account");
    assert.equal(await p.page.evaluate(() => [acct.password, acct.recoveryKey].join("|")), "|");
  });
});

test("sign in: the check, the request, a refusal, then home with its toast", async () => {
  await h.run({ answers: { account_status: [OUT, OUT, IN()], account_devices: { value: [ME] },
                           account_login: [{ error: { code: "bad_credentials", message: "Wrong email or password." } },
                                           { value: IN().value }] } }, async (p) => {
    await openAccount(p);
    await press(p, "Sign in");
    await untilTitle(p, "Sign in");
    await fill(p, { email: " ann@example.com", password: "" });
    await p.page.press("#acct-email", "Enter");
    await p.untilSame(() => errorLine(p), "Enter your email and password.");
    await fill(p, { password: "pw" });
    await p.page.press("#acct-password", "Enter");
    await p.until(() => document.querySelector("#acct-body .acct-error:not(.hidden)").textContent.startsWith("Wrong"));
    await p.page.press("#acct-password", "Enter");
    await untilTitle(p, "Vellora account");
    await p.untilToast("Signed in. Your connections are syncing.");
    assert.deepEqual((await p.calls("account_login")).map((c) => c.args),
                     [{ email: "ann@example.com", password: "pw" }, { email: "ann@example.com", password: "pw" }]);
    assert.equal(await p.page.getAttribute("#btn-account", "data-tip"), "Account: ann@example.com");
  });
});

test("forgot: recovery key and email reset, each with its checks and request", async () => {
  await h.run({ answers: { account_status: OUT, account_reset_finish: { value: { recovery_key: KEY } } } }, async (p) => {
    await openAccount(p);
    await press(p, "Sign in");
    await fill(p, { email: " bob@example.com " });
    await press(p, "Forgot password?");
    await untilTitle(p, "Forgot your password?");
    await press(p, "Use my recovery key");
    await untilTitle(p, "Use your recovery key");
    assert.equal(await p.page.inputValue("#acct-email"), "bob@example.com");
    await fill(p, { recovery: "  " });
    await mainButton(p).click();
    await p.untilSame(() => errorLine(p), "Enter your recovery key.");
    await fill(p, { recovery: " abcd-efgh ", password: "new password!", password2: "new password!" });
    await mainButton(p).click();
    await p.until(() => window.__fake.calls.some((c) => c.cmd === "account_recover"));
    assert.deepEqual((await p.calls("account_recover"))[0].args,
                     { email: "bob@example.com", recoveryKey: " abcd-efgh ", newPassword: "new password!" });
    await untilTitle(p, "Vellora account");

    await p.page.evaluate(() => showAccount("reset"));
    await fill(p, { email: "  carol@example.com" });
    await mainButton(p).click();
    await untilTitle(p, "Reset your password");
    assert.deepEqual((await p.calls("account_reset"))[0].args, { email: "carol@example.com" });
    assert.equal(await p.text("#acct-sub"), "If carol@example.com has an account, we sent it a 6-digit code.");
    await press(p, "Send a new code");
    await p.untilToast("We sent a new code to carol@example.com.");
    assert.equal((await p.calls("account_reset")).length, 2);

    // A double click plus Return: one question, then one request.
    await fill(p, { code: "654321", password: "new password!", password2: "new password!" });
    await mainButton(p).dblclick();
    await p.page.press("#acct-password2", "Enter");
    await p.until(() => !document.getElementById("ask").classList.contains("hidden"));
    assert.equal(await p.text("#ask-msg"), "Erase your synced connections on the server and set a new password? " +
                                           "Connections on this Mac are uploaded again.");
    await p.page.click("#ask-ok");
    await untilTitle(p, "Save your recovery key");
    const sent = await p.calls("account_reset_finish");
    assert.deepEqual(sent.map((c) => c.args), [{ email: "carol@example.com", code: "654321", newPassword: "new password!" }]);
    assert.equal(await p.text("#acct-key"), KEY);
  });
});

test("home: the sync line at 30 s, 90 s, 3570 s and two days, Sync now and its failure", async () => {
  const now = Date.parse("2026-01-31T12:00:01Z");
  const at = (s) => new Date(now - s * 1000).toISOString();
  const cases = [[30, "Last synced just now."], [90, "Last synced 2 minutes ago."],
                 [3570, "Last synced 60 minutes ago."], [7200, "Last synced 2 hours ago."]];
  for (const [s, line] of cases) {
    await h.run({ clock: true, answers: { account_status: IN({ last_sync: at(s) }), account_devices: { value: [] } } },
      async (p) => {
        await openAccount(p);
        assert.equal(await p.text("#acct-sync-line"), line);
      });
  }
  await h.run({ clock: true, answers: { account_status: IN({ last_sync: at(2 * 86400), last_error: "offline now" }),
                                        account_devices: { value: [] },
                                        account_sync: [{ value: IN({ last_sync: at(0) }).value },
                                                       { error: { code: "offline", message: "Can't reach the server." } }] } },
  async (p) => {
    await openAccount(p);
    const expected = await p.page.evaluate((t) => "Last synced on " + new Date(t).toLocaleString() + ".", at(2 * 86400));
    assert.equal(await p.text("#acct-sync-line"), expected);
    assert.equal(await p.text("#acct-sync-error"), "offline now");
    assert.equal(await p.text("#acct-devices"), "No Macs signed in.");
    await press(p, "Sync now");
    await p.until(() => document.getElementById("acct-sync-line").textContent === "Last synced just now.");
    assert.equal(await p.page.locator("#acct-sync-error").isHidden(), true);
    await press(p, "Sync now");
    await p.until(() => document.getElementById("acct-sync-error").textContent === "Can't reach the server.");
  });
});

test("home: Not synced yet, the device list loading, rows, revoking another Mac", async () => {
  const other = { id: "d2", name: "Laptop", created_at: "2026-01-30T13:00:01Z", last_seen_at: null, current: false };
  await h.run({ clock: true, answers: { account_status: IN(), account_devices: [{ held: true }],
                                        account_revoke_device: { value: null } } }, async (p) => {
    await openAccount(p);
    assert.equal(await p.text("#acct-sync-line"), "Not synced yet.");
    assert.equal(await p.text("#acct-devices"), "Loading\u2026");
    await p.release("account_devices", { value: [ME, other] });
    await p.until(() => document.querySelectorAll(".acct-device").length === 2);
    const rows = await p.page.locator(".acct-device").allInnerTexts();
    assert.match(rows[0], /Studio \(this Mac\)\nSigned in now/);
    assert.match(rows[1], /Laptop\nSigned in 23 hours ago/);
    assert.equal(await p.page.locator(".acct-device button").nth(1).getAttribute("aria-label"), "Sign out Laptop");
    // Cancelled: nothing.
    await p.page.locator(".acct-device button").nth(1).click();
    await p.until(() => !document.getElementById("ask").classList.contains("hidden"));
    assert.equal(await p.text("#ask-msg"), "Sign out \"Laptop\"? It stops syncing until you sign in there again.");
    await p.page.click("#ask-cancel");
    await p.settle();
    assert.equal((await p.calls("account_revoke_device")).length, 0);
    await p.page.locator(".acct-device button").nth(1).click();
    await p.page.click("#ask-ok");
    await p.untilToast("Signed out Laptop.");
    assert.deepEqual((await p.calls("account_revoke_device")).map((c) => c.args), [{ id: "d2" }]);
    await p.until(() => window.__fake.held.length === 1);
    // The reload keeps the rows until its answer comes.
    assert.equal(await p.page.locator(".acct-device").count(), 2);
  });
});

test("this Mac's row asks the this-Mac question and signs out", async () => {
  await h.run({ answers: { account_status: [IN(), IN(), OUT], account_devices: { value: [ME] } } }, async (p) => {
    await openAccount(p);
    await p.until(() => document.querySelectorAll(".acct-device").length === 1);
    await p.page.locator(".acct-device button").click();
    await p.until(() => !document.getElementById("ask").classList.contains("hidden"));
    assert.equal(await p.text("#ask-msg"), "Sign out of Vellora on this Mac? Your connections stay here but stop syncing.");
    await p.page.click("#ask-ok");
    await untilTitle(p, "Vellora account");
    await p.untilToast("Signed out.");
    assert.equal((await p.calls("account_logout")).length, 1);
    assert.equal(await p.page.locator("#acct-sync-line").count(), 0);
  });
});

test("signed_out in the device list: its message, then intro", async () => {
  const msg = "This Mac was signed out of your Vellora account. Sign in again to keep syncing; your connections are still saved here.";
  await h.run({ answers: { account_status: [IN(), IN(), { held: true }],
                           account_devices: { error: { code: "signed_out", message: msg } } } }, async (p) => {
    await openAccount(p);
    await p.until((m) => document.getElementById("acct-devices") &&
                         document.getElementById("acct-devices").textContent === m, msg);
    await p.release("account_status", OUT);
    await p.until(() => document.getElementById("acct-sub").textContent === "Sync your connections across your Macs.");
  });
});

test("account-changed: signed out from home, or only the description elsewhere", async () => {
  await h.run({ answers: { account_status: [IN(), IN(), OUT], account_devices: { value: [ME] } } }, async (p) => {
    await openAccount(p);
    await p.until(() => document.getElementById("acct-sync-line"));
    await p.emit("account-changed");
    await p.untilToast("This Mac was signed out of your Vellora account.");
    await p.until(() => !document.getElementById("acct-sync-line"));
    assert.equal(await screenTitle(p), "Vellora account");
    assert.equal(await p.text("#acct-sub"), "Sync your connections across your Macs.");
  });
  await h.run({ answers: { account_status: [IN(), OUT] } }, async (p) => {
    await p.ready();
    await p.until(() => document.getElementById("btn-account").getAttribute("data-tip") === "Account: ann@example.com");
    await p.emit("account-changed");
    await p.until(() => document.getElementById("btn-account").getAttribute("data-tip") === "Account and sync");
    assert.deepEqual(await p.toasts(), []);
    assert.notEqual(await p.shownView(), "account");
  });
});

test("change password and delete: checks, requests, next screens", async () => {
  await h.run({ answers: { account_status: [IN(), IN(), IN(), OUT], account_devices: { value: [ME] } } }, async (p) => {
    await openAccount(p);
    await press(p, "Change password");
    await untilTitle(p, "Change password");
    await mainButton(p).click();
    await p.untilSame(() => errorLine(p), "Enter your current password.");
    await fill(p, { current: "old password", password: "new password!", password2: "new password!" });
    await mainButton(p).click();
    await p.untilToast("Password changed.");
    assert.deepEqual((await p.calls("account_change_password")).map((c) => c.args),
                     [{ current: "old password", new: "new password!" }]);
    await untilTitle(p, "Vellora account");

    await press(p, "Delete account\u2026");
    await untilTitle(p, "Delete account");
    assert.equal(await p.text("#acct-sub"), "ann@example.com");
    await mainButton(p).click();
    await p.untilSame(() => errorLine(p), "Enter your password to confirm.");
    assert.equal((await p.calls("account_delete")).length, 0);
    await fill(p, { password: "old password" });
    await p.page.press("#acct-password", "Enter");
    await p.untilToast("Your account was deleted. Your connections are still on this Mac.");
    assert.deepEqual((await p.calls("account_delete")).map((c) => c.args), [{ password: "old password" }]);
    await p.until(() => document.getElementById("acct-sub").textContent === "Sync your connections across your Macs.");
  });
});

test("Copy: the clipboard, and the fallback when it refuses", async () => {
  await h.run({ answers: { account_status: OUT } }, async (p) => {
    await openAccount(p);
    await p.page.evaluate((k) => { acct.recoveryKey = k; showAccount("recovery"); }, KEY);
    await p.page.evaluate(() => {
      window.__copied = [];
      Object.defineProperty(navigator, "clipboard", { configurable: true,
        value: { writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } } });
    });
    await press(p, "Copy");
    await p.untilToast("Recovery key copied.");
    assert.deepEqual(await p.page.evaluate(() => window.__copied), [KEY]);
    // Refused: the key is selected and copied the old way, or the user is told to.
    for (const [works, message] of [[true, "Recovery key copied."], [false, "Select the key and copy it."]]) {
      await p.page.evaluate((w) => {
        Object.defineProperty(navigator, "clipboard", { configurable: true,
          value: { writeText: () => Promise.reject(new Error("denied")) } });
        document.execCommand = () => w;
      }, works);
      await p.page.evaluate(() => document.getElementById("toast").classList.add("hidden"));
      await press(p, "Copy");
      await p.untilToast(message);
      assert.equal(await p.page.evaluate(() => window.getSelection().toString()), KEY);
    }
  });
});
