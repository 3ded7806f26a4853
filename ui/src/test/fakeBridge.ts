// A page bridge for tests: scripted command answers, a call log and events
// pushed in by the test.
import type { TolvangerBridge } from "../lib/ipc";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit: (event: string, payload: unknown) => void;
  listenerCount: (event: string) => number;
  names: () => string[];
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const fake: FakeBridge = {
    calls: [],
    handlers,
    emit: (event, payload) => {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    names: () => fake.calls.map((c) => c.cmd),
  };
  const bridge: TolvangerBridge = {
    invoke: async (cmd, args) => {
      const a = (args ?? {}) as Record<string, unknown>;
      fake.calls.push({ cmd, args: a });
      const h = fake.handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      return await h(a);
    },
    listen: (event, handler) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
    channel: () => ({ id: 1, close: () => {} }),
  };
  window.__TOLVANGER__ = bridge;
  return fake;
}

/** A promise with its resolve and reject at hand. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
