// The labelled controls that the image and video screens share.
import { Shuffle } from "lucide-react";
import { useId, type ReactNode } from "react";
import { RANDOM_SEED } from "../../lib/generation";

const inputClass =
  "w-full rounded-lg border border-border bg-zinc-900 px-3 py-2 text-sm text-white placeholder-zinc-600 focus:border-brand focus:outline-none";

export function Hint({ children }: { children: ReactNode }) {
  return <p className="mt-1 text-xs text-zinc-500">{children}</p>;
}

/** A control under its label, with an optional hint below; `control` gets the id the label points at. */
function Field({ label, hint, control }: { label: string; hint?: string; control: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className="mb-1 block text-xs font-medium text-zinc-400">
        {label}
      </label>
      {control(id)}
      {hint && <Hint>{hint}</Hint>}
    </div>
  );
}

export interface NumberFieldProps {
  label: string;
  /** The box's text as the user typed it. */
  value: string;
  onChange: (text: string) => void;
  step?: number;
  min?: number;
  max?: number;
  hint?: string;
}

/**
 * A number box whose step and bounds guide only the arrows. It keeps the
 * text as typed (an emptied box stays empty, a lone minus sign stays), and
 * the screen reads it with `readNumber` when the value is used: rewriting the
 * text from the number at every keystroke would turn "" into "0" under the
 * cursor, and the next digit typed into "07".
 */
export function NumberField({ label, value, onChange, step, min, max, hint }: NumberFieldProps) {
  return (
    <Field
      label={label}
      hint={hint}
      control={(id) => (
        <input
          id={id}
          type="number"
          className={inputClass}
          value={value}
          step={step}
          min={min}
          max={max}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    />
  );
}

/** The seed's box, kept as typed like the number boxes and read with `readSeed`; the button asks for a random seed. */
export function SeedField({
  value,
  onChange,
  randomTitle,
  hint,
}: {
  value: string;
  onChange: (text: string) => void;
  randomTitle: string;
  hint?: string;
}) {
  return (
    <Field
      label="Seed"
      hint={hint}
      control={(id) => (
        <div className="flex gap-2">
          <input
            id={id}
            type="number"
            className={inputClass}
            value={value}
            step={1}
            onChange={(e) => onChange(e.target.value)}
          />
          <button
            type="button"
            title={randomTitle}
            aria-label={randomTitle}
            onClick={() => onChange(String(RANDOM_SEED))}
            className="rounded-lg border border-border px-3 text-zinc-400 hover:bg-surface-hover hover:text-white"
          >
            <Shuffle size={16} aria-hidden="true" />
          </button>
        </div>
      )}
    />
  );
}

export function TextField({
  label,
  value,
  onChange,
  rows,
  placeholder,
  hint,
}: {
  label: string;
  value: string;
  onChange: (text: string) => void;
  rows: number;
  placeholder: string;
  hint?: string;
}) {
  return (
    <Field
      label={label}
      hint={hint}
      control={(id) => (
        <textarea
          id={id}
          rows={rows}
          className={`${inputClass} resize-none`}
          value={value}
          placeholder={placeholder}
          onChange={(e) => onChange(e.target.value)}
        />
      )}
    />
  );
}

export function SelectField<T extends string>({
  label,
  value,
  options,
  onChange,
  hint,
}: {
  label: string;
  value: T;
  options: readonly { value: T; label: string }[];
  onChange: (value: T) => void;
  hint?: string;
}) {
  return (
    <Field
      label={label}
      hint={hint}
      control={(id) => (
        <select id={id} className={inputClass} value={value} onChange={(e) => onChange(e.target.value as T)}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      )}
    />
  );
}
