import { Navigate, Route, Routes } from "react-router";
import { ChatPage } from "../screens/chat/ChatPage";
import { DashboardPage } from "../screens/dashboard/DashboardPage";
import { ImagePage } from "../screens/image/ImagePage";
import { ModelsPage } from "../screens/models/ModelsPage";
import { SettingsPage } from "../screens/settings/SettingsPage";
import { VideoPage } from "../screens/video/VideoPage";
import { X } from "lucide-react";
import { useAppStore } from "../stores/appStore";
import { Sidebar } from "./Sidebar";

function Notice() {
  const notice = useAppStore((s) => s.notice);
  const setNotice = useAppStore((s) => s.setNotice);
  if (!notice) return null;
  return (
    <div role="alert" className="flex items-center justify-between gap-2 border-b border-red-500/30 bg-red-500/10 px-4 py-2 text-sm text-red-400">
      <span>{notice}</span>
      <button type="button" aria-label="Dismiss" onClick={() => setNotice(null)} className="text-red-300 hover:text-white">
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
          <Route path="/" element={<DashboardPage />} />
          <Route path="/chat" element={<ChatPage />} />
          <Route path="/image" element={<ImagePage />} />
          <Route path="/video" element={<VideoPage />} />
          <Route path="/models" element={<ModelsPage />} />
          <Route path="/settings" element={<SettingsPage />} />
          <Route path="*" element={<Navigate to="/" replace />} />
        </Routes>
      </main>
    </div>
  );
}
