import { Bot, Check, LoaderCircle, MessageSquare, Pencil, Plus, Send, Settings2, Trash2, User, X } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import type { ModelRecord } from "../../lib/types";
import { useConversationStore, type Conversation } from "./conversationStore";
import { MessageContent } from "./MessageContent";
import { useChatServer, type ChatServerState } from "./useChatServer";

const BADGES: Record<ChatServerState, { text: string; dot: string }> = {
  checking: { text: "Checking...", dot: "bg-yellow-500" },
  starting_orchestrator: { text: "Starting orchestrator...", dot: "bg-yellow-500 animate-pulse" },
  starting_llm: { text: "Loading model...", dot: "bg-yellow-500 animate-pulse" },
  running: { text: "LLM connected", dot: "bg-green-500" },
  no_models: { text: "No models installed", dot: "bg-red-500" },
  error: { text: "Connection error", dot: "bg-red-500" },
};

const LOADING_PANELS: Partial<Record<ChatServerState, string>> = {
  checking: "Checking server status...",
  starting_orchestrator: "Starting backend services...",
  starting_llm: "Loading AI model...",
};

export function ChatPage() {
  const conversations = useConversationStore((s) => s.conversations);
  const activeId = useConversationStore((s) => s.activeConversationId);
  const isStreaming = useConversationStore((s) => s.isStreaming);
  const streamingContent = useConversationStore((s) => s.streamingContent);
  const { state, error, retry, models } = useChatServer();
  const [showSettings, setShowSettings] = useState(false);
  const [input, setInput] = useState("");
  const end = useRef<HTMLDivElement>(null);

  const active = conversations.find((c) => c.id === activeId);
  const messages = active?.messages;

  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth" });
  }, [messages, streamingContent]);

  const send = () => {
    if (!input.trim() || useConversationStore.getState().isStreaming) return;
    void useConversationStore.getState().sendMessage(input);
    setInput("");
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  };

  return (
    <div className="flex h-full">
      <ConversationList conversations={conversations} activeId={activeId} />
      <div className="flex min-w-0 flex-1 flex-col">
        <header className="flex items-center justify-between border-b border-border px-6 py-3">
          <div className="min-w-0">
            <h1 className="truncate text-lg font-semibold text-white">{active ? active.title : "Chat"}</h1>
            <p className="flex items-center gap-1.5 text-xs text-zinc-400" data-testid="server-badge">
              <span className={`h-2 w-2 rounded-full ${BADGES[state].dot}`} aria-hidden="true" />
              {BADGES[state].text}
            </p>
          </div>
          {active && (
            <button
              type="button"
              aria-label="Conversation settings"
              aria-pressed={showSettings}
              onClick={() => setShowSettings((v) => !v)}
              className={`rounded-md p-2 text-zinc-400 hover:bg-surface-hover ${showSettings ? "bg-surface-active" : ""}`}
            >
              <Settings2 size={18} aria-hidden="true" />
            </button>
          )}
        </header>
        {active && showSettings && <SettingsPanel conversation={active} models={models} />}

        <div className="flex-1 overflow-y-auto px-6 py-4" data-testid="messages">
          {!messages?.length && !isStreaming ? (
            <EmptyPanel state={state} error={error} onRetry={retry} />
          ) : (
            <div className="space-y-4">
              {messages?.map((m) => (
                <Bubble key={m.id} role={m.role} testId={m.role === "assistant" ? "assistant-message" : "user-message"}>
                  <MessageContent content={m.content} />
                </Bubble>
              ))}
              {isStreaming && (
                <Bubble role="assistant" testId="streaming-message">
                  {streamingContent ? (
                    <MessageContent content={streamingContent} />
                  ) : (
                    <span className="flex items-center gap-2 text-sm text-zinc-400">
                      <LoaderCircle size={14} className="animate-spin" aria-hidden="true" />
                      Thinking...
                    </span>
                  )}
                </Bubble>
              )}
              <div ref={end} />
            </div>
          )}
        </div>

        <div className="flex items-end gap-2 border-t border-border p-4">
          <textarea
            rows={1}
            aria-label="Message"
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
            disabled={isStreaming}
            placeholder={isStreaming ? "Waiting for response..." : "Type a message..."}
            className="max-h-40 flex-1 resize-none rounded-lg border border-border bg-surface px-3 py-2 text-sm text-white placeholder:text-zinc-500 focus:border-brand focus:outline-none disabled:opacity-60"
          />
          <button
            type="button"
            aria-label="Send"
            onClick={send}
            disabled={!input.trim() || isStreaming || state !== "running"}
            className="rounded-lg bg-brand p-2.5 text-white hover:bg-brand-dark disabled:cursor-not-allowed disabled:opacity-50"
          >
            {isStreaming ? (
              <LoaderCircle size={18} className="animate-spin" aria-hidden="true" />
            ) : (
              <Send size={18} aria-hidden="true" />
            )}
          </button>
        </div>
      </div>
    </div>
  );
}

