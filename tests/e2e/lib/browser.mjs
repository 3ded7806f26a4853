// Debian's Chromium, headless, with a profile and home folder of its own.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";

import { scaled } from "./wait.mjs";

const { chromium } = await import("playwright-core").catch(() => {
  throw new Error("playwright-core is missing: run scripts/setup (npm ci in tests/e2e)");
});

// Chromium reaches for Google's services at start unless told not to; this
// machine has no network for them.
const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tolvanger-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
    // Chromium keeps crash-report settings under the home folder whatever the
    // profile; give it a home of its own so the user's is never touched.
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: path.join(profile, "config"), XDG_CACHE_HOME: path.join(profile, "cache") },
    viewport: { width: 1280, height: 800 },
  });
  // Every wait of a locator or a navigation: playwright's own default, at the
  // suite's wait factor.
  context.setDefaultTimeout(scaled(30_000));
  context.setDefaultNavigationTimeout(scaled(30_000));
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The browser of a test file: launched before its first test (then handed
// to `ready`), closed after its last. Its fields are filled in by then.
export function useBrowser(ready) {
  const browser = {};
  before(async () => {
    Object.assign(browser, await launchBrowser());
    await ready?.(browser);
  });
  after(async () => {
    await browser.close?.();
  });
  return browser;
}
