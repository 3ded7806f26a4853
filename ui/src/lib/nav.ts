import { Image, LayoutDashboard, MessageSquare, Package, Settings, Video, type LucideIcon } from "lucide-react";
import type { Capabilities } from "./types";

export type CapabilityName = "chat" | "image_gen" | "video_gen";

export interface NavItem {
  to: string;
  icon: LucideIcon;
  label: string;
  capability?: CapabilityName;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { to: "/", icon: LayoutDashboard, label: "Dashboard" },
  { to: "/chat", icon: MessageSquare, label: "Chat", capability: "chat" },
  { to: "/image", icon: Image, label: "Image Gen", capability: "image_gen" },
  { to: "/video", icon: Video, label: "Video Gen", capability: "video_gen" },
  { to: "/models", icon: Package, label: "Models" },
  { to: "/settings", icon: Settings, label: "Settings" },
];

/** An item is disabled only when known capabilities say its feature is off. */
export function isNavItemDisabled(item: NavItem, capabilities: Capabilities | null): boolean {
  return item.capability !== undefined && capabilities !== null && !capabilities[item.capability];
}

export function disabledTooltip(label: string): string {
  return `${label} requires more VRAM`;
}
