// TypeScript declarations of the bound object and the page's events, from
// the method table and the records' own field tables.
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "internal/admincore/views.h"
#include "internal/audit/types.h"
#include "internal/desktop/assistant/records.h"
#include "internal/desktop/backup/backup.h"
#include "internal/desktop/events.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/update/update.h"
#include "internal/desktop/onboarding/records.h"
#include "internal/desktop/workspace/records.h"

namespace quarrix::desktop {
namespace {

// The page's name of each record whose keys are declared; every other
// record the table names stays an open object until its feature is built.
template <class T>
struct TSRecord {
  static constexpr std::string_view name = {};
};
#define QUARRIX_TS_RECORD(T, N)                    \
  template <>                                      \
  struct TSRecord<T> {                             \
    static constexpr std::string_view name = N;    \
  }
QUARRIX_TS_RECORD(DesktopConfig, "DesktopConfig");
QUARRIX_TS_RECORD(AIAuthorizationSettings, "Settings");
QUARRIX_TS_RECORD(AISettings, "AISettings");
QUARRIX_TS_RECORD(AIProviderProfile, "AIProviderProfile");
QUARRIX_TS_RECORD(CheckPolicy, "CheckPolicy");
QUARRIX_TS_RECORD(CheckStatus, "CheckStatus");
QUARRIX_TS_RECORD(RelayNetworkNote, "RelayNetworkNote");
QUARRIX_TS_RECORD(HostAddress, "HostAddress");
QUARRIX_TS_RECORD(DeviceLabel, "DeviceLabel");
QUARRIX_TS_RECORD(DeviceConnection, "DeviceConnection");
QUARRIX_TS_RECORD(CapabilitySettings, "CapabilitySettings");
QUARRIX_TS_RECORD(SSHNames, "SSHNames");
QUARRIX_TS_RECORD(admincore::DeviceView, "DeviceView");
QUARRIX_TS_RECORD(admincore::IdentityView, "IdentityView");
QUARRIX_TS_RECORD(admincore::KeyView, "KeyView");
QUARRIX_TS_RECORD(admincore::DelegationResult, "DelegationResult");
QUARRIX_TS_RECORD(admincore::Verification, "Verification");
QUARRIX_TS_RECORD(admincore::ConnectionState, "ConnectionState");
QUARRIX_TS_RECORD(admincore::TransferResult, "TransferResult");
QUARRIX_TS_RECORD(admincore::RemoteFileEntry, "RemoteFileEntry");
QUARRIX_TS_RECORD(admincore::RemoteFileResult, "RemoteFileResult");
// Not "Record": that would hide the page's built-in Record<K, V>.
QUARRIX_TS_RECORD(audit::Record, "AuditRecord");
QUARRIX_TS_RECORD(audit::Query, "Query");
QUARRIX_TS_RECORD(audit::Page, "Page");
QUARRIX_TS_RECORD(Dashboard, "Dashboard");
QUARRIX_TS_RECORD(BuildDescription, "Info");
QUARRIX_TS_RECORD(DeviceVerification, "DeviceVerification");
QUARRIX_TS_RECORD(ShellOpened, "ShellOpened");
QUARRIX_TS_RECORD(LocalDirectory, "LocalDirectory");
QUARRIX_TS_RECORD(InstallationInvitation, "InstallationInvitation");
QUARRIX_TS_RECORD(SavedInstallation, "SavedInstallation");
QUARRIX_TS_RECORD(ControllerBackupInfo, "ControllerBackupInfo");
QUARRIX_TS_RECORD(LocalFileEntry, "LocalFileEntry");
QUARRIX_TS_RECORD(RemoteTextFile, "RemoteTextFile");
QUARRIX_TS_RECORD(DevicePresence, "DevicePresence");
QUARRIX_TS_RECORD(transport::egress::Interface, "Interface");
QUARRIX_TS_RECORD(ShellEvent, "ShellEvent");
QUARRIX_TS_RECORD(TransferProgress, "TransferProgress");
QUARRIX_TS_RECORD(TunnelOpened, "TunnelOpened");
QUARRIX_TS_RECORD(TunnelClosed, "TunnelClosed");
QUARRIX_TS_RECORD(NativeSSHAccess, "NativeSSHAccess");
QUARRIX_TS_RECORD(ownerssh::Entry, "NativeSSHEntry");
QUARRIX_TS_RECORD(AIProgress, "AIProgress");
QUARRIX_TS_RECORD(MetricsProgress, "MetricsProgress");
QUARRIX_TS_RECORD(AIOperatorContext, "AIOperatorContext");
QUARRIX_TS_RECORD(AITaskScope, "AITaskScope");
QUARRIX_TS_RECORD(AITiming, "AITiming");
QUARRIX_TS_RECORD(AIToolResult, "AIToolResult");
QUARRIX_TS_RECORD(AIToolProposal, "AIToolProposal");
QUARRIX_TS_RECORD(AIChatResponse, "AIChatResponse");
QUARRIX_TS_RECORD(AISettingsView, "AISettingsView");
QUARRIX_TS_RECORD(AIProviderProfileView, "AIProviderProfileView");
QUARRIX_TS_RECORD(AIProvidersView, "AIProvidersView");
QUARRIX_TS_RECORD(AIHistorySummary, "AIHistorySummary");
QUARRIX_TS_RECORD(AIHistoryMessage, "AIHistoryMessage");
QUARRIX_TS_RECORD(AIHistoryView, "AIHistoryView");
QUARRIX_TS_RECORD(desktopai::ProbeResult, "ProbeResult");
QUARRIX_TS_RECORD(UpdateView, "UpdateView");
#undef QUARRIX_TS_RECORD

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

using Interfaces = std::map<std::string, std::string, std::less<>>;

// Views, not strings: a table of strings costs the compiler more than the
// rest of this file.
struct PendingRow {
  std::string_view name, body;
};

// Records the page reads whose feature has no record of its own in this
// build yet, with the keys the page is written against. A row goes when its
// record lands and is named above.
constexpr PendingRow kPendingRecords[] = {
      {"RemoteDesktopOpened",
       "  mode?: string;\n  id: string;\n  instance?: string;\n  listen: string;\n  target: string;\n"
       "  protocol: string;\n  expires_at: string;\n"},
      {"DeviceMetrics",
       "  cached?: boolean;\n  hostname?: string;\n  os_name?: string;\n  kernel?: string;\n"
       "  architecture?: string;\n  timezone?: string;\n  uptime_seconds?: number;\n"
       "  cpu_model?: string;\n  addresses: HostAddress[] | null;\n  disks: DiskUsage[] | null;\n"
       "  public_ip?: string;\n  public_ip_source?: string;\n  public_ip_error?: string;\n"
       "  instance: string;\n  platform?: string;\n  cpu_cores?: number;\n  cpu_load_1m?: number;\n"
       "  cpu_usage_unavailable?: boolean;\n  cpu_usage_percent?: number;\n"
       "  memory_total_bytes?: number;\n  memory_used_bytes?: number;\n  disk_total_bytes?: number;\n"
       "  disk_used_bytes?: number;\n  checked_at?: string;\n  error?: string;\n"},
      {"DiskUsage", "  device: string;\n  mount: string;\n  total_bytes: number;\n  used_bytes: number;\n"},
      {"DeviceTraffic",
       "  rate_ready: boolean;\n  instance: string;\n  sent_bytes: number;\n"
       "  received_bytes: number;\n  sent_per_second: number;\n  received_per_second: number;\n"
       "  active: number;\n  disconnects: number;\n  since: string;\n  at: string;\n"
       "  last_reason?: string;\n  last_disconnected?: string;\n  scope: string;\n"
       "  sampled: boolean;\n  persistence_error?: boolean;\n"},
      {"NetworkTopology",
       "  schema: string;\n  started_at: string;\n  completed_at: string;\n"
       "  nodes: NetworkNode[] | null;\n  links: NetworkLink[] | null;\n"},
      {"NetworkNode",
       "  transport?: string;\n  traffic?: TrafficSample | null;\n  id: string;\n  kind: string;\n"
       "  name: string;\n  instance?: string;\n  relay?: string;\n  addresses: HostAddress[] | null;\n"
       "  transport_peer_ip?: string;\n  public_ip?: string;\n  address_source?: string;\n"
       "  address_checked_at?: string;\n  pending?: boolean;\n  verified: boolean;\n"
       "  session_id?: string;\n  profile?: string;\n  checked_at?: string;\n  error?: string;\n"},
      {"NetworkLink",
       "  source: string;\n  target: string;\n  state: string;\n  duration_ms?: number;\n"
       "  observed_ip?: string;\n  checked_at: string;\n  measurement: string;\n  error?: string;\n"},
      {"HostAddress", "  interface: string;\n  address: string;\n  scope: string;\n"},
      {"TrafficSample",
       "  sent_bytes: number;\n  received_bytes: number;\n  at: string;\n  source: string;\n"
       "  since: string;\n  active: number;\n  disconnects: number;\n  last_reason?: string;\n"
       "  last_disconnected?: string;\n"},
      {"ChecksView",
       "  policies: CheckPolicy[] | null;\n  statuses: CheckStatus[] | null;\n"
       "  reports: CheckReport[] | null;\n"},
      {"CheckReport",
       "  policy_id: string;\n  instance: string;\n  checked_at?: string;\n  state: string;\n"
       "  resource: string;\n  security: string;\n  code?: string;\n  summary?: string;\n"
       "  findings?: CheckFinding[] | null;\n  evidence?: Record<string, string>;\n"
       "  metrics?: DeviceMetrics | null;\n"},
      {"CheckFinding", "  source: string;\n  evidence: string;\n  severity: string;\n  message: string;\n"},
      {"HostCommandResult",
       "  instance: string;\n  stdout: string;\n  stderr: string;\n  exit_code: number;\n"
       "  checked_at: string;\n  truncated: boolean;\n  execution_mode: string;\n"},
      {"HostPanel",
       "  schema: string;\n  section: string;\n  backend: string;\n  columns: string[] | null;\n"
       "  rows: Record<string, string>[] | null;\n  result: HostCommandResult;\n  error?: string;\n"},
      {"HostActionRequest", "  section: string;\n  action: string;\n  target: string;\n  value: string;\n"},
      {"HostActionPreview",
       "  instance: string;\n  platform: string;\n  request: HostActionRequest;\n  command: string;\n"
       "  binding: string;\n  notice: string;\n"},
      {"FleetReviewRequest",
       "  mode?: string;\n  instances: string[] | null;\n  sections: string[] | null;\n"
       "  instruction: string;\n"},
      {"FleetReview",
       "  checkpoint_error?: string;\n  investigation?: FleetInvestigation | null;\n  id: string;\n"
       "  mode?: string;\n  analysis?: string;\n  summary_state?: string;\n"
       "  summary_model?: FleetSummaryModel | null;\n  summary?: string;\n  state: string;\n"
       "  code?: string;\n  expires_at: string;\n  instruction: string;\n"
       "  sections: string[] | null;\n  devices: FleetReviewDevice[] | null;\n"},
      {"FleetReviewDevice",
       "  history_results?: AIToolResult[] | null;\n  instance: string;\n  name: string;\n"
       "  scope: AITaskScope;\n  provider: string;\n  model: string;\n  endpoint: string;\n"
       "  provider_mode: string;\n  task?: AIChatResponse | null;\n  report: CheckReport;\n"},
      {"FleetSummaryModel", "  provider: string;\n  model: string;\n  endpoint: string;\n  mode: string;\n"},
      {"FleetInvestigation",
       "  explanation?: string;\n  goal: string;\n  questions: string[] | null;\n  phase: string;\n"
       "  round: number;\n  findings: FleetFinding[] | null;\n  unknowns: string[] | null;\n"
       "  evidence: FleetEvidence[] | null;\n  coverage: FleetCoverage[] | null;\n"},
      {"FleetFinding",
       "  instance: string;\n  question: string;\n  answer: string;\n  status: string;\n"
       "  evidence_ids: string[] | null;\n  evidence_quote: string;\n"},
      {"FleetEvidence",
       "  id: string;\n  instance: string;\n  kind: string;\n  query?: string;\n  layer?: string;\n"
       "  checked_at: string;\n  ok: boolean;\n  text: string;\n  truncated: boolean;\n"},
      {"FleetCoverage",
       "  instance: string;\n  query: string;\n  layer: string;\n  status: string;\n  detail: string;\n"
       "  evidence_id: string;\n  checked_at: string;\n"},
      {"SavedFleetTask", "  version: number;\n  updated_at: string;\n  review: FleetReview;\n"},
      {"OpsAccountView",
       "  endpoint: string;\n  username: string;\n  user_id: string;\n  channel_id: string;\n"
       "  session_ref?: string;\n  default_channel_id?: string;\n  signed_in: boolean;\n"
       "  user?: unknown;\n  channels: Channel[] | null;\n  error?: string;\n"},
      {"Channel",
       "  id: string;\n  name: string;\n  relay_url: string;\n  enabled: boolean;\n"
       "  deleted_at?: string;\n"},
      {"OpsSupportSummary",
       "  schema: string;\n  time: string;\n  version: string;\n  service_mode: string;\n"
       "  account_state: string;\n  node_name?: string;\n  paired_devices: number;\n"
       "  error_code?: string;\n"},
      {"ExternalAIView",
       "  settings: Settings;\n  grants: Grant[] | null;\n  approvals: Approval[] | null;\n"
       "  error?: string;\n"},
      {"Grant",
       "  id: string;\n  name: string;\n  devices: GrantDevice[] | null;\n  permission: string;\n"
       "  created_at: string;\n  expires_at?: string;\n  revoked_at?: string;\n  status: string;\n"},
      {"GrantDevice", "  subject: string;\n  instance: string;\n  name: string;\n  binding: string;\n"},
      {"Approval",
       "  id: string;\n  grant_id: string;\n  grant_name: string;\n  instance: string;\n"
       "  device_name: string;\n  operation: string;\n  argv?: string[] | null;\n  path?: string;\n"
       "  content_preview?: string;\n  content_sha256?: string;\n  content_bytes?: number;\n"
       "  overwrite?: boolean;\n  timeout_seconds: number;\n  digest: string;\n"
       "  expires_at: string;\n  status: string;\n"},
      {"Created", "  grant: Grant;\n  code: string;\n  instructions: string;\n"},
};

// Fields held as raw JSON until the record the page reads them as is
// built, with that record's name. A row goes when its record lands.
constexpr PendingRow kPendingFields[] = {
      {"Dashboard.cached_metrics", "DeviceMetrics[] | null"},
      // Left out when absent, never null.
      {"AIHistoryMessage.ok", "boolean"},
};

std::optional<std::string> PendingField(std::string_view key) {
  for (const auto& [name, type] : kPendingFields) {
    if (name == key) return std::string(type);
  }
  return std::nullopt;
}

// Each record's declaration stays a function of its own: inlined into one
// another they make one function the optimiser takes a minute over.
template <class T>
[[gnu::noinline]] std::string Declare(Interfaces& out);

void AppendMember(std::string& body, std::string_view json, bool optional, std::string_view type) {
  body.append("  ").append(json).append(optional ? "?: " : ": ").append(type).append(";\n");
}

template <class T>
[[gnu::noinline]] std::string TypeOf(Interfaces& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, base::JsonValue>) {
    return "unknown";
  } else if constexpr (IsVector<T>::value) {
    return TypeOf<typename T::value_type>(out) + "[] | null";  // an empty list may arrive as null
  } else if constexpr (IsOptional<T>::value) {
    std::string inner = TypeOf<typename T::value_type>(out);
    return inner.ends_with(" | null") ? inner : inner + " | null";
  } else if constexpr (IsMap<T>::value) {
    return "Record<string, " + TypeOf<typename T::mapped_type>(out) + ">";
  } else {
    return Declare<T>(out);
  }
}

template <class T>
[[gnu::noinline]] std::string Declare(Interfaces& out) {
  static_assert(!TSRecord<T>::name.empty(), "name the record in TSRecord");
  std::string name(TSRecord<T>::name);
  if (out.contains(name)) return name;
  out[name];  // reserved: a record that holds itself stops here
  std::string body = "export interface " + name + " {\n";
  base::ForEachField<T>([&](const auto& f) {
    if (!f.InJSON()) return;
    using M = typename std::decay_t<decltype(f)>::MemberType;
    std::optional<std::string> pending = PendingField(name + "." + std::string(f.json));
    std::string type = pending ? *pending : TypeOf<M>(out);
    AppendMember(body, f.json, f.JSONOmitEmpty(), type);
  });
  out[name] = body + "}\n";
  return name;
}

std::string TSArg(const MethodArg& a) {
  switch (a.kind) {
    case ArgKind::kString:
      return "string";
    case ArgKind::kInt:
    case ArgKind::kUint32:
      return "number";
    case ArgKind::kBool:
      return "boolean";
    case ArgKind::kStrings:
      return "string[]";
    case ArgKind::kRecord:
      return a.record;
  }
  return "unknown";
}

// Record names a type mentions ("Record<string, Verification>" names
// Verification).
void RecordNames(std::string_view type, std::set<std::string>& out) {
  static const std::set<std::string, std::less<>> builtin = {"void", "boolean", "string",
                                                             "number", "Record", "null"};
  size_t i = 0;
  while (i < type.size()) {
    if (std::isalpha(static_cast<unsigned char>(type[i]))) {
      size_t j = i;
      while (j < type.size() && std::isalnum(static_cast<unsigned char>(type[j]))) j++;
      std::string_view word = type.substr(i, j - i);
      if (!builtin.contains(word)) out.insert(std::string(word));
      i = j;
    } else {
      i++;
    }
  }
}

// An empty list result may arrive as null.
std::string ResultType(const std::string& result) {
  return result.ends_with("[]") ? result + " | null" : result;
}

}  // namespace

