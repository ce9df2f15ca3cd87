// Shell sessions and their events. While a shell opens its id is unknown,
// so output and exits of any id are kept and those of the new id are
// applied once the open answers; exits are kept by id like the output, so
// a late exit of an earlier shell never closes the new one.
import type { ShellEvent } from "../../internal/desktop/bindings/access";

export const EARLY_LIMIT = 1 << 20;

export interface TerminalSink {
  // done runs once the terminal has taken the data in.
  write(data: Uint8Array | string, done?: () => void): void;
}

export interface ShellState {
  instance: string;
  id: string;
  opening: boolean;
  exitCode: number | null;
  exitSignal: number;
  sink: TerminalSink | null;
  writes: Promise<void>;
}

interface EarlyChunk {
  id: string;
  bytes: Uint8Array;
}

const shells = new Map<string, ShellState>(); // by instance
const early: EarlyChunk[] = [];
let earlyBytes = 0;
let earlyTruncated = false;
const earlyExits = new Map<string, ShellEvent>();
let openingCount = 0;

export function shellOf(instance: string): ShellState {
  let s = shells.get(instance);
  if (!s) {
    s = { instance, id: "", opening: false, exitCode: null, exitSignal: 0, sink: null, writes: Promise.resolve() };
    shells.set(instance, s);
  }
  return s;
}

export function allShells(): ShellState[] {
  return [...shells.values()];
}

export function isActive(s: ShellState): boolean {
  return s.opening || s.id !== "";
}

export function earlyState(): { bytes: number; truncated: boolean } {
  return { bytes: earlyBytes, truncated: earlyTruncated };
}

export function decodeBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function encodeBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

function byId(id: string): ShellState | undefined {
  for (const s of shells.values()) if (s.id === id) return s;
  return undefined;
}

export function beginOpen(s: ShellState): void {
  s.opening = true;
  s.id = "";
  s.exitCode = null;
  s.exitSignal = 0;
  openingCount++;
}

// The open answered with id (or failed: id empty).
export function endOpen(s: ShellState, id: string): void {
  s.opening = false;
  openingCount--;
  s.id = id;
  if (id) {
    for (let i = 0; i < early.length; ) {
      const c = early[i];
      if (c && c.id === id) {
        s.sink?.write(c.bytes);
        earlyBytes -= c.bytes.length;
        early.splice(i, 1);
      } else {
        i++;
      }
    }
    const exit = earlyExits.get(id);
    earlyExits.delete(id);
    if (exit) applyExit(s, exit);
  }
  if (openingCount === 0) {
    early.length = 0;
    earlyBytes = 0;
    earlyTruncated = false;
    earlyExits.clear();
  }
}

// Settles once the terminal has taken the output in: the console sends
// more only then, so a flood waits in the console's bounded queue rather
// than piling up in the page.
export function onData(ev: ShellEvent): Promise<void> | undefined {
  const bytes = decodeBase64(ev.data ?? "");
  const s = byId(ev.id);
  if (s) {
    const sink = s.sink;
    return sink ? new Promise((resolve) => sink.write(bytes, resolve)) : undefined;
  }
  if (openingCount === 0 || earlyTruncated) return undefined;
  if (earlyBytes + bytes.length > EARLY_LIMIT) {
    earlyTruncated = true;
    return undefined;
  }
  early.push({ id: ev.id, bytes });
  earlyBytes += bytes.length;
  return undefined;
}

export function onExit(ev: ShellEvent): ShellState | undefined {
  const s = byId(ev.id);
  if (s) {
    applyExit(s, ev);
    return s;
  }
  if (openingCount > 0) earlyExits.set(ev.id, ev);
  return undefined;
}

export function closingLine(error: string | undefined): string {
  return `\x1b[31m[session closed${error ? `: ${error}` : ""}]\x1b[0m\r\n`;
}

function applyExit(s: ShellState, ev: ShellEvent): void {
  s.id = "";
  s.exitCode = ev.code ?? 0;
  s.exitSignal = ev.signal ?? 0;
  s.sink?.write(`\r\n${closingLine(ev.error)}`);
}
