"use strict";

// The settings view and the update bar against the fake bridge: the memory
// limit's checks and saving, the usage line and its refresh, and the update
// offer with its install button.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Harness, conn } = require("./harness");

let h;
before(async () => { h = await Harness.start(); });
after(async () => { if (h) await h.close(); });

const ONE = [conn("a1", "Photos", "s3")];
const RANGE = "Enter a memory limit from 128 to 4096 MB.";
const WHOLE = "Enter the memory limit as a whole number of MB.";

async function openSettings(p) {
  await p.ready();
  await p.page.click("#btn-settings");
  await p.until(() => document.getElementById("set-memory").value !== "");
}

async function errorLine(p) {
  return p.page.evaluate(() => {
    const line = document.getElementById("set-memory-error");
    return { text: line.textContent, shown: !line.classList.contains("hidden"),
             invalid: document.getElementById("set-memory").getAttribute("aria-invalid") };
  });
}

async function typeAndCommit(p, text) {
  await p.page.fill("#set-memory", text);
  await p.page.press("#set-memory", "Enter");
  await p.settle();
}

function saves(calls) {
  return calls.map((c) => c.args.settings.memory_limit_mb);
}

test("opening shows the stored limit, the usage at once, the title and the focus", async () => {
  await h.run({ connections: ONE, answers: { memory_usage: { value: { app_mb: 87, limit_mb: 512 } } } }, async (p) => {
    await openSettings(p);
    assert.equal(await p.shownView(), "settings");
    assert.equal(await p.title(), "Vellora Settings");
    assert.equal(await p.page.inputValue("#set-memory"), "512");
    await p.until(() => document.getElementById("set-usage").textContent === "Using 87 MB");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "set-memory");
    assert.equal(await p.text("#settings-title"), "Settings");
  });
});

test("100 then 1000: the range message, mended at once, and Return saves", async () => {
  await h.run({ connections: ONE }, async (p) => {
    await openSettings(p);
    await typeAndCommit(p, "100");
    assert.deepEqual(await errorLine(p), { text: RANGE, shown: true, invalid: "true" });
    await p.page.type("#set-memory", "0");
    assert.deepEqual(await errorLine(p), { text: "", shown: false, invalid: "false" });
    await p.page.press("#set-memory", "Enter");
    await p.untilToast("Memory limit set to 1000 MB.");
    assert.deepEqual(saves(await p.calls("set_settings")), [1000]);
  });
});

test("the edges of the range and texts that are no whole number", async () => {
  const cases = [
    { text: "127", error: RANGE }, { text: "128", saved: 128 }, { text: "4096", saved: 4096 },
    { text: "4097", error: RANGE }, { text: "12.5", error: WHOLE }, { text: "-200", error: WHOLE },
    { text: "0512", error: null, saved: null }, { text: "  ", error: WHOLE },
  ];
  for (const c of cases) {
    await h.run({ connections: ONE }, async (p) => {
      await openSettings(p);
      await typeAndCommit(p, c.text);
      const line = await errorLine(p);
      assert.equal(line.text, c.error || "", c.text);
      assert.equal(line.invalid, c.error ? "true" : "false", c.text);
      assert.deepEqual(saves(await p.calls("set_settings")), c.saved ? [c.saved] : [], c.text);
      if (c.saved) await p.untilToast("Memory limit set to " + c.saved + " MB.");
    });
  }
});

test("letters in the number field read as no number", async () => {
  await h.run({ connections: ONE }, async (p) => {
    await openSettings(p);
    await p.page.focus("#set-memory");
    await p.page.keyboard.press("Control+A");
    await p.page.keyboard.type("abc");
    await p.page.press("#set-memory", "Enter");
    await p.untilSame(async () => (await errorLine(p)).text, WHOLE);
    assert.equal((await p.calls("set_settings")).length, 0);
  });
});

