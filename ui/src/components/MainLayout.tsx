import { X } from "lucide-react";
import { Navigate, Route, Routes } from "react-router";
import { NAV_ITEMS } from "../routes";
import { useAppStore } from "../stores/appStore";
import { Sidebar } from "./Sidebar";

function Notice() {
  const notice = useAppStore((s) => s.notice);
  const setNotice = useAppStore((s) => s.setNotice);
  if (!notice) return null;
  return (
    <div
      role="alert"
      className="flex items-center justify-between gap-2 border-b border-red-500/30 bg-red-500/10 px-4 py-2 text-sm text-red-400"
    >
      <span>{notice}</span>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={() => setNotice(null)}
        className="text-red-300 hover:text-white"
      >
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  );
}

export function MainLayout() {
  return (
    <div className="flex h-screen w-screen overflow-hidden bg-zinc-950">
      <Sidebar />
      <main className="flex-1 overflow-y-auto">
        <Notice />
        <Routes>
          {NAV_ITEMS.map((item) => (
            <Route key={item.to} path={item.to} element={item.element} />
          ))}
          <Route path="*" element={<Navigate to="/" replace />} />
        </Routes>
      </main>
    </div>
  );
}
