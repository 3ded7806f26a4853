import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge } from "../../test/fakeBridge";
import { systemInfo } from "../../test/fixtures";
import { createConversationStore, titleFrom, type ConversationMessage } from "./conversationStore";
import { MessageContent, tokenize } from "./MessageContent";
import { buildSystemPrompt, ramStep } from "./systemPrompt";

afterEach(() => {
  cleanup();
  delete window.__TOLVANGER__;
});

describe("the message renderer", () => {
  it.each([
    [
      "a fenced block with a language",
      "```ts\nlet a = 1;\n```",
      [{ kind: "fence", label: "ts", code: "let a = 1;\n" }],
    ],
    ["a fence that begins with a line break", "```\nx\n```", [{ kind: "fence", label: "", code: "\nx\n" }]],
    ["a fence on one line", "```a b```", [{ kind: "fence", label: "", code: "a b" }]],
    [
      "inline code between text",
      "run `ls -l` now",
      [
        { kind: "text", text: "run " },
        { kind: "code", text: "ls -l" },
        { kind: "text", text: " now" },
      ],
    ],
    ["a fence wins where both could begin", "```js\n`x`\n```", [{ kind: "fence", label: "js", code: "`x`\n" }]],
    ["an unclosed fence is not code", "``` no end", [{ kind: "text", text: "``` no end" }]],
    ["an empty pair of backticks is text", "a `` b", [{ kind: "text", text: "a `` b" }]],
  ])("cuts %s", (_name, content, pieces) => {
    expect(tokenize(content)).toEqual(pieces);
  });

  it("shows the label in upper case above the code, the code as typed", () => {
    const { container } = render(<MessageContent content={"```python\nprint(1)\n```"} />);
    expect(container.querySelector("pre")!.textContent).toBe("print(1)\n");
    expect(container.textContent).toBe("PYTHONprint(1)\n");
  });

  it.each([
    ["**b** and *x*", ["b"], "b and *x*"],
    ["**a** **b**", ["a", "b"], "a b"],
    ["** **", [" "], " "],
    ["****", [], "****"],
  ])("bolds only double-asterisk runs in %j", (content, bold, text) => {
    const { container } = render(<MessageContent content={content} />);
    expect([...container.querySelectorAll("strong")].map((e) => e.textContent)).toEqual(bold);
    expect(container.textContent).toBe(text);
  });

  it("keeps markup, headings, lists and links as typed text", () => {
    const content = "<img src=x onerror=alert(1)><script>alert(2)</script>\n# h\n- [l](http://x)";
    const { container } = render(<MessageContent content={content} />);
    expect(container.querySelector("img, script, h1, ul, a")).toBeNull();
    expect(container.textContent).toBe(content.replace(/\n/g, ""));
    expect(container.querySelectorAll("br")).toHaveLength(2);
  });
});

describe("the default system prompt", () => {
  it.each([
    [15.9, 16],
    [16, 16],
    [16384 / 1024, 16],
    [16385 / 1024, 32],
    [24, 32],
    [100, 128],
    [512, 512],
    [600.2, 601],
    [1024, 1024],
    [2, 8],
  ])("rounds %f GiB of RAM to the step %i", (gib, step) => {
    expect(ramStep(gib)).toBe(step);
  });

  it("names the first GPU and the machine, and leaves both out without hardware data", () => {
    const info = { ...systemInfo(), total_ram_mb: 16385 };
    info.gpus[0].vram_total_mb = 12 * 1024 + 512; // a half rounds up
    expect(buildSystemPrompt(info)).toBe(
      "You are Tolvanger, a local AI assistant running entirely on the user's machine. " +
        "All processing happens locally — no data leaves this computer. " +
        "You are running on an NVIDIA GeForce RTX 4090 with 13 GB VRAM (CUDA 8.9). " +
        "The system has AMD Ryzen 9 7950X (16 cores) with 32 GB RAM. " +
        "You are powered by llama.cpp for inference. Be helpful, concise, and accurate.",
    );
    expect(buildSystemPrompt({ ...info, gpus: [] })).not.toContain("You are running on");
    expect(buildSystemPrompt(null)).toBe(
      "You are Tolvanger, a local AI assistant running entirely on the user's machine. " +
        "All processing happens locally — no data leaves this computer. " +
        "You are powered by llama.cpp for inference. Be helpful, concise, and accurate.",
    );
  });
});

