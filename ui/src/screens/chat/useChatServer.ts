// Whether the chat server answers, and starting it with the first chat model
// when it does not, for as long as the chat screen is shown.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../../lib/api";
import { errorText } from "../../lib/ipc";
import { queryKeys } from "../../lib/queryClient";
import { chatModels, ensureOrchestrator, LLM_START_WAIT_MS, sleep, startChatServer } from "../../lib/services";
import type { ModelRecord } from "../../lib/types";

export type ChatServerState = "checking" | "starting_orchestrator" | "starting_llm" | "running" | "no_models" | "error";

export const HEALTH_POLL_RUNNING_MS = 5000;
export const HEALTH_POLL_OTHER_MS = 2000;
/** After the first health test fails, the pause before the screen follows the health answers. */
export const LLM_SECOND_WAIT_MS = 5000;
/** How long a model may take to load before the screen gives up and offers Retry. */
export const LLM_LOAD_LIMIT_MS = 5 * 60_000;
export const LLM_LOAD_TIMEOUT_TEXT =
  "The chat server did not answer within 5 minutes. Check ~/.tolvanger/llama-server.log in the Linux environment.";

export function useChatServer() {
  const client = useQueryClient();
  const [state, setState] = useState<ChatServerState>("checking");
  const [error, setError] = useState<string | null>(null);
  const [attempted, setAttempted] = useState(false);
  // Set once the screen follows the health answers to see the model come up.
  const [awaitingHealth, setAwaitingHealth] = useState(false);
  // Each attempt's number: an attempt overtaken by Retry changes nothing more.
  const attemptNo = useRef(0);

  const health = useQuery({
    queryKey: queryKeys.llmHealth,
    queryFn: api.checkLlmHealth,
    refetchInterval: state === "running" ? HEALTH_POLL_RUNNING_MS : HEALTH_POLL_OTHER_MS,
  });
  const models = useQuery({ queryKey: queryKeys.models, queryFn: api.listModels });

  const healthAnswered = !health.isPending;
  const healthUp = !health.isError && health.data === true;
  const modelsKnown = !models.isPending;
  const firstModel = chatModels(models.data)[0];

  const attempt = useCallback(
    async (model: ModelRecord) => {
      const mine = ++attemptNo.current;
      const current = () => attemptNo.current === mine;
      setState("starting_orchestrator");
      setError(null);
      try {
        await ensureOrchestrator();
      } catch (reason) {
        if (!current()) return;
        setError(`Could not start orchestrator: ${errorText(reason)}`);
        setState("error");
        return;
      }
      if (!current()) return;
      setState("starting_llm");
      try {
        await startChatServer(model);
        await sleep(LLM_START_WAIT_MS);
        if (!current()) return;
        if (await api.checkLlmHealth()) {
          if (current()) setState("running");
          return;
        }
        await sleep(LLM_SECOND_WAIT_MS);
        if (!current()) return;
        void client.refetchQueries({ queryKey: queryKeys.llmHealth });
        setAwaitingHealth(true);
      } catch (reason) {
        if (!current()) return;
        setError(errorText(reason));
        setState("error");
      }
    },
    [client],
  );

  // Before any attempt, the state follows the health answers; a server that
  // does not answer is started once.
  useEffect(() => {
    if (attempted || !healthAnswered) return;
    if (healthUp) {
      setState("running");
      return;
    }
    if (!modelsKnown) return;
    if (!firstModel) {
      setState("no_models");
      return;
    }
    setAttempted(true);
    void attempt(firstModel);
  }, [attempted, healthAnswered, healthUp, modelsKnown, firstModel, attempt]);

  // Loading the model: running once the server answers, an error with Retry
  // when it does not within the limit.
  useEffect(() => {
    if (!awaitingHealth || state !== "starting_llm") return;
    if (healthUp) {
      setAwaitingHealth(false);
      setState("running");
    }
  }, [awaitingHealth, state, healthUp]);
  useEffect(() => {
    if (state !== "starting_llm") return;
    const mine = attemptNo.current;
    const timer = setTimeout(() => {
      if (attemptNo.current !== mine) return;
      attemptNo.current++;
      setAwaitingHealth(false);
      setError(LLM_LOAD_TIMEOUT_TEXT);
      setState("error");
    }, LLM_LOAD_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [state]);

  const retry = useCallback(() => {
    attemptNo.current++;
    setAwaitingHealth(false);
    setError(null);
    setState("checking");
    setAttempted(false);
  }, []);

  return { state, error, retry, models: models.data ?? [] };
}