std::string TypeScriptDeclarations() {
  Interfaces declared;
  Declare<DesktopConfig>(declared);
  Declare<admincore::DeviceView>(declared);
  Declare<admincore::IdentityView>(declared);
  Declare<admincore::DelegationResult>(declared);
  Declare<admincore::Verification>(declared);
  Declare<admincore::ConnectionState>(declared);
  Declare<admincore::TransferResult>(declared);
  Declare<admincore::RemoteFileResult>(declared);
  Declare<audit::Query>(declared);
  Declare<audit::Page>(declared);
  Declare<Dashboard>(declared);
  Declare<DeviceVerification>(declared);
  Declare<ShellOpened>(declared);
  Declare<LocalDirectory>(declared);
  Declare<RemoteTextFile>(declared);
  Declare<DevicePresence>(declared);
  Declare<transport::egress::Interface>(declared);
  Declare<NativeSSHAccess>(declared);
  Declare<AIOperatorContext>(declared);
  Declare<AITaskScope>(declared);
  Declare<AITiming>(declared);
  Declare<AIToolResult>(declared);
  Declare<AIChatResponse>(declared);
  Declare<AIProvidersView>(declared);
  Declare<AIHistorySummary>(declared);
  Declare<AIHistoryView>(declared);
  Declare<desktopai::ProbeResult>(declared);
  Declare<UpdateView>(declared);
  Declare<InstallationInvitation>(declared);
  Declare<SavedInstallation>(declared);
  Declare<ControllerBackupInfo>(declared);
  for (const auto& [name, body] : kPendingRecords) {
    if (!declared.contains(name)) {
      declared[std::string(name)] = "export interface " + std::string(name) + " {\n" + std::string(body) + "}\n";
    }
  }
  const std::string events =
      "export interface PageEvents {\n"
      "  \"shell:data\": " + Declare<ShellEvent>(declared) + ";\n"
      "  \"shell:exit\": ShellEvent;\n"
      "  \"transfer:progress\": " + Declare<TransferProgress>(declared) + ";\n"
      "  \"tunnel:opened\": " + Declare<TunnelOpened>(declared) + ";\n"
      "  \"tunnel:closed\": " + Declare<TunnelClosed>(declared) + ";\n"
      "  \"ai:progress\": " + Declare<AIProgress>(declared) + ";\n"
      "  \"metrics:progress\": " + Declare<MetricsProgress>(declared) + ";\n"
      "  \"network:progress\": NetworkTopology;\n"
      "}\n";

  std::set<std::string> named = {"NetworkTopology"};
  std::string methods;
  for (const MethodRow& r : methodTable()) {
    methods += "  " + r.name + "(";
    for (size_t i = 0; i < r.args.size(); i++) {
      if (i) methods += ", ";
      methods += r.args[i].name + ": " + TSArg(r.args[i]);
      RecordNames(TSArg(r.args[i]), named);
    }
    methods += "): Promise<" + ResultType(r.result) + ">;\n";
    RecordNames(r.result, named);
  }
  for (const std::string& name : named) {
    if (!declared.contains(name)) {
      declared[name] = "export interface " + name + " {\n  [key: string]: unknown;\n}\n";
    }
  }

  std::string s = "// Generated from the page method table; do not edit.\n";
  for (const auto& [name, body] : declared) s += "\n" + body;
  s += "\n" + events;
  s += "\nexport interface DesktopAccess {\n" + methods + "}\n\n";
  s +=
      "export interface DesktopRuntime {\n"
      "  EventsOn<K extends keyof PageEvents>(name: K, callback: (payload: PageEvents[K]) => void): () => void;\n"
      "  BrowserOpenURL(url: string): void;\n"
      "}\n\n"
      "declare global {\n"
      "  interface Window {\n"
      "    go: { desktop: { Access: DesktopAccess } };\n"
      "    runtime: DesktopRuntime;\n"
      "  }\n"
      "}\n";
  return s;
}

}  // namespace quarrix::desktop
