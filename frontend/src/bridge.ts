// The bound object and the shell's runtime, as the generated declarations
// describe them.
import type { DesktopAccess, DesktopRuntime, PageEvents } from "../../internal/desktop/bindings/access";

export type { DesktopAccess, PageEvents };

export function access(): DesktopAccess {
  return window.go.desktop.Access;
}

export function has(method: string): boolean {
  const a = window.go?.desktop?.Access as unknown as Record<string, unknown> | undefined;
  return typeof a?.[method] === "function";
}

function runtime(): DesktopRuntime | undefined {
  return (window as { runtime?: DesktopRuntime }).runtime;
}

export function on<K extends keyof PageEvents>(name: K, callback: (payload: PageEvents[K]) => void): void {
  runtime()?.EventsOn(name, callback);
}

export function openURL(url: string): void {
  runtime()?.BrowserOpenURL(url);
}

// A failed call rejects with the error's message text.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export async function copy(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}
