import { describe, expect, it } from "vitest";
import { progressPercent, readNumber, readSeed, remainingText } from "./generation";

describe("the time-remaining estimate", () => {
  it.each([
    // current, total, elapsed, text
    [5, 20, 30, "~90s remaining"],
    [2, 20, 30, "~5m remaining"],
    [10, 20, 59, "~59s remaining"],
    [10, 20, 119, "~119s remaining"],
    [10, 20, 120, "~2m remaining"],
    [3, 7, 92, "~3m remaining"],
    [20, 20, 40, "~0s remaining"],
    [25, 20, 40, "~0s remaining"],
    [null, 20, 4, "Starting..."],
    [0, 20, 4, "Starting..."],
    [0, 20, 5, "Estimating..."],
    [3, 20, 0, "Starting..."],
    [3, 0, 30, "Estimating..."],
  ])("step %s of %s after %s s reads %s", (current, total, elapsed, text) => {
    expect(remainingText(current, total, elapsed)).toBe(text);
  });

  it.each([
    [5, 20, 25],
    [null, 20, 0],
    [30, 20, 100],
    [3, 0, 0],
  ])("step %s of %s is %s percent", (current, total, percent) => {
    expect(progressPercent(current, total)).toBe(percent);
  });
});

describe("number boxes", () => {
  it.each([
    ["300", 300],
    ["300.5", 300.5],
    ["-4", -4],
    ["", 0],
    ["  ", 0],
    ["abc", 0],
  ])("read %j as %s", (text, value) => {
    expect(readNumber(text)).toBe(value);
  });

  it.each([
    ["42", 42],
    ["-7", -7],
    ["12.9", 12],
    ["0", -1],
    ["", -1],
    ["x", -1],
    ["-1", -1],
  ])("read the seed %j as %s", (text, value) => {
    expect(readSeed(text)).toBe(value);
  });
});
