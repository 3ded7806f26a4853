// The keyboard in Chromium against the loopback host: Tab reaches every
// conversation of the Chat screen with its Rename and Delete, Enter opens one,
// and Escape closes the rename box and every dialog that has a way out: the
// installation page's restart dialog and reset confirmation, and Settings'
// uninstall confirmation. The uninstall's models question has no way back,
// so Escape leaves it standing.
import assert from "node:assert/strict";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup, machine, storedState } from "./lib/doubles.mjs";
import { gotoFrozen, openPage, shot } from "./lib/page.mjs";
import { startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(120_000) };

const browser = useBrowser();

// What has the focus: a conversation's row by its title, any other control by its name.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "(nothing)";
    const name = el.getAttribute("aria-label") ?? el.textContent.trim();
    return el.hasAttribute("data-conversation") ? `row ${name}` : name;
  });

async function tabs(page, count, key = "Tab") {
  const seen = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    seen.push(await focused(page));
  }
  return seen;
}

const conversation = (id, title, createdAt) => ({ id, title, messages: [], model: null, systemPrompt: "", createdAt });

test("Chat: Tab goes through every conversation with its Rename and Delete, Enter opens one, Escape closes the rename box", async (t) => {
  const host = await startWebhost([], { machine: true, prepare: (dirs) => finishedSetup(dirs) });
  const { page } = await openPage(browser, t, host);
  await page.goto(host.url);
  await page.getByRole("link", { name: "Dashboard" }).waitFor(SLOW);
  // Two stored conversations, the older one open.
  await page.evaluate((state) => localStorage.setItem("tolvanger-chats", JSON.stringify({ state, version: 0 })), {
    conversations: [conversation("conv-2", "Beta", 2000), conversation("conv-1", "Alpha", 1000)],
    activeConversationId: "conv-1",
  });
  await page.goto(`http://127.0.0.1:${host.port}/chat`);
  const list = page.getByRole("list", { name: "Conversations" });
  await list.getByRole("button", { name: "Beta" }).waitFor(SLOW);
  await page.getByRole("heading", { name: "Alpha", level: 1 }).waitFor();

  await page.getByRole("button", { name: "New Chat" }).focus();
  const order = ["row Beta", "Rename conversation", "Delete conversation", "row Alpha", "Rename conversation", "Delete conversation", "Conversation settings", "Message"];
  assert.deepEqual(await tabs(page, order.length), order);
  // Backwards too: the buttons of an entry are reached before the focus is in it.
  assert.deepEqual(await tabs(page, order.length, "Shift+Tab"), [...order.slice(0, -1).reverse(), "New Chat"]);

  // The focused entry shows its buttons.
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "Rename conversation");
  const rename = list.getByRole("listitem").first().getByRole("button", { name: "Rename conversation" });
  assert.ok((await rename.boundingBox()).width > 0, "the focused Rename button is drawn");
  await shot(page, "chat-keyboard.png", 800);

  // Enter on a row opens it.
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(page), "row Beta");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Beta", level: 1 }).waitFor();
  assert.equal(await list.getByRole("button", { name: "Beta" }).getAttribute("aria-current"), "true");

  // Rename by keyboard: Escape keeps the title, Enter takes the new one; the
  // focus comes back to the row either way.
  const title = page.getByRole("textbox", { name: "Conversation title" });
  for (const [key, expected] of [
    ["Escape", "Beta"],
    ["Enter", "Gamma"],
  ]) {
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "Rename conversation");
    await page.keyboard.press("Enter");
    await title.waitFor();
    assert.equal(await focused(page), "Conversation title");
    // The title is selected: typing replaces it.
    await page.keyboard.type("Gamma");
    await page.keyboard.press(key);
    await title.waitFor({ state: "detached" });
    assert.equal(await focused(page), `row ${expected}`);
    await page.getByRole("heading", { name: expected, level: 1 }).waitFor();
  }

  // Delete by keyboard: the next entry takes the focus.
  await tabs(page, 2);
  assert.equal(await focused(page), "Delete conversation");
  await page.keyboard.press("Enter");
  await list.getByRole("button", { name: "Gamma" }).waitFor({ state: "detached" });
  assert.equal(await focused(page), "row Alpha");
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("tolvanger-chats")));
  assert.deepEqual(
    stored.state.conversations.map((c) => c.title),
    ["Alpha"],
  );
});