function Bubble({ role, testId, children }: { role: "user" | "assistant"; testId: string; children: ReactNode }) {
  const user = role === "user";
  return (
    <div className={`flex items-start gap-2 ${user ? "flex-row-reverse" : ""}`} data-testid={testId}>
      <span
        className={`flex h-7 w-7 shrink-0 items-center justify-center rounded-full ${user ? "bg-brand" : "bg-zinc-700"}`}
        aria-hidden="true"
      >
        {user ? <User size={14} /> : <Bot size={14} />}
      </span>
      <div className={`max-w-[70%] rounded-lg px-3 py-2 text-white ${user ? "bg-brand" : "bg-zinc-800"}`}>
        {children}
      </div>
    </div>
  );
}

function EmptyPanel({ state, error, onRetry }: { state: ChatServerState; error: string | null; onRetry: () => void }) {
  const loading = LOADING_PANELS[state];
  if (loading) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-zinc-400">
        <LoaderCircle size={40} className="animate-spin text-brand" aria-hidden="true" />
        <p className="text-sm text-zinc-300">{loading}</p>
        <p className="text-xs text-zinc-500">This may take a moment on first launch</p>
      </div>
    );
  }
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 text-center text-zinc-400">
      <Bot size={40} className={state === "error" ? "text-red-500" : "text-zinc-500"} aria-hidden="true" />
      {state === "running" && <p className="text-sm text-zinc-300">Start a conversation</p>}
      {state === "no_models" && (
        <>
          <p className="text-sm text-zinc-300">No AI models installed</p>
          <p className="text-xs text-zinc-500">Go to the Models page to download a chat model</p>
        </>
      )}
      {state === "error" && (
        <>
          <p className="text-sm text-zinc-300">Could not start LLM server</p>
          {error && (
            <p className="max-w-md text-xs text-red-400" role="alert">
              {error}
            </p>
          )}
          <button
            type="button"
            onClick={onRetry}
            className="mt-2 rounded-md bg-brand px-3 py-1.5 text-sm text-white hover:bg-brand-dark"
          >
            Retry
          </button>
        </>
      )}
    </div>
  );
}

function SettingsPanel({ conversation, models }: { conversation: Conversation; models: readonly ModelRecord[] }) {
  const setModel = useConversationStore((s) => s.setModel);
  const setSystemPrompt = useConversationStore((s) => s.setSystemPrompt);
  // Every available chat model is listed, also one without a file on disk.
  const choices = models.filter((m) => m.model_type === "llm" && m.status === "available");
  return (
    <div className="space-y-3 border-b border-border bg-surface px-6 py-4" data-testid="chat-settings">
      <label className="block text-xs text-zinc-400">
        Model
        <select
          value={conversation.model ?? ""}
          onChange={(e) => setModel(conversation.id, e.target.value)}
          className="mt-1 block w-full rounded-md border border-border bg-zinc-900 px-2 py-1.5 text-sm text-white"
        >
          <option value="">Default</option>
          {choices.map((m) => (
            <option key={m.id} value={m.id}>
              {m.name}
            </option>
          ))}
        </select>
      </label>
      <label className="block text-xs text-zinc-400">
        System Prompt
        {/* The padding sits on the frame, not in the box: a longer prompt
            would show through the box's own bottom padding as a line cut
            in half. */}
        <span className="mt-1 block rounded-md border border-border bg-zinc-900 px-2 py-1.5 focus-within:border-brand">
          <textarea
            rows={2}
            value={conversation.systemPrompt}
            onChange={(e) => setSystemPrompt(conversation.id, e.target.value)}
            placeholder="You are a helpful assistant..."
            className="block w-full resize-none bg-transparent p-0 text-sm text-white placeholder:text-zinc-500 focus:outline-none"
          />
        </span>
      </label>
    </div>
  );
}

function ConversationList({ conversations, activeId }: { conversations: Conversation[]; activeId: string | null }) {
  const createConversation = useConversationStore((s) => s.createConversation);
  const newChat = useRef<HTMLButtonElement>(null);
  return (
    <aside className="flex w-56 shrink-0 flex-col border-r border-border bg-surface">
      <div className="p-3">
        <button
          ref={newChat}
          type="button"
          onClick={() => createConversation()}
          className="flex w-full items-center justify-center gap-2 rounded-md bg-brand px-3 py-2 text-sm text-white hover:bg-brand-dark"
        >
          <Plus size={16} aria-hidden="true" />
          New Chat
        </button>
      </div>
      <ul className="flex-1 space-y-0.5 overflow-y-auto px-2 pb-2" aria-label="Conversations">
        {conversations.length === 0 && (
          <li className="px-2 py-4 text-center text-xs text-zinc-500">No conversations yet</li>
        )}
        {conversations.map((c) => (
          <ConversationEntry
            key={c.id}
            conversation={c}
            active={c.id === activeId}
            onLast={() => newChat.current?.focus()}
          />
        ))}
      </ul>
    </aside>
  );
}

