// The generation screens at the window's default size, in Chromium
// against the loopback host: the primary action stays in view at the foot of
// the controls column while the fields above it scroll, and scrolled to the
// end it sits below the last field, covering none of it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import { useBrowser } from "./lib/browser.mjs";
import { finishedSetup } from "./lib/doubles.mjs";
import { openPage, shot } from "./lib/page.mjs";
import { startWebhost } from "./lib/webhost.mjs";
import { scaled } from "./lib/wait.mjs";

const SLOW = { timeout: scaled(60_000) };
// The main window's size as the application opens it, read where it is set.
const DEFAULT_SIZE = (() => {
  const source = fs.readFileSync(path.resolve(import.meta.dirname, "../../desktop/shell/context.cpp"), "utf8");
  const size = /\.width = (\d+),\s*\.height = (\d+),/.exec(source);
  assert.ok(size, "the main window's size is set in desktop/shell/context.cpp");
  return { width: Number(size[1]), height: Number(size[2]) };
})();
const SIZE_NAME = `${DEFAULT_SIZE.width}×${DEFAULT_SIZE.height}`;

const browser = useBrowser();

// The element drawn at the middle of the button is the button (or a part of it).
const onTop = (button) =>
  button.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
  });

// The image screen's fields are taller than the window; the video screen's
// fit, and its button stands in its own place.
for (const { route, heading, action, lastHint, scrolls } of [
  { route: "/image", heading: "Image Generation", action: "Generate", lastHint: /^Controls randomness\./, scrolls: true },
  { route: "/video", heading: "Video Generation", action: "Generate Video", lastHint: null, scrolls: false },
]) {
  test(`${heading}: ${action} is in view at ${SIZE_NAME} and covers no field when the column is scrolled to its end`, async (t) => {
    const host = await startWebhost([], { machine: true, prepare: (dirs) => finishedSetup(dirs) });
    const { page } = await openPage(browser, t, host);
    await page.setViewportSize(DEFAULT_SIZE);
    await page.goto(host.url);
    await page.getByRole("link", { name: "Dashboard" }).waitFor(SLOW);
    await page.goto(`http://127.0.0.1:${host.port}${route}`);
    await page.getByRole("heading", { name: heading, level: 1 }).waitFor(SLOW);
    const button = page.getByRole("button", { name: action, exact: true });
    await button.waitFor();

    const column = page.locator("aside", { has: button });
    const overflow = await column.evaluate((el) => el.scrollHeight - el.clientHeight);
    assert.equal(overflow > 0, scrolls, `the column overflows by ${overflow} px`);
    const box = await button.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= DEFAULT_SIZE.height, `${action} at y ${box.y}..${box.y + box.height}`);
    assert.equal(await onTop(button), true);
    if (scrolls) {
      // Stuck to the column's lower edge: no field shows below it.
      const footer = await page.getByTestId("generate-footer").boundingBox();
      const col = await column.boundingBox();
      assert.ok(Math.abs(footer.y + footer.height - (col.y + col.height)) < 1, `footer ends at ${footer.y + footer.height}, the column at ${col.y + col.height}`);
    }
    await shot(page, `${route.slice(1)}-default-size.png`, DEFAULT_SIZE.height);

    // Scrolled to the end: the footer stands in its own place under the
    // fields, the last of which shows whole above it.
    await column.evaluate((el) => (el.scrollTop = el.scrollHeight));
    const footerTop = (await page.getByTestId("generate-footer").boundingBox()).y;
    const seed = column.getByRole("spinbutton", { name: "Seed", exact: true });
    const last = lastHint ? column.getByText(lastHint) : seed;
    const lastBox = await last.boundingBox();
    assert.ok(lastBox.y + lastBox.height <= footerTop, `the last field ends at ${lastBox.y + lastBox.height}, the footer starts at ${footerTop}`);
    assert.equal(await onTop(seed), true);
    assert.equal(await onTop(button), true);
    await shot(page, `${route.slice(1)}-default-size-end.png`, DEFAULT_SIZE.height);
  });
}
