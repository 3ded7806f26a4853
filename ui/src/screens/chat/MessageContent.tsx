// Model replies are untrusted text. Only fenced code blocks, inline code and
// **bold** are given a form, and always as elements built here: nothing is
// ever handed to the page as markup, so tags in a reply stay visible text.
import { Fragment, type ReactNode } from "react";

export type Piece =
  { kind: "fence"; label: string; code: string } | { kind: "code"; text: string } | { kind: "text"; text: string };

// At one position a fenced block is tried before an inline span.
const CODE = /```([\s\S]*?)```|`([^`]+)`/g;

/** Cuts a message into fenced blocks, inline code spans and the text between them. */
export function tokenize(content: string): Piece[] {
  const pieces: Piece[] = [];
  let last = 0;
  for (const m of content.matchAll(CODE)) {
    if (m.index > last) pieces.push({ kind: "text", text: content.slice(last, m.index) });
    if (m[1] !== undefined) {
      const inner = m[1];
      const lineBreak = inner.indexOf("\n");
      pieces.push(
        lineBreak > 0
          ? { kind: "fence", label: inner.slice(0, lineBreak).trim(), code: inner.slice(lineBreak + 1) }
          : { kind: "fence", label: "", code: inner },
      );
    } else {
      pieces.push({ kind: "code", text: m[2] });
    }
    last = m.index + m[0].length;
  }
  if (last < content.length) pieces.push({ kind: "text", text: content.slice(last) });
  return pieces;
}

const BOLD = /\*\*([^*]+)\*\*/g;

function line(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let last = 0;
  for (const m of text.matchAll(BOLD)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push(<strong key={m.index}>{m[1]}</strong>);
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function PlainText({ text }: { text: string }) {
  return (
    <>
      {text.split("\n").map((l, i) => (
        <Fragment key={i}>
          {i > 0 && <br />}
          {line(l)}
        </Fragment>
      ))}
    </>
  );
}

export function MessageContent({ content }: { content: string }) {
  return (
    <div className="text-sm break-words">
      {tokenize(content).map((p, i) => {
        if (p.kind === "fence") {
          return (
            <div key={i} className="my-2 overflow-hidden rounded-md bg-zinc-950">
              {p.label && (
                <div className="border-b border-border px-3 py-1 text-[10px] font-semibold text-zinc-400">
                  {p.label.toUpperCase()}
                </div>
              )}
              <pre className="overflow-x-auto p-3 font-mono text-xs">
                <code>{p.code}</code>
              </pre>
            </div>
          );
        }
        if (p.kind === "code") {
          return (
            <code key={i} className="rounded bg-zinc-950 px-1 py-0.5 font-mono text-xs text-brand-light">
              {p.text}
            </code>
          );
        }
        return <PlainText key={i} text={p.text} />;
      })}
    </div>
  );
}
