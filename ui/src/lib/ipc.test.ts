import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, subscribe, type TolvangerBridge } from "./ipc";

function installBridge(overrides: Partial<TolvangerBridge>): TolvangerBridge {
  const b: TolvangerBridge = {
    invoke: vi.fn(async () => null),
    listen: vi.fn(() => () => {}),
    channel: vi.fn(() => ({ id: 1, close: () => {} })),
    ...overrides,
  };
  window.__TOLVANGER__ = b;
  return b;
}

afterEach(() => {
  delete window.__TOLVANGER__;
});

describe("invoke", () => {
  it("forwards the command and its arguments and resolves with the reply", async () => {
    const b = installBridge({ invoke: vi.fn(async () => ({ tier: "Basic" })) });
    await expect(invoke("get_capabilities", { systemInfo: { vram_gb: 0 } })).resolves.toEqual({ tier: "Basic" });
    expect(b.invoke).toHaveBeenCalledWith("get_capabilities", { systemInfo: { vram_gb: 0 } });
  });

  it("sends no argument object when none is given", async () => {
    const b = installBridge({});
    await invoke("get_config");
    expect(b.invoke).toHaveBeenCalledWith("get_config");
  });

  it.each([
    ["a plain string", "Command nope not found", "Command nope not found"],
    ["an Error object", new Error("Failed to stop backend"), "Failed to stop backend"],
  ])("rejects with the error text when the bridge rejects with %s", async (_kind, reason, text) => {
    installBridge({ invoke: vi.fn(async () => Promise.reject(reason)) });
    const err = await invoke("stop_llm_server").catch((e: unknown) => e);
    expect(err).toBe(text);
  });

  it("rejects with a string when no bridge is injected", async () => {
    const err = await invoke("get_config").catch((e: unknown) => e);
    expect(typeof err).toBe("string");
  });
});

describe("listen", () => {
  it("delivers event objects to the handler and resolves with a function that unlistens at once", async () => {
    let deliver: (payload: unknown) => void = () => {};
    const unlisten = vi.fn();
    const b = installBridge({
      listen: vi.fn((_event: string, handler: (payload: unknown) => void) => {
        deliver = handler;
        return unlisten;
      }),
    });
    const got: unknown[] = [];
    const stop = await listen("chat-stream", (e) => got.push(e.payload));
    deliver({ delta: "hi", done: false });
    expect(b.listen).toHaveBeenCalledWith("chat-stream", expect.any(Function));
    expect(got).toEqual([{ delta: "hi", done: false }]);
    stop();
    // A delivery the bridge had already queued reaches nobody.
    deliver({ delta: "late", done: false });
    expect(got).toHaveLength(1);
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it("releases a subscription ended before it settled, and delivers nothing to it", async () => {
    let deliver: (payload: unknown) => void = () => {};
    const unlisten = vi.fn();
    installBridge({
      listen: vi.fn((_event: string, handler: (payload: unknown) => void) => {
        deliver = handler;
        return unlisten;
      }),
    });
    const got: unknown[] = [];
    const end = subscribe("download-progress", (e) => got.push(e.payload));
    end();
    deliver({ model_id: "m", progress: 1, status: "complete" });
    await Promise.resolve();
    await Promise.resolve();
    expect(got).toEqual([]);
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it("is a no-op without a bridge", async () => {
    const stop = await listen("chat-stream", () => {});
    expect(() => stop()).not.toThrow();
  });
});
