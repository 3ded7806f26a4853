// A dialog as the keyboard expects it: the focus moves into it when it
// opens and back to where it was when it closes, Escape is its way out, and a
// modal one keeps Tab inside itself. Confirmations drawn in place on a screen
// and the window-covering dialogs share it.
import { useEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from "react";

const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]";

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !el.hasAttribute("disabled"),
  );
}

export interface DialogProps {
  /** The id of the element whose text names the dialog. */
  labelledBy: string;
  describedBy?: string;
  /** What Escape does: the dialog's own cancel. A dialog that offers none ignores Escape. */
  onCancel?: () => void;
  /** The dialog covers the window: Tab and Shift+Tab go round inside it. */
  modal?: boolean;
  /** Takes the focus when the dialog opens; without it the dialog itself does. */
  initialFocus?: RefObject<HTMLElement | null>;
  /**
   * Takes the focus back when the dialog closes, in place of what had it at
   * the opening: for an opener that the dialog replaced on the screen, which
   * is drawn anew once the dialog goes.
   */
  returnFocus?: RefObject<HTMLElement | null>;
  className?: string;
  children: ReactNode;
}

export function Dialog({
  labelledBy,
  describedBy,
  onCancel,
  modal = false,
  initialFocus,
  returnFocus,
  className,
  children,
}: DialogProps) {
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const container = box.current;
    const before = document.activeElement;
    (initialFocus?.current ?? container)?.focus();
    return () => {
      // Only a focus that went with the dialog is given back; one the user
      // has put elsewhere since stays there.
      const now = document.activeElement;
      const lost = now === null || now === document.body || (container?.contains(now) ?? false);
      // Read at the close on purpose: the opener has been drawn anew since the opening.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      const back = returnFocus ? returnFocus.current : before;
      if (lost && back instanceof HTMLElement && back !== document.body && back.isConnected) back.focus();
    };
    // A ref made with useRef stays the same object: the focus moves once, when the dialog opens.
  }, [initialFocus, returnFocus]);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      if (!onCancel) return;
      e.preventDefault();
      e.stopPropagation();
      onCancel();
      return;
    }
    if (e.key !== "Tab" || !modal || !box.current) return;
    const inside = focusables(box.current);
    if (inside.length === 0) {
      e.preventDefault();
      return;
    }
    const first = inside[0];
    const last = inside[inside.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === box.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && at === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      ref={box}
      role="dialog"
      aria-modal={modal ? true : undefined}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      // Focusable itself, so that a click on its text keeps the keyboard in it.
      tabIndex={-1}
      onKeyDown={onKeyDown}
      className={`outline-none ${className ?? ""}`}
    >
      {children}
    </div>
  );
}
