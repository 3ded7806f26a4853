// Display rules shared by the screens.

const GIB = 1024 * 1024 * 1024;

/** Bytes as GiB with one decimal: 4,920,000,000 → "4.6 GB". */
export function formatGb(bytes: number): string {
  return `${(bytes / GIB).toFixed(1)} GB`;
}
