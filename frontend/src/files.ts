// File operations of the devices: one queue per device, the listing cache,
// the name rule and the upload conflict dialog's answers.
import type { RemoteFileResult } from "../../internal/desktop/bindings/access";
import { access } from "./bridge";
import { state } from "./state";

export const NO_DEVICE = "No device selected";
export const NO_REMOTE_DIR = "Choose a remote directory first.";
export const ONE_COMPONENT = "Name must be one path component.";
export const WAIT_FILE_OP = "Wait for this device\u2019s file operation to finish.";
export const CONFLICT = /target[- ]exists|already exists|file exists|rename-failed/i;

export function oneComponent(name: string): boolean {
  return name !== "" && name !== "." && name !== ".." && !name.includes("/") && !name.includes("\\");
}

// "report.txt" → "report copy.txt"; "notes" → "notes copy".
export function copyName(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? `${name.slice(0, dot)} copy${name.slice(dot)}` : `${name} copy`;
}

export function joinPath(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

export function parentPath(path: string): string {
  const i = path.replace(/\/+$/, "").lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

// A typed path stays inside one of the roots.
export function insideRoot(path: string, roots: string[]): string {
  const clean = path.trim() || roots[0] || "/";
  for (const r of roots) {
    const base = r.endsWith("/") ? r : `${r}/`;
    if (clean === r || clean.startsWith(base)) return clean.split("/").includes("..") ? r : clean;
  }
  return roots[0] ?? "/";
}

const queues = new Map<string, Promise<unknown>>();

// Runs op after the device's earlier file operations.
export function enqueue<T>(instance: string, op: () => Promise<T>, changes = false): Promise<T> {
  if (!instance) return Promise.reject(new Error(NO_DEVICE));
  state.fileQueue.set(instance, (state.fileQueue.get(instance) ?? 0) + 1);
  const run = async (): Promise<T> => {
    if (changes) dropListings(instance);
    try {
      return await op();
    } finally {
      if (changes) dropListings(instance);
      state.fileQueue.set(instance, (state.fileQueue.get(instance) ?? 1) - 1);
    }
  };
  const p = (queues.get(instance) ?? Promise.resolve()).then(run, run);
  queues.set(instance, p.catch(() => undefined));
  return p;
}

export function busy(instance: string): boolean {
  return (state.fileQueue.get(instance) ?? 0) > 0;
}

const CACHE_MAX = 64;
const CACHE_MS = 60_000;
const cache = new Map<string, { at: number; result: RemoteFileResult }>();

export function dropListings(instance: string): void {
  for (const k of cache.keys()) if (k.startsWith(`${instance}\n`)) cache.delete(k);
}

export function listRemote(instance: string, mode: string, path: string, now = Date.now()): Promise<RemoteFileResult> {
  const d = state.dashboard?.devices?.find((x) => x.instance === instance);
  const key = [instance, mode, d?.pairing_id ?? "", d?.status ?? "", path].join("\n");
  const hit = cache.get(key);
  if (hit && now - hit.at < CACHE_MS) return Promise.resolve(hit.result);
  return enqueue(instance, async () => {
    const result = await access().ListRemoteDirectoryForDevice(instance, path);
    cache.delete(key);
    cache.set(key, { at: Date.now(), result });
    while (cache.size > CACHE_MAX) cache.delete(cache.keys().next().value as string);
    return result;
  });
}
