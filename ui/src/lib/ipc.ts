// Typed access to the bridge that the native side injects into the page at
// document start. Every call to the backend and every event subscription goes
// through here, so screens never touch the global directly.
import type { EventName, EventPayloads } from "./events";

export type UnlistenFn = () => void;

/** A channel the backend streams messages into (the updater's progress). */
export interface BridgeChannel {
  /** Sent along as the argument that names the channel. */
  id: number;
  /** Stops delivering messages to the handler. */
  close(): void;
}

export interface TolvangerBridge {
  /** Runs a named command; rejects with the command's error text (a plain string). */
  invoke(cmd: string, args?: object): Promise<unknown>;
  /** Subscribes to a named event; the returned function drops the subscription. */
  listen(event: string, handler: (payload: unknown) => void): UnlistenFn;
  /** Opens a channel whose messages the handler receives until it is closed. */
  channel(onmessage: (message: unknown) => void): BridgeChannel;
}

declare global {
  interface Window {
    __TOLVANGER__?: TolvangerBridge;
  }
}

const MISSING_BRIDGE = "The Tolvanger bridge is not available in this page";

function bridge(): TolvangerBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__TOLVANGER__;
}

/** Turns whatever a rejection carries into the plain error text that screens show. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/**
 * Invokes a backend command. The promise resolves with the command's reply and
 * rejects with a string, also when the bridge is missing or throws.
 */
export async function invoke<T = unknown>(cmd: string, args?: object): Promise<T> {
  const b = bridge();
  if (!b) throw MISSING_BRIDGE;
  try {
    return (await (args === undefined ? b.invoke(cmd) : b.invoke(cmd, args))) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

/** The event object a handler receives; screens read its `payload`. */
export interface BackendEvent<T> {
  event: string;
  payload: T;
}

/**
 * Subscribes to a backend event from any source. The promise resolves with the
 * unsubscribe function, which stops the handler at once. Without a bridge
 * there are no events: the subscription does nothing and is safe to end.
 */
export function listen<E extends EventName>(
  event: E,
  handler: (event: BackendEvent<EventPayloads[E]>) => void,
): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) return Promise.resolve(() => {});
  let live = true;
  const drop = b.listen(event, (payload) => {
    if (live) handler({ event, payload: payload as EventPayloads[E] });
  });
  return Promise.resolve(() => {
    live = false;
    drop();
  });
}

/**
 * A subscription for a component's lifetime: subscribes at once and answers
 * the function that ends it. Ending it before the subscription has settled
 * still releases it once it does, so a quick unmount leaves nothing behind.
 */
export function subscribe<E extends EventName>(
  event: E,
  handler: (event: BackendEvent<EventPayloads[E]>) => void,
): UnlistenFn {
  let ended = false;
  let unlisten: UnlistenFn | undefined;
  void listen(event, (e) => {
    if (!ended) handler(e);
  }).then((fn) => {
    if (ended) fn();
    else unlisten = fn;
  });
  return () => {
    ended = true;
    unlisten?.();
    unlisten = undefined;
  };
}

/** Opens a bridge channel; without a bridge it never receives anything. */
export function channel<T = unknown>(onmessage: (message: T) => void): BridgeChannel {
  const b = bridge();
  if (!b) return { id: 0, close: () => {} };
  return b.channel((m) => onmessage(m as T));
}