test("the saved value sends nothing; a failed save keeps the last saved value", async () => {
  await h.run({ connections: ONE, answers: { set_settings: [{ error: "settings.json: No space left on device" },
                                                            { value: { memory_limit_mb: 700 } }] } }, async (p) => {
    await openSettings(p);
    await typeAndCommit(p, "512");
    assert.equal((await p.calls("set_settings")).length, 0);
    assert.deepEqual(await p.toasts(), []);
    await typeAndCommit(p, "700");
    await p.until(() => !document.getElementById("set-memory-error").classList.contains("hidden"));
    assert.equal((await errorLine(p)).text, "Could not save the memory limit: settings.json: No space left on device");
    assert.equal(await p.page.inputValue("#set-memory"), "700");
    // Still 512 saved: 700 is sent again, and then it is the saved value.
    await p.page.press("#set-memory", "Enter");
    await p.untilToast("Memory limit set to 700 MB.");
    await typeAndCommit(p, "700");
    assert.deepEqual(saves(await p.calls("set_settings")), [700, 700]);
  });
});

test("a failed load says so and any good value is then saved", async () => {
  await h.run({ connections: ONE, answers: { get_settings: { error: "denied" } } }, async (p) => {
    await p.ready();
    await p.page.click("#btn-settings");
    await p.until(() => document.getElementById("set-memory-error").textContent !== "");
    assert.equal((await errorLine(p)).text, "Could not load the settings: denied");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "set-memory");
    await typeAndCommit(p, "512");
    assert.deepEqual(saves(await p.calls("set_settings")), [512]);
  });
});

test("usage: every 5000 ms only while shown; unknown usage and a failure", async () => {
  await h.run({ connections: ONE, clock: true,
                answers: { memory_usage: [{ value: { app_mb: 90, limit_mb: 512 } }, { value: { app_mb: null, limit_mb: 512 } },
                                          { error: "no" }] } }, async (p) => {
    await openSettings(p);
    const count = async () => (await p.calls("memory_usage")).length;
    await p.until(() => document.getElementById("set-usage").textContent === "Using 90 MB");
    assert.equal(await count(), 1);
    await p.page.clock.runFor(4999);
    assert.equal(await count(), 1);
    await p.page.clock.runFor(1);
    await p.until(() => document.getElementById("set-usage").textContent === "Usage not available");
    assert.equal(await count(), 2);
    await p.page.clock.runFor(5000);
    await p.until(() => document.getElementById("set-usage").textContent === "");
    // Another view stops the refresh.
    await p.page.click("#btn-add");
    const before = await count();
    await p.page.clock.runFor(20000);
    assert.equal(await count(), before);
  });
});

test("no update: no bar; a failed check: no bar", async () => {
  for (const answer of [{ value: null }, { value: "" }, { error: "offline" }]) {
    await h.run({ connections: ONE, answers: { check_for_updates: answer } }, async (p) => {
      await p.ready();
      await p.settle();
      assert.equal(await p.page.locator("#update-bar").count(), 0);
    });
  }
});

test("an update: the bar, a failed install restoring its button, then a success", async () => {
  await h.run({ connections: ONE, answers: { check_for_updates: { value: "1.4.0" },
                                             install_update: { held: true } } }, async (p) => {
    await p.ready();
    await p.until(() => document.getElementById("update-bar"));
    assert.equal(await p.text("#update-bar span"), "A new version of Vellora is available.");
    const button = p.page.locator("#update-bar button");
    assert.equal(await button.innerText(), "Update to v1.4.0");
    // The bar stays above the view.
    const [bar, view] = await p.page.evaluate(() => [document.getElementById("update-bar").getBoundingClientRect().bottom,
      document.querySelector("#content > .view:not(.hidden)").getBoundingClientRect().top]);
    assert.ok(bar <= view, bar + " <= " + view);

    await button.click();
    await button.click({ force: true });
    assert.equal(await button.innerText(), "Downloading\u2026");
    assert.equal(await button.isDisabled(), true);
    assert.equal(await p.held("install_update"), 1);
    await p.release("install_update", { error: "Download request failed with status: 404 Not Found" });
    await p.untilToast("Update failed: Download request failed with status: 404 Not Found");
    assert.equal(await button.innerText(), "Update to v1.4.0");
    assert.equal(await button.isDisabled(), false);

    await button.click();
    await p.release("install_update", { value: null });
    await p.untilToast("Update installed \u2014 restarting\u2026");
    assert.equal(await button.innerText(), "Downloading\u2026");
    assert.equal(await button.isDisabled(), true);
    assert.equal((await p.calls("install_update")).length, 2);
  });
});
