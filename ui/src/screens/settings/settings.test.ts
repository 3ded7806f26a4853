import { describe, expect, it } from "vitest";
import type { DownloadEvent } from "../../lib/framework";
import { applyDownloadEvent, INITIAL_UPDATE, tierChangeNotice, updateStatusLine, type DownloadTally } from "./settings";

function run(events: DownloadEvent[]) {
  let tally: DownloadTally = { total: 0, received: 0 };
  let percent = 0;
  const shown: (number | "ready")[] = [];
  for (const e of events) {
    const next = applyDownloadEvent(tally, percent, e);
    tally = next.tally;
    percent = next.percent;
    shown.push(next.finished ? "ready" : percent);
  }
  return shown;
}

describe("download-and-install progress", () => {
  it.each<[string, DownloadEvent[], (number | "ready")[]]>([
    [
      "a known length, rounded to whole percent",
      [
        { event: "Started", data: { contentLength: 3000 } },
        { event: "Progress", data: { chunkLength: 1000 } },
        { event: "Progress", data: { chunkLength: 1015 } },
        { event: "Progress", data: { chunkLength: 985 } },
        { event: "Finished" },
      ],
      [0, 33, 67, 100, "ready"],
    ],
    [
      "no length: 0% until finished",
      [
        { event: "Started", data: {} },
        { event: "Progress", data: { chunkLength: 4096 } },
        { event: "Started", data: { contentLength: null } },
        { event: "Progress", data: { chunkLength: 10 } },
        { event: "Finished" },
      ],
      [0, 0, 0, 0, "ready"],
    ],
  ])("%s", (_, events, shown) => expect(run(events)).toEqual(shown));
});

describe("the status line", () => {
  it.each([
    ["idle", {}, null],
    ["checking", {}, null],
    ["up-to-date", {}, { text: "You're up to date", tone: "green" }],
    ["available", { newVersion: "0.3.0" }, { text: "v0.3.0 is available", tone: "brand" }],
    ["downloading", { percent: 42 }, { text: "Downloading... 42%", tone: "plain" }],
    ["ready", {}, { text: "Update installed \u2014 restart to apply", tone: "green" }],
    ["error", { error: "The update was refused" }, { text: "The update was refused", tone: "red" }],
  ] as const)("%s", (state, extra, line) =>
    expect(updateStatusLine({ ...INITIAL_UPDATE, ...extra, state })).toEqual(line),
  );
});

describe("the tier-change notice", () => {
  it.each([
    [null, "Ultra", null],
    ["Standard", "Standard", null],
    [
      "Basic",
      "Ultra",
      "Hardware change detected! Tier updated from Basic to Ultra. Visit the Models page to see updated recommendations.",
    ],
  ] as const)("%s to %s", (earlier, found, notice) => expect(tierChangeNotice(earlier, found)).toBe(notice));
});
