import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../test/fakeBridge";
import { usePressHold } from "./presses";

afterEach(cleanup);

/** Two buttons of one screen, each pressing `work` under its own key. */
function Buttons({ work }: { work: (key: string) => Promise<unknown> }) {
  const presses = usePressHold<string>();
  return (
    <>
      {["a", "b"].map((key) => (
        <button
          key={key}
          type="button"
          disabled={presses.held.has(key)}
          onClick={() => presses.press(key, () => work(key))}
        >
          {key}
        </button>
      ))}
    </>
  );
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("a press hold", () => {
  it.each([
    ["answers", (d: ReturnType<typeof deferred<unknown>>) => d.resolve(null)],
    ["fails", (d: ReturnType<typeof deferred<unknown>>) => d.reject("refused")],
  ])(
    "starts one work for presses that come before the button is drawn again, until the work %s",
    async (_name, end) => {
      const answer = deferred<unknown>();
      const work = vi.fn(() => answer.promise);
      render(<Buttons work={work} />);
      act(() => {
        button("a").click();
        button("a").click();
      });
      expect(work).toHaveBeenCalledTimes(1);
      expect(button("a").disabled).toBe(true);
      // Another button is held apart.
      expect(button("b").disabled).toBe(false);
      await act(async () => end(answer));
      expect(button("a").disabled).toBe(false);
      act(() => button("a").click());
      expect(work).toHaveBeenCalledTimes(2);
    },
  );

  it("lets go when the work throws before its first wait", async () => {
    const work = vi.fn((): Promise<unknown> => {
      throw new Error("no bridge");
    });
    render(<Buttons work={work} />);
    act(() => button("b").click());
    await act(async () => {});
    expect(button("b").disabled).toBe(false);
    expect(work).toHaveBeenCalledTimes(1);
  });
});
