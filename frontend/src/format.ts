// How sizes, numbers, times and durations read in the owner's language and
// time zone. Text only: the elements that carry these live in dom.ts.
import { language, t } from "./i18n";

// What a value the record does not carry reads as.
export const MISSING = "—";

const UNITS = ["KiB", "MiB", "GiB", "TiB", "PiB", "EiB"] as const;

function known(n: number | null | undefined): n is number {
  return typeof n === "number" && Number.isFinite(n) && n >= 0;
}

// A byte count in binary units with one decimal; below 1 KiB the whole count.
export function bytes(n: number | null | undefined): string {
  if (!known(n)) return MISSING;
  if (n < 1024) return `${Math.floor(n)} B`;
  let v = n / 1024;
  let i = 0;
  // Promote on the rounded value, so 1,048,575 bytes read "1.0 MiB", not "1024.0 KiB".
  while (Math.round(v * 10) >= 1024 * 10 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${UNITS[i]}`;
}

const numbers = new Map<string, Intl.NumberFormat>();
function numberFormat(key: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  const id = `${language()}|${key}`;
  let f = numbers.get(id);
  if (!f) {
    f = new Intl.NumberFormat(language(), options);
    numbers.set(id, f);
  }
  return f;
}

// A whole count with the language's grouping.
export function count(n: number | null | undefined): string {
  return known(n) ? numberFormat("count", { maximumFractionDigits: 0 }).format(n) : MISSING;
}

// The exact count behind a shortened size, for its title.
export function exactBytes(n: number | null | undefined): string {
  if (!known(n)) return "";
  return t(n === 1 ? "{count} byte" : "{count} bytes", { count: count(n) });
}

// A number with up to two decimals (load averages).
export function decimal(n: number | null | undefined): string {
  return typeof n === "number" && Number.isFinite(n) ? numberFormat("decimal", { maximumFractionDigits: 2 }).format(n) : MISSING;
}

// A share given as a fraction (0.25) or in percent points (25).
export function percent(fraction: number | null | undefined): string {
  return typeof fraction === "number" && Number.isFinite(fraction)
    ? numberFormat("percent", { style: "percent", maximumFractionDigits: 0 }).format(fraction)
    : MISSING;
}

export function percentPoints(p: number | null | undefined): string {
  return typeof p === "number" && Number.isFinite(p) ? numberFormat("points", { style: "percent", maximumFractionDigits: 1 }).format(p / 100) : MISSING;
}

function unit(n: number, name: "day" | "hour" | "minute" | "second"): string {
  return numberFormat(`unit-${name}`, { style: "unit", unit: name, unitDisplay: "long" }).format(n);
}

// A long duration (uptime) as days, hours and minutes; seconds only below a minute.
export function duration(seconds: number | null | undefined): string {
  if (!known(seconds)) return MISSING;
  const s = Math.floor(seconds);
  if (s < 60) return unit(s, "second");
  const parts: string[] = [];
  const d = Math.floor(s / 86_400);
  const h = Math.floor((s % 86_400) / 3_600);
  const m = Math.floor((s % 3_600) / 60);
  if (d) parts.push(unit(d, "day"));
  if (h) parts.push(unit(h, "hour"));
  if (m) parts.push(unit(m, "minute"));
  return new Intl.ListFormat(language(), { type: "unit", style: "narrow" }).format(parts);
}

// Time left as a clock reads it: "29:59", "1:00:00"; never below zero.
export function countdown(ms: number): string {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// Milliseconds since 1970 of a record's time: RFC 3339 text or a number of
// milliseconds; NaN when absent (empty, zero) or unreadable.
export function instant(value: string | number | null | undefined): number {
  if (typeof value === "number") return value > 0 ? value : NaN;
  if (!value) return NaN;
  return Date.parse(value);
}

const dates = new Map<string, Intl.DateTimeFormat>();
// A moment in the owner's language and time zone; text that is no time stays as it is.
export function dateTime(value: string | number | null | undefined): string {
  const at = instant(value);
  if (Number.isNaN(at)) return typeof value === "string" && value ? value : MISSING;
  let f = dates.get(language());
  if (!f) {
    f = new Intl.DateTimeFormat(language(), { dateStyle: "medium", timeStyle: "short" });
    dates.set(language(), f);
  }
  return f.format(at);
}
