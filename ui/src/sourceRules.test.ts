// Nothing from outside is ever rendered as HTML: no source file of the
// interface may hand markup to the browser as text.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const here = path.dirname(new URL(import.meta.url).pathname);
// Spelled in pieces so that this file does not match itself.
const FORBIDDEN = ["dangerously" + "SetInnerHTML", "inner" + "HTML", "outer" + "HTML", "insertAdjacent" + "HTML"];

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(ts|tsx|js|jsx)$/.test(e.name) ? [p] : [];
  });
}

describe("the interface's sources", () => {
  it("never render text as HTML", () => {
    const hits = sources(here).flatMap((file) =>
      FORBIDDEN.filter((word) => fs.readFileSync(file, "utf8").includes(word)).map(
        (word) => `${path.relative(here, file)}: ${word}`,
      ),
    );
    expect(hits).toEqual([]);
  });
});
