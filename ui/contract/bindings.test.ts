// The bindings against the dispatcher's own table: every wrapper's command
// name and argument keys must be what the backend registers, so a renamed
// command or key fails here and not in front of a user.
import { execFileSync } from "node:child_process";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { api } from "../src/lib/api";
import { EVENT_NAMES } from "../src/lib/events";
import type { TolvangerBridge } from "../src/lib/ipc";
import { STEP_IDS } from "../src/lib/types";
import { STEP_LABELS } from "../src/screens/setup/setupStore";

// Commands whose backend is not in the dispatcher yet. This list only
// shrinks: a command that gets registered must leave it.
const NOT_YET_REGISTERED = new Set<string>([]);

const invokeTool = process.env.TV_INVOKE;

function runTool(flag: string): unknown {
  if (!invokeTool) throw new Error("TV_INVOKE must name the tolvanger-invoke executable");
  return JSON.parse(execFileSync(invokeTool, [flag], { encoding: "utf8" }));
}

function camel(command: string): string {
  return command.replace(/_([a-z])/g, (_m, c: string) => c.toUpperCase());
}

interface Sent {
  cmd: string;
  keys: string[];
}

/** Calls every wrapper with a value for each parameter and records what it sends. */
function wrapperCalls(): Map<string, Sent> {
  const out = new Map<string, Sent>();
  let last: Sent | undefined;
  const bridge: TolvangerBridge = {
    invoke: async (cmd, args) => {
      last = { cmd, keys: Object.keys(args ?? {}) };
      return null;
    },
    listen: () => () => {},
    channel: () => ({ id: 1, close: () => {} }),
  };
  window.__TOLVANGER__ = bridge;
  for (const [name, fn] of Object.entries(api)) {
    last = undefined;
    const args = Array.from({ length: fn.length }, () => "value");
    void (fn as (...a: unknown[]) => Promise<unknown>)(...args);
    if (!last) throw new Error(`${name} sent nothing`);
    out.set(name, last);
  }
  return out;
}

let registered: Record<string, string[]>;

beforeAll(() => {
  registered = runTool("--list-commands") as Record<string, string[]>;
});

afterEach(() => {
  delete window.__TOLVANGER__;
});

describe("the command bindings", () => {
  it("name each command in camelCase and send exactly the keys the dispatcher reads", () => {
    const mismatches: string[] = [];
    for (const [wrapper, sent] of wrapperCalls()) {
      if (camel(sent.cmd) !== wrapper) mismatches.push(`${wrapper} calls ${sent.cmd}`);
      const keys = registered[sent.cmd];
      if (!keys) {
        if (!NOT_YET_REGISTERED.has(sent.cmd)) mismatches.push(`${sent.cmd} is not registered`);
        continue;
      }
      if (NOT_YET_REGISTERED.has(sent.cmd)) mismatches.push(`${sent.cmd} is registered now: take it off the list`);
      if ([...sent.keys].sort().join() !== [...keys].sort().join())
        mismatches.push(`${sent.cmd} sends [${sent.keys}] but reads [${keys}]`);
    }
    expect(mismatches).toEqual([]);
  });

  it("cover every registered command", () => {
    const bound = new Set([...wrapperCalls().values()].map((s) => s.cmd));
    expect(Object.keys(registered).filter((c) => !bound.has(c))).toEqual([]);
  });

  it("leave an optional argument out as an absent key", async () => {
    const seen: object[] = [];
    window.__TOLVANGER__ = {
      invoke: async (_cmd, args) => void seen.push(args ?? {}),
      listen: () => () => {},
      channel: () => ({ id: 1, close: () => {} }),
    };
    await api.startLlmServer("/models/a.gguf");
    await api.searchHfModels("llama");
    await api.listHfModelFiles("org/repo");
    await api.startLlmServer("/models/a.gguf", 8192);
    expect(seen).toEqual([
      { modelPath: "/models/a.gguf" },
      { query: "llama" },
      { modelId: "org/repo" },
      { modelPath: "/models/a.gguf", contextSize: 8192 },
    ]);
  });
});

describe("the event names", () => {
  it("are the backend's, in the same order", () => {
    expect([...EVENT_NAMES]).toEqual(runTool("--list-events"));
  });
});

describe("the setup steps", () => {
  // The descriptions are the page's own texts; the ids, their order and the
  // names are the backend's.
  it("are the backend's ids in step order, each with the backend's name", () => {
    const backend = runTool("--list-steps") as { id: string; name: string }[];
    expect(STEP_IDS.map((id) => ({ id, name: STEP_LABELS[id].name }))).toEqual(backend);
  });
});
