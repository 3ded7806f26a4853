import { LoaderCircle } from "lucide-react";

export function App() {
  return (
    <main className="flex h-screen flex-col items-center justify-center gap-3 font-sans">
      <LoaderCircle size={32} className="animate-spin text-brand" aria-hidden="true" />
      <h1 className="text-2xl font-semibold">Tolvanger</h1>
      <p className="text-sm text-zinc-400">The interface is loading…</p>
    </main>
  );
}
