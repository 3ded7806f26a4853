// The conversations, kept in the web view's local storage, and the reply in
// flight. The reply's subscription and its command live here rather than in
// the screen, so leaving the screen mid-reply neither loses the reply nor
// leaves the streaming state on.
import { create } from "zustand";
import {
  createJSONStorage,
  persist,
  type PersistStorage,
  type StateStorage,
  type StorageValue,
} from "zustand/middleware";
import { api } from "../../lib/api";
import { errorText, subscribe } from "../../lib/ipc";
import type { ChatParams } from "../../lib/types";
import { buildSystemPrompt } from "./systemPrompt";

export const STORAGE_KEY = "tolvanger-chats";
export const NEW_CHAT_TITLE = "New Chat";
export const TITLE_LENGTH = 40;
export const TEMPERATURE = 0.7;
export const MAX_TOKENS = 2048;

export interface ConversationMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  timestamp: number;
}

export interface Conversation {
  id: string;
  title: string;
  messages: ConversationMessage[];
  model: string | null;
  systemPrompt: string;
  createdAt: number;
}

interface Stored {
  conversations: Conversation[];
  activeConversationId: string | null;
}

export interface ConversationState extends Stored {
  isStreaming: boolean;
  streamingContent: string;
  createConversation: () => string;
  setActiveConversation: (id: string) => void;
  addMessage: (conversationId: string, message: ConversationMessage) => void;
  setStreaming: (flag: boolean) => void;
  appendStreamContent: (text: string) => void;
  finalizeStream: (conversationId: string) => void;
  clearStreamContent: () => void;
  setSystemPrompt: (conversationId: string, text: string) => void;
  setModel: (conversationId: string, model: string | null) => void;
  deleteConversation: (id: string) => void;
  renameConversation: (id: string, title: string) => void;
  /** Sends a message from the active conversation (made when there is none) and collects the reply. */
  sendMessage: (text: string) => Promise<void>;
}

/** The first 40 characters of a message, cut between code points, never inside one. */
export function titleFrom(content: string): string {
  const points = Array.from(content);
  return points.length > TITLE_LENGTH ? `${points.slice(0, TITLE_LENGTH).join("")}...` : content;
}

/** Error replies are shown and stored, but are not the model's words. */
export function isErrorReply(m: ConversationMessage): boolean {
  return m.role === "assistant" && m.id.endsWith("-err");
}

/** The request for the conversation's messages up to and including the last one. */
export function chatParams(c: Conversation): ChatParams {
  const params: ChatParams = {
    messages: c.messages.filter((m) => !isErrorReply(m)).map(({ role, content }) => ({ role, content })),
    temperature: TEMPERATURE,
    max_tokens: MAX_TOKENS,
  };
  if (c.model !== null) params.model = c.model;
  if (c.systemPrompt) params.system_prompt = c.systemPrompt;
  return params;
}

// Built once per load of the interface, when the first conversation is made.
let defaultPrompt: Promise<string> | null = null;
function defaultSystemPrompt(): Promise<string> {
  defaultPrompt ??= api.detectHardware().then(
    (info) => buildSystemPrompt(info),
    () => buildSystemPrompt(null),
  );
  return defaultPrompt;
}

function isConversation(c: unknown): c is Conversation {
  if (typeof c !== "object" || c === null) return false;
  const v = c as Record<string, unknown>;
  return typeof v.id === "string" && typeof v.title === "string" && Array.isArray(v.messages);
}

/**
 * A document of another version is not read (the store starts empty) and is
 * left in place until the next change overwrites it.
 */
function versionZeroOnly(inner: PersistStorage<Stored>): PersistStorage<Stored> {
  return {
    ...inner,
    getItem: (name) => {
      const value = inner.getItem(name) as StorageValue<Stored> | null;
      return value && typeof value.version === "number" && value.version !== 0 ? null : value;
    },
  };
}

export interface StoreOptions {
  storage?: StateStorage;
  systemPrompt?: () => Promise<string>;
}

