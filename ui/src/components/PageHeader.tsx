import type { ReactNode } from "react";

/** The bar at the top of a screen: its title, an optional line under it and actions at the right. */
export function PageHeader({ title, subtitle, children }: { title: string; subtitle?: string; children?: ReactNode }) {
  return (
    <header className="flex items-center justify-between gap-4 border-b border-border px-6 py-4">
      <div>
        <h1 className="text-xl font-semibold text-white">{title}</h1>
        {subtitle && <p className="text-sm text-zinc-400">{subtitle}</p>}
      </div>
      {children}
    </header>
  );
}