describe("titles", () => {
  const forty = "a".repeat(40);
  it.each([
    ["40 characters", forty, forty],
    ["41 characters", `${forty}b`, `${forty}...`],
    ["an emoji at the cut", `${"a".repeat(39)}😀😀`, `${"a".repeat(39)}😀...`],
    ["40 emoji", "😀".repeat(40), "😀".repeat(40)],
  ])("of %s", (_name, content, title) => {
    expect(titleFrom(content)).toBe(title);
  });
});

/** A storage of our own, so each store starts from what the test wrote. */
function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

const message = (role: "user" | "assistant", content: string, id = `msg-${content}`): ConversationMessage => ({
  id,
  role,
  content,
  timestamp: 1,
});

function store(initial?: Record<string, string>, prompt: Promise<string> = new Promise(() => {})) {
  const storage = memoryStorage(initial);
  return { storage, s: createConversationStore({ storage, systemPrompt: () => prompt }) };
}

describe("the conversation store", () => {
  it("creates conversations newest first with one id counter, and titles from the first user message", () => {
    const { s } = store();
    vi.spyOn(Date, "now").mockReturnValue(1700000000000);
    const a = s.getState().createConversation();
    const b = s.getState().createConversation();
    vi.restoreAllMocks();
    expect([a, b]).toEqual(["conv-1700000000000-1", "conv-1700000000000-2"]);
    expect(s.getState().conversations.map((c) => c.id)).toEqual([b, a]);
    expect(s.getState().activeConversationId).toBe(b);

    s.getState().addMessage(b, message("assistant", "hello there"));
    expect(s.getState().conversations[0].title).toBe("New Chat");
    s.getState().addMessage(a, message("user", "first"));
    s.getState().addMessage(a, message("user", "second"));
    expect(s.getState().conversations[1].title).toBe("first");
  });

  it.each([
    ["blanks keep the title", "   ", "New Chat", "hi", "hi"],
    ["renamed to New Chat, the first message retitles it", "New Chat", "New Chat", "hi", "hi"],
    ["a real name stays", "Plans", "Plans", "hi", "Plans"],
  ])("renaming: %s", (_name, typed, afterRename, first, afterMessage) => {
    const { s } = store();
    const id = s.getState().createConversation();
    // The screen trims and drops a blank name before it renames.
    if (typed.trim()) s.getState().renameConversation(id, typed.trim());
    expect(s.getState().conversations[0].title).toBe(afterRename);
    s.getState().addMessage(id, message("user", first));
    expect(s.getState().conversations[0].title).toBe(afterMessage);
  });

  it.each([
    ["the active one activates the first remaining", 1, 0],
    ["another keeps the active one", 0, 1],
  ])("deleting %s", (_name, del, activeAfter) => {
    const { s } = store();
    const ids = [
      s.getState().createConversation(),
      s.getState().createConversation(),
      s.getState().createConversation(),
    ];
    s.getState().setActiveConversation(ids[1]);
    s.getState().deleteConversation(ids[del]);
    const left = ids.filter((_, i) => i !== del).reverse();
    expect(s.getState().activeConversationId).toBe(left[activeAfter]);
  });

  it("deleting the last conversation leaves none active; an unknown id changes nothing", () => {
    const { s } = store();
    const id = s.getState().createConversation();
    s.getState().deleteConversation("conv-nope");
    s.getState().renameConversation("conv-nope", "x");
    expect(s.getState().conversations).toHaveLength(1);
    s.getState().deleteConversation(id);
    expect(s.getState()).toMatchObject({ conversations: [], activeConversationId: null });
  });

  it("a reply with no text adds no message; one to a deleted conversation is dropped; both end streaming", () => {
    const { s } = store();
    const id = s.getState().createConversation();
    s.setState({ isStreaming: true });
    s.getState().finalizeStream(id);
    expect(s.getState().conversations[0].messages).toEqual([]);
    expect(s.getState().isStreaming).toBe(false);

    s.setState({ isStreaming: true });
    s.getState().appendStreamContent("late");
    s.getState().finalizeStream("conv-gone");
    expect(s.getState()).toMatchObject({ isStreaming: false, streamingContent: "" });
    expect(s.getState().conversations[0].messages).toEqual([]);
  });

  it("saves conversations and the active id under version 0, never the streaming state", () => {
    const { s, storage } = store();
    const id = s.getState().createConversation();
    s.getState().setStreaming(true);
    s.getState().appendStreamContent("partial");
    const doc = JSON.parse(storage.data.get("tolvanger-chats")!);
    expect(doc.version).toBe(0);
    expect(Object.keys(doc.state).sort()).toEqual(["activeConversationId", "conversations"]);
    expect(doc.state.activeConversationId).toBe(id);

    const again = createConversationStore({ storage, systemPrompt: () => new Promise(() => {}) });
    expect(again.getState()).toMatchObject({ activeConversationId: id, isStreaming: false, streamingContent: "" });
    expect(again.getState().conversations[0].id).toBe(id);
  });

  const saved = (version: unknown) =>
    JSON.stringify({
      state: {
        conversations: [{ id: "conv-1-1", title: "Kept", messages: [], model: null, systemPrompt: "", createdAt: 1 }],
        activeConversationId: "conv-1-1",
      },
      version,
    });
  it.each([
    ["version 0 is read", saved(0), 1],
    ["version 1 is ignored", saved(1), 0],
    ["text that is not JSON is ignored", "{not json", 0],
    ["a document without a list is ignored", JSON.stringify({ state: { conversations: 5 }, version: 0 }), 0],
  ])("a stored document: %s", (_name, text, count) => {
    const { s, storage } = store({ "tolvanger-chats": text });
    expect(s.getState().conversations).toHaveLength(count);
    // Left as it was until the next change.
    expect(storage.data.get("tolvanger-chats")).toBe(text);
    s.getState().createConversation();
    expect(JSON.parse(storage.data.get("tolvanger-chats")!).version).toBe(0);
  });

  it("fills in the default prompt once it is built, unless one was typed meanwhile", async () => {
    const prompt = deferred<string>();
    const { s } = store(undefined, prompt.promise);
    const typed = s.getState().createConversation();
    const untouched = s.getState().createConversation();
    s.getState().setSystemPrompt(typed, "Be brief.");
    prompt.resolve("Default prompt");
    await prompt.promise;
    await Promise.resolve();
    const byId = Object.fromEntries(s.getState().conversations.map((c) => [c.id, c.systemPrompt]));
    expect(byId).toEqual({ [typed]: "Be brief.", [untouched]: "Default prompt" });
  });
});

