// What a page did, seen from inside it: every command the interface invoked
// (in `window.__calls`, with its arguments, the time of the call and the time
// it settled, `done`) and the
// successive texts of the elements a test names (in `window.__texts`).
import fs from "node:fs";
import path from "node:path";

import { artifactsDir } from "./webhost.mjs";

// Runs before the page's own scripts. The bridge is frozen once it is
// defined, so its definition is caught on the way to wrap `invoke`.
function hooks(watched) {
  window.__calls = [];
  window.__texts = {};
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, descriptor) {
    if (target === window && key === "__TOLVANGER__" && descriptor && descriptor.value) {
      const bridge = descriptor.value;
      const now = () => Date.now();
      const invoke = (cmd, args) => {
        const entry = { cmd, args: args ?? {}, at: now(), done: null };
        window.__calls.push(entry);
        const answer = bridge.invoke(cmd, args);
        answer.then(
          () => (entry.done = now()),
          () => (entry.done = now()),
        );
        return answer;
      };
      descriptor = { ...descriptor, value: Object.freeze({ ...bridge, invoke }) };
      Object.defineProperty = define;
    }
    return define.call(this, target, key, descriptor);
  };
  const look = () => {
    for (const id of watched) {
      const el = document.querySelector(`[data-testid="${id}"]`);
      if (!el) continue;
      const seen = (window.__texts[id] ??= []);
      if (seen.at(-1)?.text !== el.textContent) seen.push({ text: el.textContent, at: Date.now() });
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

/** Installs the hooks in every page of the context, watching the elements with these test ids. */
export async function logPages(context, watched = []) {
  await context.addInitScript(hooks, watched);
}

export const calls = (page) => page.evaluate(() => window.__calls);
export const texts = (page, id) => page.evaluate((id) => (window.__texts[id] ?? []).map((t) => t.text), id);

/** Waits until the page has invoked `cmd` (at least `count` times). */
export function waitForCall(page, cmd, { count = 1, timeout = 120_000 } = {}) {
  return page.waitForFunction(([cmd, count]) => window.__calls.filter((c) => c.cmd === cmd).length >= count, [cmd, count], {
    timeout,
  });
}

export async function shot(page, name) {
  if (!artifactsDir) return;
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, name), fullPage: true });
}
