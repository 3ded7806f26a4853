// Typed access to the bridge that the native side injects into the page at
// document start. Every call to the backend and every event subscription goes
// through here, so screens never touch the global directly.

export type UnlistenFn = () => void;

export interface TolvangerBridge {
  /** Runs a named command; rejects with the command's error text (a plain string). */
  invoke(cmd: string, args?: object): Promise<unknown>;
  /** Subscribes to a named event; the returned function drops the subscription. */
  listen(event: string, handler: (payload: unknown) => void): UnlistenFn;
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
function errorText(reason: unknown): string {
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

/**
 * Subscribes to a backend event. Without a bridge there are no events, so the
 * subscription is a no-op whose unlisten function is safe to call.
 */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): UnlistenFn {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, (payload) => handler(payload as T));
}
