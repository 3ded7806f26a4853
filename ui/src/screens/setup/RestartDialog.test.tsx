import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../test/fakeBridge";
import { RestartDialog } from "./InstallationPage";

afterEach(() => {
  cleanup();
  delete window.__TOLVANGER__;
});

it("starts on I'll restart manually, which Escape stands for: no key restarts the computer by chance", () => {
  const fake = installFakeBridge({ restart_computer: () => null });
  const onDismiss = vi.fn();
  render(<RestartDialog onDismiss={onDismiss} />);
  const dialog = screen.getByRole("dialog", { name: "Restart Required" });
  expect(dialog.getAttribute("aria-modal")).toBe("true");
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "I'll restart manually" }));
  fireEvent.keyDown(document.activeElement!, { key: "Escape" });
  expect(onDismiss).toHaveBeenCalledTimes(1);
  expect(fake.names()).toEqual([]);
});
