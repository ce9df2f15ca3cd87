// Browser storage. Nothing secret is kept here, and every read tolerates a
// missing or malformed value by falling back to the default.
export const KEYS = {
  networkInterval: "quarrix.network.interval",
  networkGroup: "quarrix.network.group",
  networkMetric: "quarrix.network.metric",
  networkView: "quarrix.network.view",
  appearance: "quarrix.appearance",
  density: "quarrix.density",
  desktop: "sorvane:desktop:",
  tunnelDraft: "quarrix:tunnel-draft:",
  fleetView: "quarrix:fleet-view",
  remotePath: "quarrix:remote-path:",
  sshAlias: "quarrix:ssh-alias:",
  localBrowser: "quarrix:local-browser",
  terminalLocation: "quarrix:terminal-location",
  installationId: "quarrix:installation-id",
} as const;

function store(session: boolean): Storage | null {
  try {
    return session ? window.sessionStorage : window.localStorage;
  } catch {
    return null;
  }
}

export function get(key: string, session = false): string | null {
  try {
    return store(session)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function set(key: string, value: string, session = false): void {
  try {
    store(session)?.setItem(key, value);
  } catch {
    // Storage full or refused: the page keeps working from memory.
  }
}

export function remove(key: string, session = false): void {
  try {
    store(session)?.removeItem(key);
  } catch {
    // as above
  }
}

export function choice<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const v = get(key);
  return v !== null && (allowed as readonly string[]).includes(v) ? (v as T) : fallback;
}

// A stored JSON object whose members pass check, else null.
export function object<T>(key: string, check: (v: Record<string, unknown>) => T | null): T | null {
  const text = get(key);
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
    return check(v as Record<string, unknown>);
  } catch {
    return null;
  }
}

export function setObject(key: string, value: object): void {
  set(key, JSON.stringify(value));
}

export const THEMES = ["obsidian", "silver", "graphite", "midnight", "paper"] as const;
export type Theme = (typeof THEMES)[number];
export const DENSITIES = ["compact", "comfortable"] as const;
export type Density = (typeof DENSITIES)[number];

// No stored theme is the first run; an unknown one reads as graphite.
export function theme(): Theme {
  const v = get(KEYS.appearance);
  if (v === null) return "obsidian";
  return (THEMES as readonly string[]).includes(v) ? (v as Theme) : "graphite";
}

export function density(): Density {
  return choice(KEYS.density, DENSITIES, "compact");
}

export function networkInterval(): number {
  const v = Number(get(KEYS.networkInterval));
  return get(KEYS.networkInterval) !== null && [0, 10, 30, 60].includes(v) ? v : 10;
}

