// A page of the shared browser for one test, and its screenshots.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { recordTraffic } from "./traffic.mjs";
import { scaled } from "./wait.mjs";
import { artifactsDir } from "./webhost.mjs";

// A page whose bridge traffic is recorded; when the test ends the page closes,
// the host must end cleanly on SIGTERM and the page must have thrown nothing.
export async function openPage(browser, t, host, { cleanup } = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const traffic = recordTraffic(page);
  t.after(async () => {
    let ended;
    try {
      await page.close();
      ended = await host.stop();
    } finally {
      // The test's services end even when the host did not, or the run
      // would wait on them.
      await cleanup?.();
    }
    const { code, signal } = ended;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.deepEqual(errors, []);
  });
  return { page, traffic };
}

// Opens the screen at `route` straight away: the token is traded for the
// host's cookie without showing the Dashboard, which would start services.
export async function gotoRoute(page, host, route) {
  assert.equal((await page.context().request.get(host.url, { maxRedirects: 0 })).status(), 303);
  await page.goto(`http://127.0.0.1:${host.port}${route}`);
}

// Opens `url` with the page's timers standing still until `until` (a
// locator, or a list of them) is shown, so that a screen's own timer (the
// wizard's 2 s loading timer) never beats the backend's answers on a busy
// machine. The clock is the browser context's, shared by every later page:
// it runs again when the test ends, however the test ended.
export async function gotoFrozen(page, t, url, until, start = new Date("2026-03-02T15:30:00+01:00")) {
  t.after(() => page.clock.resume().catch(() => {}));
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
  await page.goto(url);
  for (const shown of [until].flat()) await shown.waitFor({ timeout: scaled(120_000) });
  await page.clock.resume();
}

// Screens scroll inside the window, so the window is made tall enough for
// the whole screen while the picture is taken.
export async function shot(page, name, height = 1900) {
  if (!artifactsDir) return;
  fs.mkdirSync(artifactsDir, { recursive: true });
  const size = page.viewportSize();
  await page.setViewportSize({ width: size.width, height });
  await page.screenshot({ path: path.join(artifactsDir, name) });
  await page.setViewportSize(size);
}
