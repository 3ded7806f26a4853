import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, type TolvangerBridge } from "./ipc";

function installBridge(overrides: Partial<TolvangerBridge>): TolvangerBridge {
  const b: TolvangerBridge = {
    invoke: vi.fn(async () => null),
    listen: vi.fn(() => () => {}),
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
  it("delivers payloads to the handler and returns the bridge's unlisten function", () => {
    let deliver: (payload: unknown) => void = () => {};
    const unlisten = vi.fn();
    const b = installBridge({
      listen: vi.fn((_event: string, handler: (payload: unknown) => void) => {
        deliver = handler;
        return unlisten;
      }),
    });
    const got: unknown[] = [];
    const stop = listen("chat-stream", (p) => got.push(p));
    deliver({ delta: "hi" });
    expect(b.listen).toHaveBeenCalledWith("chat-stream", expect.any(Function));
    expect(got).toEqual([{ delta: "hi" }]);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
  });
});
