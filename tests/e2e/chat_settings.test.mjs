// The Chat screen's settings panel in Chromium against the loopback host, on a
// finished installation without a chat model (so the screen starts nothing).
import assert from "node:assert/strict";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup } from "./lib/doubles.mjs";
import { gotoRoute, openPage, shot } from "./lib/page.mjs";
import { startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(120_000) };

const browser = useBrowser();

test("the system prompt box shows two whole lines of a longer prompt, none cut through", async (t) => {
  const host = await startWebhost([], { machine: true, prepare: (dirs) => finishedSetup(dirs) });
  const { page } = await openPage(browser, t, host);
  await gotoRoute(page, host, "/chat");
  await page.getByRole("button", { name: "New Chat" }).click(SLOW);
  await page.getByRole("button", { name: "Conversation settings" }).click();
  const box = page.getByLabel("System Prompt");
  // The default prompt fills the box once it is built.
  await page.waitForFunction(() => document.querySelector("textarea")?.value.startsWith("You are Tolvanger"), null, SLOW);
  const lines = await box.evaluate((el) => {
    const s = getComputedStyle(el);
    const height = parseFloat(s.lineHeight);
    // Lines start below the top padding and show through the bottom one.
    const shown = (el.clientHeight - parseFloat(s.paddingTop)) / height;
    return { shown, overflows: el.scrollHeight > el.clientHeight };
  });
  assert.ok(lines.overflows, "the prompt is longer than the box");
  assert.equal(lines.shown, 2, `the box shows ${lines.shown} lines`);
  await shot(page, "chat-settings.png", 800);
});
