import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge, type Handler } from "../../test/fakeBridge";
import { model, systemInfo } from "../../test/fixtures";
import { renderWithQueries } from "../../test/render";
import { ChatPage } from "./ChatPage";
import { useConversationStore } from "./conversationStore";
import { LLM_LOAD_LIMIT_MS } from "./useChatServer";

beforeEach(() => {
  vi.useFakeTimers();
  useConversationStore.setState({
    conversations: [],
    activeConversationId: null,
    isStreaming: false,
    streamingContent: "",
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__TOLVANGER__;
  window.localStorage.clear();
});

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const badge = () => screen.getByTestId("server-badge").textContent;

function mount(handlers: Record<string, Handler>) {
  const fake = installFakeBridge({
    check_llm_health: () => false,
    list_models: () => [model()],
    get_orchestrator_status: () => ({ healthy: true, backends: [] }),
    start_orchestrator: () => "Orchestrator started",
    get_model_wsl_path: () => "/mnt/c/models/llm/q.gguf",
    start_llm_server: () => "started",
    detect_hardware: () => systemInfo(),
    send_chat_message: () => null,
    ...handlers,
  });
  renderWithQueries(
    <MemoryRouter>
      <ChatPage />
    </MemoryRouter>,
  );
  return fake;
}

describe("the chat server", () => {
  it("answering: connected, nothing started", async () => {
    const fake = mount({ check_llm_health: () => true });
    await advance(10);
    expect(badge()).toBe("LLM connected");
    expect(screen.getByText("Start a conversation")).toBeTruthy();
    expect(fake.names()).not.toContain("start_llm_server");
  });

  it("down: the orchestrator is asked first, then the chat server starts with the first chat model", async () => {
    let up = false;
    const fake = mount({
      check_llm_health: () => up,
      get_orchestrator_status: () => Promise.reject("Failed to reach orchestrator"),
      list_models: () => [model({ id: "no-file", local_path: null }), model()],
      start_llm_server: () => {
        up = true;
        return "started";
      },
    });
    await advance(10);
    expect(badge()).toBe("Loading model...");
    expect(fake.calls.filter((c) => c.cmd !== "check_llm_health" && c.cmd !== "list_models")).toEqual([
      { cmd: "get_orchestrator_status", args: {} },
      { cmd: "start_orchestrator", args: {} },
      { cmd: "get_model_wsl_path", args: { modelId: model().id } },
      { cmd: "start_llm_server", args: { modelPath: "/mnt/c/models/llm/q.gguf", contextSize: 4096 } },
    ]);
    await advance(3000);
    expect(badge()).toBe("LLM connected");
  });

  it("a failed orchestrator start shows the error with Retry, which tries again", async () => {
    let fail = true;
    const fake = mount({
      get_orchestrator_status: () => ({ healthy: false, backends: [] }),
      start_orchestrator: () =>
        fail ? Promise.reject("Orchestrator failed to start within 30s") : "Orchestrator started",
    });
    await advance(10);
    expect(badge()).toBe("Connection error");
    expect(screen.getByRole("alert").textContent).toBe(
      "Could not start orchestrator: Orchestrator failed to start within 30s",
    );
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await advance(10);
    expect(badge()).toBe("Loading model...");
    expect(fake.names().filter((n) => n === "start_orchestrator")).toHaveLength(2);
  });

  it("a model that never answers ends in the error panel, not an endless Loading model...", async () => {
    mount({});
    await advance(10);
    await advance(3000 + 5000);
    expect(badge()).toBe("Loading model...");
    await advance(LLM_LOAD_LIMIT_MS);
    expect(badge()).toBe("Connection error");
    expect(screen.getByRole("alert").textContent).toMatch(/did not answer within 5 minutes/);
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });

  it("without a chat model says so and starts nothing", async () => {
    const fake = mount({ list_models: () => [model({ model_type: "image_gen" })] });
    await advance(10);
    expect(badge()).toBe("No models installed");
    expect(screen.getByText("Go to the Models page to download a chat model")).toBeTruthy();
    expect(fake.names()).not.toContain("start_orchestrator");
  });
});

describe("the conversation on screen", () => {
  it("Enter sends, Shift+Enter does not, and a reply's markup stays text", async () => {
    const fake = mount({ check_llm_health: () => true });
    await advance(10);
    const box = screen.getByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "hello" } });
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    expect(fake.names()).not.toContain("send_chat_message");
    fake.handlers.send_chat_message = () => {
      fake.emit("chat-stream", { delta: "<img src=x onerror=alert(1)>", done: false });
      fake.emit("chat-stream", { delta: "", done: true });
      return null;
    };
    fireEvent.keyDown(box, { key: "Enter" });
    await advance(10);
    expect((box as HTMLTextAreaElement).value).toBe("");
    expect(screen.getByRole("heading").textContent).toBe("hello");
    const reply = screen.getByTestId("assistant-message");
    expect(reply.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(reply.querySelector("img")).toBeNull();
  });

  it("a reply in flight when the screen is left still ends in its conversation", async () => {
    const reply = deferred<null>();
    const fake = mount({ check_llm_health: () => true, send_chat_message: () => reply.promise });
    await advance(10);
    fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "hi" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await advance(10);
    expect(screen.getByText("Thinking...")).toBeTruthy();
    cleanup();
    fake.emit("chat-stream", { delta: "Hel", done: false });
    fake.emit("chat-stream", { delta: "lo", done: false });
    fake.emit("chat-stream", { delta: "", done: true });
    reply.resolve(null);
    await advance(10);
    const s = useConversationStore.getState();
    expect(s.isStreaming).toBe(false);
    expect(s.conversations[0].messages.map((m) => m.content)).toEqual(["hi", "Hello"]);
  });

  it("renames with Enter, keeps the title on blanks or Escape, and deleting the last one shows Chat", async () => {
    mount({ check_llm_health: () => true });
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "New Chat" }));
    const entry = () => screen.getByRole("list", { name: "Conversations" }).querySelector("li")!;
    const rename = (text: string, key: string) => {
      fireEvent.doubleClick(entry());
      const box = screen.getByRole("textbox", { name: "Conversation title" });
      fireEvent.change(box, { target: { value: text } });
      fireEvent.keyDown(box, { key });
    };
    rename("  Plans  ", "Enter");
    expect(entry().textContent).toBe("Plans");
    rename("   ", "Enter");
    expect(entry().textContent).toBe("Plans");
    rename("Other", "Escape");
    expect(entry().textContent).toBe("Plans");
    expect(screen.getByRole("heading").textContent).toBe("Plans");
    fireEvent.click(screen.getByRole("button", { name: "Delete conversation" }));
    expect(screen.getByRole("heading").textContent).toBe("Chat");
    expect(screen.getByText("No conversations yet")).toBeTruthy();
  });

  it("keeps the keyboard's place: a closed rename box and a deleted entry hand the focus on", async () => {
    mount({ check_llm_health: () => true });
    await advance(10);
    // A conversation's row is named by its title, which may also read "New Chat".
    const newChat = () => screen.getAllByRole("button", { name: "New Chat" })[0];
    const list = () => within(screen.getByRole("list", { name: "Conversations" }));
    const rows = () =>
      list()
        .getAllByRole("button")
        .filter((b) => b.hasAttribute("data-conversation"));
    fireEvent.click(newChat());
    fireEvent.click(newChat());
    expect(rows()[0].getAttribute("aria-current")).toBe("true");

    for (const key of ["Escape", "Enter"]) {
      fireEvent.click(list().getAllByRole("button", { name: "Rename conversation" })[0]);
      const box = screen.getByRole("textbox", { name: "Conversation title" });
      expect(document.activeElement).toBe(box);
      fireEvent.change(box, { target: { value: "Plans" } });
      fireEvent.keyDown(box, { key });
      expect(document.activeElement).toBe(rows()[0]);
    }
    expect(rows()[0].textContent).toBe("Plans");

    const second = rows()[1];
    fireEvent.click(list().getAllByRole("button", { name: "Delete conversation" })[0]);
    expect(document.activeElement).toBe(second);
    fireEvent.click(list().getByRole("button", { name: "Delete conversation" }));
    expect(document.activeElement).toBe(newChat());
  });

  it("lists every available chat model in the settings, and Default sends the model as empty text", async () => {
    const fake = mount({
      check_llm_health: () => true,
      list_models: () => [model(), model({ id: "m2", name: "No file", local_path: null })],
    });
    await advance(10);
    fireEvent.click(screen.getByRole("button", { name: "New Chat" }));
    fireEvent.click(screen.getByRole("button", { name: "Conversation settings" }));
    const select = screen.getByRole("combobox");
    expect([...select.querySelectorAll("option")].map((o) => o.textContent)).toEqual([
      "Default",
      "Qwen3 8B",
      "No file",
    ]);
    fireEvent.change(select, { target: { value: "m2" } });
    fireEvent.change(select, { target: { value: "" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "hi" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await advance(10);
    const params = fake.calls.find((c) => c.cmd === "send_chat_message")!.args.params as Record<string, unknown>;
    expect(params.model).toBe("");
  });
});
