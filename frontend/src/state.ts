// What the page keeps in memory while it lives.
import type {
  AIProvidersView,
  ChecksView,
  ConnectionState,
  Dashboard,
  DesktopConfig,
  DeviceMetrics,
  DevicePresence,
  DeviceTraffic,
  DeviceView,
  ExternalAIView,
  InstallationInvitation,
  Interface,
  OpsAccountView,
  TransferProgress,
  TunnelOpened,
  Verification,
} from "../../internal/desktop/bindings/access";

export interface FilesState {
  ownerMode: boolean;
  path: string;
  // The page of the remote listing shown, from 0.
  page: number;
  selected: string;
  editor: { path: string; content: string; sha256: string; dirty: boolean } | null;
}

export const state = {
  unlocked: false,
  dashboard: null as Dashboard | null,
  config: null as DesktopConfig | null,
  metrics: new Map<string, DeviceMetrics>(),
  metricsStage: new Map<string, string>(),
  metricsCollecting: new Set<string>(),
  presence: new Map<string, DevicePresence>(),
  presenceFailed: false,
  connections: new Map<string, ConnectionState>(),
  verification: new Map<string, Verification>(),
  traffic: new Map<string, DeviceTraffic>(),
  tunnels: new Map<string, TunnelOpened>(),
  // When each tunnel this page opened ends (ms since 1970); others are not known.
  tunnelEnds: new Map<string, number>(),
  tunnelStarting: new Set<string>(),
  transfers: new Map<string, TransferProgress>(),
  files: new Map<string, FilesState>(),
  fileQueue: new Map<string, number>(),
  tabs: [] as string[],
  interested: new Set<string>(),
  selected: "",
  view: "devices",
  version: "",
  checks: null as ChecksView | null,
  externalAI: null as ExternalAIView | null,
  providers: null as AIProvidersView | null,
  opsAccount: null as OpsAccountView | null,
  relayInterfaces: [] as Interface[],
  invitation: null as InstallationInvitation | null,
};

export function devices(): DeviceView[] {
  return state.dashboard?.devices ?? [];
}

export function device(instance: string): DeviceView | undefined {
  return devices().find((d) => d.instance === instance);
}

export function deviceName(d: DeviceView): string {
  return state.config?.device_labels?.[d.instance]?.name || d.subject || d.instance;
}

export function connection(instance: string) {
  return (state.config?.connections ?? []).find((c) => c.instance === instance);
}

export function ownerAccess(instance: string): boolean {
  const c = connection(instance);
  return c?.owner_enabled ?? state.config?.capabilities.owner_default ?? false;
}

export function tunnelEnabled(instance: string): boolean {
  const c = connection(instance);
  const byDefault = !(state.config?.capabilities.tunnel_disabled ?? false);
  return c?.tunnel_enabled ?? byDefault;
}

export function filesOf(instance: string): FilesState {
  let f = state.files.get(instance);
  if (!f) {
    f = { ownerMode: false, path: "", page: 0, selected: "", editor: null };
    state.files.set(instance, f);
  }
  return f;
}

// Presence counts only when at most 120 s old and at most 5 s ahead.
export function presenceFresh(p: DevicePresence | undefined, now: number): boolean {
  if (!p) return false;
  const at = Date.parse(p.checked_at);
  if (Number.isNaN(at)) return false;
  return now - at <= 120_000 && at - now <= 5_000;
}

// The platform the device's metrics reported ("linux", "darwin", "windows"),
// or "" when not collected.
export function platformOf(instance: string): string {
  return metricsOf(instance)?.platform ?? "";
}

// The latest metrics of a device: collected here, else the dashboard's cached copy.
export function metricsOf(instance: string): DeviceMetrics | undefined {
  return state.metrics.get(instance) ?? (state.dashboard?.cached_metrics ?? []).find((m) => m.instance === instance);
}