test("Settings: Escape cancels the uninstall confirmation and leaves the models question standing", async (t) => {
  const host = await startWebhost([], { machine: true, prepare: (dirs) => finishedSetup(dirs) });
  const { page, traffic } = await openPage(browser, t, host);
  await page.goto(host.url);
  await page.getByRole("link", { name: "Settings" }).click(SLOW);
  const zone = page.getByRole("region", { name: "Danger Zone" });
  const uninstall = zone.getByRole("button", { name: "Uninstall" });

  await uninstall.focus();
  await page.keyboard.press("Enter");
  const confirm = page.getByRole("dialog", { name: "This will remove Tolvanger and all installed AI components." });
  await confirm.waitFor(SLOW);
  // The focus starts on the answer that removes nothing.
  assert.equal(await focused(page), "Cancel");
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "detached" });
  assert.equal(await focused(page), "Uninstall");

  await page.keyboard.press("Enter");
  await confirm.waitFor(SLOW);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(page), "Continue");
  await page.keyboard.press("Enter");
  const question = page.getByRole("dialog", { name: /^Do you want to delete your AI models\?/ });
  await question.waitFor();
  await page.keyboard.press("Escape");
  await shot(page, "settings-models-question.png");
  assert.equal(await question.isVisible(), true);
  for (const name of ["Yes, delete models", "No, keep models"]) await question.getByRole("button", { name }).waitFor();
  assert.deepEqual(traffic.calls("uninstall_tolvanger"), []);
});

test("installation page: the restart dialog keeps Tab inside and Escape is I'll restart manually; Escape closes the reset confirmation", async (t) => {
  const error = "apt-get failed: Error code: Wsl/Service/CreateInstance/0X80370102";
  let dirs;
  const host = await startWebhost([], {
    machine: true,
    prepare: (d) => {
      dirs = d;
      machine(d);
      storedState(d, { enable_wsl: "completed", system_packages: "failed" }, { system_packages: error });
    },
  });
  const { page, traffic } = await openPage(browser, t, host);
  // The wizard's 2 s loading timer must not beat the backend's answer that a
  // setup is under way.
  const dialog = page.getByRole("dialog", { name: "Restart Required" });
  await gotoFrozen(page, t, host.url, dialog, new Date("2026-03-02T14:00:00Z"));
  assert.equal(await dialog.getAttribute("aria-modal"), "true");
  assert.equal(await focused(page), "I'll restart manually");
  assert.deepEqual(await tabs(page, 3), ["Restart now", "I'll restart manually", "Restart now"]);
  assert.deepEqual(await tabs(page, 2, "Shift+Tab"), ["I'll restart manually", "Restart now"]);
  await shot(page, "setup-restart-keyboard.png", 800);

  // Escape reads the state again, as "I'll restart manually" does: the
  // dialog stays while the state asks for a restart.
  const reads = () => traffic.calls("get_setup_state").length;
  const before = reads();
  await page.keyboard.press("Escape");
  await traffic.until(() => reads() > before);
  await traffic.until(() => traffic.reply(traffic.calls("get_setup_state").at(-1)));
  assert.equal(await dialog.isVisible(), true);
  assert.deepEqual(traffic.calls("restart_computer"), []);

  // Once the step no longer fails with a restart error, the next Escape closes it.
  storedState(dirs, { enable_wsl: "completed" });
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", ...SLOW });
  assert.deepEqual(traffic.calls("restart_computer"), []);

  const link = page.getByRole("button", { name: "Having trouble? Reset and start over →" });
  await link.focus();
  await page.keyboard.press("Enter");
  const reset = page.getByRole("dialog", { name: "This will clear all installation progress. You will need to go through setup again." });
  await reset.waitFor();
  assert.equal(await focused(page), "Cancel");
  await page.keyboard.press("Escape");
  await reset.waitFor({ state: "detached" });
  assert.equal(await focused(page), "Having trouble? Reset and start over →");
  assert.deepEqual(traffic.calls("reset_setup"), []);
});
