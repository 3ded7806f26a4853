import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "./Dialog";

afterEach(cleanup);

// An opener, a field outside and, while open, a dialog of two buttons whose
// second one takes the focus.
function Harness({
  modal = false,
  withCancel = true,
  onCancel = () => {},
}: {
  modal?: boolean;
  withCancel?: boolean;
  onCancel?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const second = useRef<HTMLButtonElement>(null);
  const close = () => {
    onCancel();
    setOpen(false);
  };
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      <input aria-label="Elsewhere" />
      {open && (
        <Dialog modal={modal} labelledBy="t" onCancel={withCancel ? close : undefined} initialFocus={second}>
          <p id="t">Sure?</p>
          <button type="button">First</button>
          <button ref={second} type="button" onClick={() => setOpen(false)}>
            Second
          </button>
        </Dialog>
      )}
    </>
  );
}

// The dialog takes the opener's place, as a confirmation drawn in place
// does: the opener is a new button once the dialog goes.
function InPlace() {
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  return (
    <>
      <input aria-label="Elsewhere" />
      {open ? (
        <Dialog labelledBy="t" onCancel={() => setOpen(false)} returnFocus={opener}>
          <p id="t">Sure?</p>
          <button type="button">First</button>
        </Dialog>
      ) : (
        <button ref={opener} type="button" onClick={() => setOpen(true)}>
          Open
        </button>
      )}
    </>
  );
}

const button = (name: string) => screen.getByRole("button", { name });
function openFromButton() {
  button("Open").focus();
  fireEvent.click(button("Open"));
}

describe("a dialog", () => {
  it("is named by its text, takes the focus on the button given and gives it back when it closes", () => {
    render(<Harness />);
    openFromButton();
    expect(screen.getByRole("dialog", { name: "Sure?" })).toBeTruthy();
    expect(document.activeElement).toBe(button("Second"));
    fireEvent.click(button("Second"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button("Open"));
  });

  it("closes on Escape through its cancel, pressed anywhere inside it", () => {
    const onCancel = vi.fn();
    render(<Harness onCancel={onCancel} />);
    openFromButton();
    fireEvent.keyDown(button("First"), { key: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button("Open"));
  });

  it("without a cancel ignores Escape and lets it go on to the page", () => {
    const outer = vi.fn();
    render(
      <div onKeyDown={(e) => outer(e.key)}>
        <Harness withCancel={false} />
      </div>,
    );
    openFromButton();
    fireEvent.keyDown(button("Second"), { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(outer).toHaveBeenCalledWith("Escape");
  });

  it("leaves the focus where the user put it meanwhile", () => {
    render(<Harness />);
    openFromButton();
    const elsewhere = screen.getByRole("textbox", { name: "Elsewhere" });
    elsewhere.focus();
    fireEvent.click(button("Second"));
    expect(document.activeElement).toBe(elsewhere);
  });

  it.each([
    ["Tab on the last button", "Second", false, "First"],
    ["Shift+Tab on the first button", "First", true, "Second"],
  ])("modal: %s goes round inside it", (_name, from, shiftKey, to) => {
    render(<Harness modal />);
    openFromButton();
    expect(screen.getByRole("dialog").getAttribute("aria-modal")).toBe("true");
    button(from).focus();
    fireEvent.keyDown(button(from), { key: "Tab", shiftKey });
    expect(document.activeElement).toBe(button(to));
  });

  it("in place on a screen lets Tab leave it", () => {
    render(<Harness />);
    openFromButton();
    expect(screen.getByRole("dialog").hasAttribute("aria-modal")).toBe(false);
    const tab = fireEvent.keyDown(button("Second"), { key: "Tab" });
    // Not prevented: the browser moves the focus on as usual.
    expect(tab).toBe(true);
  });

  it("gives the focus to the opener drawn anew in its place when it closes", () => {
    render(<InPlace />);
    openFromButton();
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
    fireEvent.keyDown(button("First"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button("Open"));

    // A focus the user has put elsewhere meanwhile stays there.
    openFromButton();
    const elsewhere = screen.getByRole("textbox", { name: "Elsewhere" });
    elsewhere.focus();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(document.activeElement).toBe(elsewhere);
  });
});
