import { QueryClientProvider } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { BrowserRouter } from "react-router";
import { MainLayout } from "./components/MainLayout";
import { FullWindowSpinner } from "./components/Spinner";
import { queryClient as sharedClient } from "./lib/queryClient";
import { SetupWizard } from "./screens/setup/SetupWizard";
import { useAppStore } from "./stores/appStore";
import type { QueryClient } from "@tanstack/react-query";

/** Spinner until the store is initialized, then the wizard or the main layout. */
export function Root() {
  const initialized = useAppStore((s) => s.initialized);
  const setupComplete = useAppStore((s) => s.setupComplete);
  const initialize = useAppStore((s) => s.initialize);
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void initialize();
  }, [initialize]);
  if (!initialized) return <FullWindowSpinner />;
  return setupComplete ? <MainLayout /> : <SetupWizard />;
}

export function App({ client = sharedClient }: { client?: QueryClient }) {
  return (
    <QueryClientProvider client={client}>
      <BrowserRouter>
        <Root />
      </BrowserRouter>
    </QueryClientProvider>
  );
}
