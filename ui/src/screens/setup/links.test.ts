import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { NVIDIA_DRIVER_URL, PRODUCT_SITE_URL } from "./links";

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..", "..", "..", "..");

describe("the wizard's links", () => {
  it("open secure pages, the product's on the host that serves the update manifest", () => {
    const context = fs.readFileSync(path.join(repo, "desktop", "shell", "context.cpp"), "utf8");
    const endpoint = /kUpdaterEndpoint = "([^"]+)"/.exec(context)?.[1];
    expect(endpoint).toBeDefined();
    expect(new URL(PRODUCT_SITE_URL).origin).toBe(new URL(endpoint!).origin);
    expect(PRODUCT_SITE_URL).toBe(`${new URL(endpoint!).origin}/`);
    for (const url of [NVIDIA_DRIVER_URL, PRODUCT_SITE_URL]) expect(new URL(url).protocol).toBe("https:");
  });
});
