// What a page showed, seen from inside it: the successive texts of the
// elements a test names by test id, each with the time it appeared.

// Runs before the page's own scripts.
function watch(ids) {
  window.__texts = {};
  const look = () => {
    for (const id of ids) {
      const el = document.querySelector(`[data-testid="${id}"]`);
      if (!el) continue;
      const seen = (window.__texts[id] ??= []);
      if (seen.at(-1)?.text !== el.textContent) seen.push({ text: el.textContent, at: Date.now() });
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

/** Records, in every page of the context, the texts of the elements with these test ids. */
export async function watchTexts(context, ids) {
  await context.addInitScript(watch, ids);
}

/** The texts an element showed since the page loaded, each with its time. */
export const shown = (page, id) => page.evaluate((id) => window.__texts[id] ?? [], id);
export const texts = async (page, id) => (await shown(page, id)).map((t) => t.text);