export function createConversationStore({ storage, systemPrompt = defaultSystemPrompt }: StoreOptions = {}) {
  // One counter for conversation and reply ids, from 1 at every load.
  let counter = 0;
  const next = () => ++counter;

  return create<ConversationState>()(
    persist(
      (set, get) => {
        const update = (id: string, change: (c: Conversation) => Conversation) =>
          set((s) => ({ conversations: s.conversations.map((c) => (c.id === id ? change(c) : c)) }));
        const find = (id: string | null) => get().conversations.find((c) => c.id === id);

        return {
          conversations: [],
          activeConversationId: null,
          isStreaming: false,
          streamingContent: "",

          createConversation: () => {
            const now = Date.now();
            const id = `conv-${now}-${next()}`;
            const conversation: Conversation = {
              id,
              title: NEW_CHAT_TITLE,
              messages: [],
              model: null,
              systemPrompt: "",
              createdAt: now,
            };
            set((s) => ({ conversations: [conversation, ...s.conversations], activeConversationId: id }));
            void systemPrompt().then((prompt) => {
              if (find(id)?.systemPrompt === "") update(id, (c) => ({ ...c, systemPrompt: prompt }));
            });
            return id;
          },

          setActiveConversation: (id) => set({ activeConversationId: id }),

          addMessage: (conversationId, message) =>
            update(conversationId, (c) => ({
              ...c,
              title:
                c.title === NEW_CHAT_TITLE && message.role === "user" && c.messages.length === 0
                  ? titleFrom(message.content)
                  : c.title,
              messages: [...c.messages, message],
            })),

          setStreaming: (flag) => set({ isStreaming: flag }),
          appendStreamContent: (text) => set((s) => ({ streamingContent: s.streamingContent + text })),

          finalizeStream: (conversationId) => {
            const content = get().streamingContent;
            if (content) {
              const now = Date.now();
              get().addMessage(conversationId, {
                id: `msg-${now}-${next()}`,
                role: "assistant",
                content,
                timestamp: now,
              });
            }
            set({ streamingContent: "", isStreaming: false });
          },

          clearStreamContent: () => set({ streamingContent: "" }),
          setSystemPrompt: (conversationId, text) => update(conversationId, (c) => ({ ...c, systemPrompt: text })),
          setModel: (conversationId, model) => update(conversationId, (c) => ({ ...c, model })),

          deleteConversation: (id) =>
            set((s) => {
              const conversations = s.conversations.filter((c) => c.id !== id);
              const activeConversationId =
                s.activeConversationId === id ? (conversations[0]?.id ?? null) : s.activeConversationId;
              return { conversations, activeConversationId };
            }),

          renameConversation: (id, title) => update(id, (c) => ({ ...c, title })),

          sendMessage: async (text) => {
            const content = text.trim();
            if (!content || get().isStreaming) return;
            const active = get().activeConversationId;
            const conversationId = find(active) ? active! : get().createConversation();
            const now = Date.now();
            get().addMessage(conversationId, { id: `msg-${now}`, role: "user", content, timestamp: now });
            const conversation = find(conversationId)!;
            set({ isStreaming: true, streamingContent: "" });

            // The events carry no conversation: the reply belongs to the
            // conversation it was sent from, whatever is on screen at its end.
            // Nor do they carry a request: the reply ends at this request's
            // own answer, which comes after its last event, not at an end
            // event, which may be another request's. So no other request
            // stores this reply early or re-opens the input while it runs.
            let ended = false;
            const unlisten = subscribe("chat-stream", ({ payload }) => {
              if (!ended && !payload.done) get().appendStreamContent(payload.delta);
            });
            try {
              await api.sendChatMessage(chatParams(conversation));
              get().finalizeStream(conversationId);
            } catch (reason) {
              const at = Date.now();
              get().addMessage(conversationId, {
                id: `msg-${at}-err`,
                role: "assistant",
                content: `Error: ${errorText(reason)}`,
                timestamp: at,
              });
              set({ isStreaming: false, streamingContent: "" });
            } finally {
              ended = true;
              unlisten();
            }
          },
        };
      },
      {
        name: STORAGE_KEY,
        version: 0,
        storage: versionZeroOnly(createJSONStorage<Stored>(() => storage ?? window.localStorage)!),
        partialize: (s): Stored => ({ conversations: s.conversations, activeConversationId: s.activeConversationId }),
        // Keep only well-formed conversations of a stored document.
        merge: (stored, current) => {
          if (stored === undefined || stored === null) return current;
          const s = stored as Partial<Stored>;
          const conversations = Array.isArray(s.conversations) ? s.conversations.filter(isConversation) : [];
          const active = typeof s.activeConversationId === "string" ? s.activeConversationId : null;
          return {
            ...current,
            conversations,
            activeConversationId: conversations.some((c) => c.id === active) ? active : null,
          };
        },
      },
    ),
  );
}

export type ConversationStore = ReturnType<typeof createConversationStore>;

/** The interface's one conversation store. */
export const useConversationStore = createConversationStore();
