import type { ReactNode } from "react";

/** The common frame of a screen: its heading and content. */
export function ScreenFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="p-6">
      <h1 className="text-2xl font-bold text-white">{title}</h1>
      {children}
    </section>
  );
}
