// English is the source text; zh-CN comes from the table. "{name}"
// placeholders are filled after translation.
import { ZH } from "./zh";

export type Language = "en-US" | "zh-CN";
let current: Language = "en-US";

export function resolve(setting: string | undefined, browser: string): Language {
  if (setting === "zh-CN") return "zh-CN";
  if (setting === "en-US") return "en-US";
  return browser.toLowerCase().startsWith("zh") ? "zh-CN" : "en-US";
}

export function setLanguage(lang: Language): void {
  current = lang;
  document.documentElement.lang = lang === "zh-CN" ? "zh-CN" : "en";
}

export function language(): Language {
  return current;
}

export function t(text: string, vars: Record<string, string | number> = {}): string {
  const source = current === "zh-CN" ? (ZH[text] ?? text) : text;
  return source.replace(/\{(\w+)\}/g, (m, name: string) => (name in vars ? String(vars[name]) : m));
}