describe("sending", () => {
  it("sends the history without the system prompt before it is ready, and collects the streamed reply", async () => {
    const reply = deferred<null>();
    const fake = installFakeBridge({ send_chat_message: () => reply.promise });
    const { s } = store();
    const sent = s.getState().sendMessage("  Hi there  ");
    expect(s.getState().conversations[0]).toMatchObject({
      title: "Hi there",
      messages: [{ role: "user", content: "Hi there" }],
    });
    expect(fake.calls.at(-1)).toEqual({
      cmd: "send_chat_message",
      args: { params: { messages: [{ role: "user", content: "Hi there" }], temperature: 0.7, max_tokens: 2048 } },
    });
    expect(s.getState().isStreaming).toBe(true);
    fake.emit("chat-stream", { delta: "Hel", done: false });
    fake.emit("chat-stream", { delta: "lo", done: false });
    expect(s.getState().streamingContent).toBe("Hello");
    fake.emit("chat-stream", { delta: "", done: true });
    reply.resolve(null);
    await sent;
    const msgs = s.getState().conversations[0].messages;
    expect(msgs.map((m) => [m.role, m.content])).toEqual([
      ["user", "Hi there"],
      ["assistant", "Hello"],
    ]);
    expect(msgs[1].id).toMatch(/^msg-\d+-2$/);
    expect(s.getState().isStreaming).toBe(false);
    expect(fake.listenerCount("chat-stream")).toBe(0);
  });

  it("keeps a failure as an error reply that later requests leave out; a chosen model and prompt go along", async () => {
    const fake = installFakeBridge({
      send_chat_message: () => Promise.reject("Failed to send streaming chat request"),
    });
    const { s } = store();
    const id = s.getState().createConversation();
    await s.getState().sendMessage("one");
    const err = s.getState().conversations[0].messages[1];
    expect(err).toMatchObject({ role: "assistant", content: "Error: Failed to send streaming chat request" });
    expect(err.id).toMatch(/^msg-\d+-err$/);
    expect(s.getState()).toMatchObject({ isStreaming: false, streamingContent: "" });

    s.getState().setModel(id, "");
    s.getState().setSystemPrompt(id, "Be brief.");
    fake.handlers.send_chat_message = () => null;
    await s.getState().sendMessage("two");
    expect(fake.calls.at(-1)!.args).toEqual({
      params: {
        messages: [
          { role: "user", content: "one" },
          { role: "user", content: "two" },
        ],
        model: "",
        system_prompt: "Be brief.",
        temperature: 0.7,
        max_tokens: 2048,
      },
    });
  });

  it("sends nothing for blank text or while a reply is in flight, and drops text streamed before a failure", async () => {
    const reply = deferred<null>();
    const fake = installFakeBridge({ send_chat_message: () => reply.promise });
    const { s } = store();
    await s.getState().sendMessage("   ");
    expect(fake.calls).toEqual([]);
    const first = s.getState().sendMessage("a");
    await s.getState().sendMessage("b");
    expect(fake.names()).toEqual(["send_chat_message"]);
    fake.emit("chat-stream", { delta: "part", done: false });
    reply.reject("The chat server sent nothing for 300s");
    await first;
    expect(s.getState().conversations[0].messages.map((m) => m.content)).toEqual([
      "a",
      "Error: The chat server sent nothing for 300s",
    ]);
  });

  it("ends the reply at its own answer, not at an end event that may be another request's", async () => {
    const reply = deferred<null>();
    const fake = installFakeBridge({ send_chat_message: () => reply.promise });
    const { s } = store();
    const sent = s.getState().sendMessage("hi");
    fake.emit("chat-stream", { delta: "A", done: false });
    fake.emit("chat-stream", { delta: "", done: true });
    expect(s.getState()).toMatchObject({ isStreaming: true, streamingContent: "A" });
    expect(s.getState().conversations[0].messages).toHaveLength(1);
    fake.emit("chat-stream", { delta: "B", done: false });
    fake.emit("chat-stream", { delta: "", done: true });
    reply.resolve(null);
    await sent;
    expect(s.getState().isStreaming).toBe(false);
    expect(s.getState().conversations[0].messages.map((m) => m.content)).toEqual(["hi", "AB"]);
  });

  it("ends the reply at the command's answer when no end event came", async () => {
    installFakeBridge({ send_chat_message: () => null });
    const { s } = store();
    await s.getState().sendMessage("hi");
    expect(s.getState().isStreaming).toBe(false);
    expect(s.getState().conversations[0].messages).toHaveLength(1);
  });
});
