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
  // Output handed to the terminal and not yet taken in, and who waits for
  // it to fall.
  unparsed: number;
  drained: (() => void)[];
}

// The terminal keeps up to this much output in hand, so it never idles
// between the console's deliveries; a key's echo waits behind it, so it
// stays a few hundredths of a second of drawing.
export const TERMINAL_HIGH = 256 << 10;
const TERMINAL_LOW = 128 << 10;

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
    s = {
      instance,
      id: "",
      opening: false,
      exitCode: null,
      exitSignal: 0,
      sink: null,
      writes: Promise.resolve(),
      unparsed: 0,
      drained: [],
    };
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

const fromBase64 = (Uint8Array as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

export function decodeBase64(text: string): Uint8Array {
  // The engine's own decoder is several times faster than the loop below.
  if (fromBase64) return fromBase64.call(Uint8Array, text);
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

// Hands the output to the terminal. While the terminal holds more than
// TERMINAL_HIGH not yet taken in, the answer settles only once it is down
// to TERMINAL_LOW: the console sends more only then, so a flood waits in
// the console's bounded queue rather than piling up in the page.
export function onData(ev: ShellEvent): Promise<void> | undefined {
  const bytes = decodeBase64(ev.data ?? "");
  const s = byId(ev.id);
  if (s) {
    const sink = s.sink;
    if (!sink) return undefined;
    s.unparsed += bytes.length;
    sink.write(bytes, () => {
      s.unparsed -= bytes.length;
      if (s.unparsed > TERMINAL_LOW) return;
      for (const wake of s.drained.splice(0)) wake();
    });
    if (s.unparsed <= TERMINAL_HIGH) return undefined;
    return new Promise((resolve) => s.drained.push(resolve));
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