// Each entry is a row of real buttons in the tab order: the conversation
// itself (Enter or a click opens it), then Rename and Delete, which show
// while the pointer is over the entry or the focus is in it.
function ConversationEntry({
  conversation,
  active,
  onLast,
}: {
  conversation: Conversation;
  active: boolean;
  onLast: () => void;
}) {
  const setActive = useConversationStore((s) => s.setActiveConversation);
  const rename = useConversationStore((s) => s.renameConversation);
  const remove = useConversationStore((s) => s.deleteConversation);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const box = useRef<HTMLInputElement>(null);
  const row = useRef<HTMLButtonElement>(null);
  // Set once the box has been committed or cancelled, so the blur of a box
  // that is going away does not commit it a second time.
  const closed = useRef(false);
  // Set when the box closes by a key or its buttons: the focus goes back to
  // the entry. A box left by a click elsewhere leaves the focus there.
  const refocus = useRef(false);

  useEffect(() => {
    if (editing) {
      box.current?.select();
    } else if (refocus.current) {
      refocus.current = false;
      row.current?.focus();
    }
  }, [editing]);

  const open = () => {
    closed.current = false;
    setDraft(conversation.title);
    setEditing(true);
  };
  const commit = () => {
    if (closed.current) return;
    closed.current = true;
    const title = draft.trim();
    if (title && title !== conversation.title) rename(conversation.id, title);
    setEditing(false);
  };
  const cancel = () => {
    closed.current = true;
    setEditing(false);
  };
  const closeToRow = (close: () => void) => () => {
    refocus.current = true;
    close();
  };
  // The focus moves to the entry that takes this one's place, or to New
  // Chat when this was the last one.
  const deleteEntry = (e: MouseEvent<HTMLButtonElement>) => {
    const item = e.currentTarget.closest("li");
    const neighbour = (item?.nextElementSibling ?? item?.previousElementSibling)?.querySelector<HTMLElement>(
      "[data-conversation]",
    );
    remove(conversation.id);
    if (neighbour) neighbour.focus();
    else onLast();
  };
  // Buttons beside the box act before the box loses focus.
  const keepFocus = (e: MouseEvent) => e.preventDefault();

  if (editing) {
    return (
      <li className="flex items-center gap-1 rounded-md bg-surface-active px-2 py-1">
        <input
          ref={box}
          autoFocus
          aria-label="Conversation title"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") closeToRow(commit)();
            else if (e.key === "Escape") closeToRow(cancel)();
          }}
          className="min-w-0 flex-1 rounded border border-brand bg-zinc-900 px-1.5 py-0.5 text-sm text-white focus:outline-none"
        />
        <button
          type="button"
          aria-label="Save title"
          onMouseDown={keepFocus}
          onClick={closeToRow(commit)}
          className="text-zinc-300 hover:text-white"
        >
          <Check size={14} aria-hidden="true" />
        </button>
        <button
          type="button"
          aria-label="Cancel renaming"
          onMouseDown={keepFocus}
          onClick={closeToRow(cancel)}
          className="text-zinc-300 hover:text-white"
        >
          <X size={14} aria-hidden="true" />
        </button>
      </li>
    );
  }
  return (
    <li
      className={`group flex items-center rounded-md pr-2 text-sm ${
        active ? "bg-surface-active text-white" : "text-zinc-300 focus-within:bg-surface-hover hover:bg-surface-hover"
      }`}
      onDoubleClick={open}
    >
      <button
        ref={row}
        type="button"
        data-conversation
        aria-current={active ? "true" : undefined}
        onClick={() => setActive(conversation.id)}
        className="flex min-w-0 flex-1 cursor-pointer items-center gap-2 rounded-md py-1.5 pl-2 text-left"
      >
        <MessageSquare size={14} className="shrink-0 text-zinc-500" aria-hidden="true" />
        <span className="min-w-0 flex-1 truncate">{conversation.title}</span>
      </button>
      {/* Without width until shown rather than not drawn: hidden buttons
          could not take the focus. */}
      <span className="flex w-0 shrink-0 gap-1 overflow-hidden group-focus-within:w-auto group-focus-within:overflow-visible group-focus-within:pl-2 group-hover:w-auto group-hover:overflow-visible group-hover:pl-2">
        <button
          type="button"
          aria-label="Rename conversation"
          onClick={open}
          className="text-zinc-400 hover:text-white"
        >
          <Pencil size={12} aria-hidden="true" />
        </button>
        <button
          type="button"
          aria-label="Delete conversation"
          onClick={deleteEntry}
          className="text-zinc-400 hover:text-red-400"
        >
          <Trash2 size={12} aria-hidden="true" />
        </button>
      </span>
    </li>
  );
}
