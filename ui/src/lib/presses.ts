// Action buttons act once per press: from a press until its work has
// answered, further presses of the same button start nothing, and the button
// is shown disabled. The hold is taken in the press itself, not at the next
// render, so two presses that come before the button is drawn anew (a quick
// double click on a busy page) still start one command.
import { useCallback, useRef, useState } from "react";

export interface PressHold<K> {
  /** The buttons, by key, that wait for their work. */
  held: ReadonlySet<K>;
  /** Runs `work` for the button named `key`, unless that button waits already. */
  press: (key: K, work: () => Promise<unknown>) => void;
}

/** Holds for the buttons of one screen, each named by a key (a model's id, say). */
export function usePressHold<K = string>(): PressHold<K> {
  const holding = useRef(new Set<K>());
  const [held, setHeld] = useState<ReadonlySet<K>>(() => new Set());

  const press = useCallback((key: K, work: () => Promise<unknown>) => {
    if (holding.current.has(key)) return;
    holding.current.add(key);
    setHeld(new Set(holding.current));
    const release = () => {
      holding.current.delete(key);
      setHeld(new Set(holding.current));
    };
    // The work reports its own failures; the hold ends with it either way,
    // also when it throws before its first wait.
    new Promise((resolve) => resolve(work())).then(release, release);
  }, []);

  return { held, press };
}
