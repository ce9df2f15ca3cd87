// Generated from the page method table; do not edit.

export interface AIChatResponse {
  timing: AITiming;
  scope?: AITaskScope | null;
  history_id?: string;
  history_error?: string;
  task_id?: string;
  phase?: string;
  verified: boolean;
  conversation_id: string;
  message?: string;
  proposal?: AIToolProposal | null;
  tool_result?: AIToolResult | null;
  tool_results?: AIToolResult[] | null;
}

export interface AIHistoryMessage {
  role: string;
  content: string;
  ok?: boolean;
}

export interface AIHistorySummary {
  id: string;
  instance: string;
  title: string;
  updated_at: string;
}

export interface AIHistoryView {
  id: string;
  instance: string;
  title: string;
  updated_at: string;
  messages: AIHistoryMessage[] | null;
  conversation_id?: string;
  read_only: boolean;
}

export interface AIOperatorContext {
  task_id: string;
  conversation_id: string;
  device_instance: string;
  execution_mode: string;
  account: string;
  platform: string;
  paired: boolean;
  live_verified: boolean;
  available: boolean;
  error?: string;
}

export interface AIProgress {
  instance: string;
  response: unknown;
}

export interface AIProviderProfile {
  id: string;
  name: string;
  mode?: string;
  endpoint?: string;
  model?: string;
  cloud_data_consent?: boolean;
  private_http_consent?: boolean;
}

export interface AIProviderProfileView {
  id: string;
  name: string;
  mode?: string;
  endpoint?: string;
  model?: string;
  cloud_data_consent?: boolean;
  private_http_consent?: boolean;
  has_api_key: boolean;
}

export interface AIProvidersView {
  default: AISettingsView;
  providers: AIProviderProfileView[] | null;
  selections: Record<string, string>;
}

export interface AISettings {
  mode?: string;
  endpoint?: string;
  model?: string;
  cloud_data_consent?: boolean;
  private_http_consent?: boolean;
}

export interface AISettingsView {
  mode?: string;
  endpoint?: string;
  model?: string;
  cloud_data_consent?: boolean;
  private_http_consent?: boolean;
  has_api_key: boolean;
}

export interface AITaskScope {
  task_id: string;
  conversation_id: string;
  device_instance: string;
  execution_mode: string;
  account: string;
  platform: string;
}

export interface AITiming {
  model_ms: number;
  tool_ms: number;
  redacted_fields?: number;
  model_calls: number;
  context_bytes: number;
  context_omitted_bytes: number;
  active?: string;
}

export interface AIToolProposal {
  device_instance?: string;
  execution_mode?: string;
  account?: string;
  diff?: string;
  original_sha256?: string;
  plan?: AIToolProposal[] | null;
  scope_version?: number;
  deadline?: string;
  approval_id: string;
  name: string;
  risk: string;
  summary: string;
  backup_path?: string;
  arguments: unknown;
}

export interface AIToolResult {
  duration_ms?: number;
  id?: string;
  outcome?: string;
  error?: string;
  checked_at?: string;
  name: string;
  ok: boolean;
  output: string;
}

export interface Approval {
  id: string;
  grant_id: string;
  grant_name: string;
  instance: string;
  device_name: string;
  operation: string;
  argv?: string[] | null;
  path?: string;
  content_preview?: string;
  content_sha256?: string;
  content_bytes?: number;
  overwrite?: boolean;
  timeout_seconds: number;
  digest: string;
  expires_at: string;
  status: string;
}

export interface AuditRecord {
  sequence: number;
  time: string;
  type: string;
  session_id?: string;
  request_id?: string;
  actor_subject: string;
  actor_instance: string;
  agent_subject: string;
  agent_instance: string;
  result: string;
  reason_code?: string;
  policy_version?: string;
  authorization_kind?: string;
  authorization_id?: string;
  issuer_subject?: string;
  issuer_instance?: string;
  bytes?: number;
  hash: string;
  action?: string;
  resource?: string;
}

export interface CapabilitySettings {
  owner_default?: boolean;
  vibecoding_owner?: boolean | null;
  tunnel_disabled?: boolean;
}

export interface Channel {
  id: string;
  name: string;
  relay_url: string;
  enabled: boolean;
  deleted_at?: string;
}

export interface CheckFinding {
  source: string;
  evidence: string;
  severity: string;
  message: string;
}

export interface CheckPolicy {
  id: string;
  instance: string;
  name: string;
  enabled: boolean;
  interval_minutes: number;
  instruction: string;
  sections: string[] | null;
  cpu_threshold: number;
  memory_threshold: number;
  disk_threshold: number;
  binding: string;
  provider_binding: string;
}

export interface CheckReport {
  policy_id: string;
  instance: string;
  checked_at?: string;
  state: string;
  resource: string;
  security: string;
  code?: string;
  summary?: string;
  findings?: CheckFinding[] | null;
  evidence?: Record<string, string>;
  metrics?: DeviceMetrics | null;
}

export interface CheckStatus {
  policy_id: string;
  instance: string;
  checked_at?: string;
  state: string;
  resource: string;
  security: string;
  code?: string;
}

export interface ChecksView {
  policies: CheckPolicy[] | null;
  statuses: CheckStatus[] | null;
  reports: CheckReport[] | null;
}

export interface ConnectionState {
  instance: string;
  state: string;
  observed_at: string;
  session_id?: string;
  transport?: string;
  profile?: string;
  curve?: string;
}

export interface ControllerBackupInfo {
  subject: string;
  instance: string;
  created_at: string;
  devices: number;
  config_path?: string;
  requires_fresh_verification: boolean;
}

export interface Created {
  grant: Grant;
  code: string;
  instructions: string;
}

export interface Dashboard {
  cached_metrics?: DeviceMetrics[] | null;
  identity?: IdentityView | null;
  devices: DeviceView[] | null;
  audit: AuditRecord[] | null;
  selected_instance?: string;
  configured_instances: string[] | null;
  error?: string;
  build: Info;
}

export interface DelegationResult {
  grant_id: string;
  issuer_subject: string;
  delegate_subject: string;
  delegate_instance: string;
  agent_subject: string;
  agent_instance: string;
  expires_at: string;
}

export interface DesktopConfig {
  relay_address_overrides?: Record<string, string>;
  ai_authorization: Settings;
  p2p_stun?: string[] | null;
  relay_interface?: string;
  transport_mode?: string;
  session_idle_minutes?: number;
  connection_idle_minutes?: number;
  relay_network_notes?: Record<string, RelayNetworkNote>;
  native_ssh_aliases?: Record<string, SSHNames>;
  language?: string;
  state_path: string;
  key_dir: string;
  key_store: string;
  relay_url: string;
  route: string;
  token_file: string;
  relay_ca?: string;
  relay_server_name?: string;
  selected_instance?: string;
  connections?: DeviceConnection[] | null;
  device_labels?: Record<string, DeviceLabel>;
  ai: AISettings;
  ai_providers?: AIProviderProfile[] | null;
  checks?: CheckPolicy[] | null;
  check_states?: Record<string, CheckStatus>;
  ai_selections?: Record<string, string>;
  capabilities: CapabilitySettings;
}

export interface DeviceConnection {
  transport_mode?: string;
  p2p_port_prediction?: boolean;
  subject: string;
  instance: string;
  relay_url: string;
  route: string;
  token_file: string;
  relay_ca?: string;
  relay_server_name?: string;
  owner_enabled?: boolean | null;
  owner_host_alias?: string;
  owner_ssh_user?: string;
  tunnel_enabled?: boolean | null;
}

export interface DeviceLabel {
  name?: string;
  remark?: string;
  category?: string;
  region?: string;
  pinned?: boolean;
  use_count?: number;
  last_used?: string;
}

export interface DeviceMetrics {
  cached?: boolean;
  hostname?: string;
  os_name?: string;
  kernel?: string;
  architecture?: string;
  timezone?: string;
  uptime_seconds?: number;
  cpu_model?: string;
  addresses: HostAddress[] | null;
  disks: DiskUsage[] | null;
  public_ip?: string;
  public_ip_source?: string;
  public_ip_error?: string;
  instance: string;
  platform?: string;
  cpu_cores?: number;
  cpu_load_1m?: number;
  cpu_usage_unavailable?: boolean;
  cpu_usage_percent?: number;
  memory_total_bytes?: number;
  memory_used_bytes?: number;
  disk_total_bytes?: number;
  disk_used_bytes?: number;
  checked_at?: string;
  error?: string;
}

export interface DevicePresence {
  instance: string;
  state: string;
  checked_at: string;
  last_seen_at?: string;
  reason_code?: string;
  error?: string;
}

export interface DeviceTraffic {
  rate_ready: boolean;
  instance: string;
  sent_bytes: number;
  received_bytes: number;
  sent_per_second: number;
  received_per_second: number;
  active: number;
  disconnects: number;
  since: string;
  at: string;
  last_reason?: string;
  last_disconnected?: string;
  scope: string;
  sampled: boolean;
  persistence_error?: boolean;
}

export interface DeviceVerification {
  instance: string;
  result: Verification;
}

export interface DeviceView {
  owner_account?: string;
  path_state?: string;
  transport?: string;
  path_reason?: string;
  endpoint_rtt_ms?: number;
  parent_session_id?: string;
  subject: string;
  instance: string;
  status: string;
  profile: string;
  pairing_id: string;
  diagnostic: boolean;
  shell: boolean;
  file_roots: string[] | null;
  exact_tcp_targets: string[] | null;
  privileged_actions: string[] | null;
  updated_at: string;
  online: boolean;
  verified: boolean;
  session_id?: string;
  curve?: string;
  last_error?: string;
  authorization_kind?: string;
  authorization_id?: string;
  issuer_subject?: string;
  issuer_instance?: string;
  expires_at?: string;
  checked_at?: string;
}

export interface DiskUsage {
  device: string;
  mount: string;
  total_bytes: number;
  used_bytes: number;
}

export interface ExternalAIView {
  settings: Settings;
  grants: Grant[] | null;
  approvals: Approval[] | null;
  error?: string;
}

export interface FleetCoverage {
  instance: string;
  query: string;
  layer: string;
  status: string;
  detail: string;
  evidence_id: string;
  checked_at: string;
}

export interface FleetEvidence {
  id: string;
  instance: string;
  kind: string;
  query?: string;
  layer?: string;
  checked_at: string;
  ok: boolean;
  text: string;
  truncated: boolean;
}

export interface FleetFinding {
  instance: string;
  question: string;
  answer: string;
  status: string;
  evidence_ids: string[] | null;
  evidence_quote: string;
}

export interface FleetInvestigation {
  explanation?: string;
  goal: string;
  questions: string[] | null;
  phase: string;
  round: number;
  findings: FleetFinding[] | null;
  unknowns: string[] | null;
  evidence: FleetEvidence[] | null;
  coverage: FleetCoverage[] | null;
}

export interface FleetReview {
  checkpoint_error?: string;
  investigation?: FleetInvestigation | null;
  id: string;
  mode?: string;
  analysis?: string;
  summary_state?: string;
  summary_model?: FleetSummaryModel | null;
  summary?: string;
  state: string;
  code?: string;
  expires_at: string;
  instruction: string;
  sections: string[] | null;
  devices: FleetReviewDevice[] | null;
}

export interface FleetReviewDevice {
  history_results?: AIToolResult[] | null;
  instance: string;
  name: string;
  scope: AITaskScope;
  provider: string;
  model: string;
  endpoint: string;
  provider_mode: string;
  task?: AIChatResponse | null;
  report: CheckReport;
}

export interface FleetReviewRequest {
  mode?: string;
  instances: string[] | null;
  sections: string[] | null;
  instruction: string;
}

export interface FleetSummaryModel {
  provider: string;
  model: string;
  endpoint: string;
  mode: string;
}

export interface Grant {
  id: string;
  name: string;
  devices: GrantDevice[] | null;
  permission: string;
  created_at: string;
  expires_at?: string;
  revoked_at?: string;
  status: string;
}

export interface GrantDevice {
  subject: string;
  instance: string;
  name: string;
  binding: string;
}

export interface HostActionPreview {
  instance: string;
  platform: string;
  request: HostActionRequest;
  command: string;
  binding: string;
  notice: string;
}

export interface HostActionRequest {
  section: string;
  action: string;
  target: string;
  value: string;
}

export interface HostAddress {
  interface: string;
  address: string;
  scope: string;
}

export interface HostCommandResult {
  instance: string;
  stdout: string;
  stderr: string;
  exit_code: number;
  checked_at: string;
  truncated: boolean;
  execution_mode: string;
}

export interface HostPanel {
  schema: string;
  section: string;
  backend: string;
  columns: string[] | null;
  rows: Record<string, string>[] | null;
  result: HostCommandResult;
  error?: string;
}

export interface IdentityView {
  subject: string;
  role: string;
  namespace: string;
  instance: string;
  keyset_id: string;
  keyset_epoch: number;
  bundle_sha256: string;
  valid_after: string;
  valid_before: string;
  keys: KeyView[] | null;
}

export interface Info {
  component: string;
  version: string;
  commit: string;
  built_at: string;
  toolchain: string;
  os: string;
  arch: string;
}

export interface InstallationInvitation {
  id: string;
  platform?: string;
  architecture?: string;
  command: string;
  subject: string;
  relay_url: string;
  expires_at: number;
}

export interface Interface {
  name: string;
  addresses: string[] | null;
}

export interface KeyView {
  family: string;
  algorithm: string;
  key_id: string;
  bytes: number;
}

export interface LocalDirectory {
  root: string;
  relative: string;
  entries: LocalFileEntry[] | null;
}

export interface LocalFileEntry {
  name: string;
  kind: string;
  size: number;
  mode: number;
  modified_unix_nano: number;
}

export interface MetricsProgress {
  instance: string;
  stage: string;
}

export interface NativeSSHAccess {
  config_path: string;
  entries: NativeSSHEntry[] | null;
}

export interface NativeSSHEntry {
  subject: string;
  instance: string;
  alias: string;
  user: string;
  remote_shell: string;
  history?: string[] | null;
  available: boolean;
  reason?: string;
}

export interface NetworkLink {
  source: string;
  target: string;
  state: string;
  duration_ms?: number;
  observed_ip?: string;
  checked_at: string;
  measurement: string;
  error?: string;
}

export interface NetworkNode {
  transport?: string;
  traffic?: TrafficSample | null;
  id: string;
  kind: string;
  name: string;
  instance?: string;
  relay?: string;
  addresses: HostAddress[] | null;
  transport_peer_ip?: string;
  public_ip?: string;
  address_source?: string;
  address_checked_at?: string;
  pending?: boolean;
  verified: boolean;
  session_id?: string;
  profile?: string;
  checked_at?: string;
  error?: string;
}

export interface NetworkTopology {
  schema: string;
  started_at: string;
  completed_at: string;
  nodes: NetworkNode[] | null;
  links: NetworkLink[] | null;
}

export interface OpsAccountView {
  endpoint: string;
  username: string;
  user_id: string;
  channel_id: string;
  session_ref?: string;
  default_channel_id?: string;
  signed_in: boolean;
  user?: unknown;
  channels: Channel[] | null;
  error?: string;
}

export interface OpsSupportSummary {
  schema: string;
  time: string;
  version: string;
  service_mode: string;
  account_state: string;
  node_name?: string;
  paired_devices: number;
  error_code?: string;
}

export interface Page {
  records: AuditRecord[] | null;
  total: number;
  has_more: boolean;
  next_before?: number;
  snapshot_sequence: number;
}

export interface ProbeResult {
  connected: boolean;
  model_responded: boolean;
  tools: boolean;
  code: string;
}

export interface Query {
  agent_instance?: string;
  unassigned?: boolean;
  result?: string;
  since?: string;
  until?: string;
  before_sequence?: number;
  snapshot_sequence?: number;
  limit: number;
}

export interface RelayNetworkNote {
  addresses: HostAddress[] | null;
  recorded_at: string;
}

export interface RemoteDesktopOpened {
  mode?: string;
  id: string;
  instance?: string;
  listen: string;
  target: string;
  protocol: string;
  expires_at: string;
}

export interface RemoteFileEntry {
  name: string;
  kind: string;
  size: number;
  mode: number;
  modified_unix_nano: number;
  sha256?: string;
}

export interface RemoteFileResult {
  session_id: string;
  request_id: string;
  entries?: RemoteFileEntry[] | null;
  entry?: RemoteFileEntry | null;
}

export interface RemoteTextFile {
  path: string;
  content: string;
  sha256: string;
  bytes: number;
}

export interface SSHNames {
  current?: string;
  history?: string[] | null;
  deleted?: string[] | null;
}

export interface SavedFleetTask {
  version: number;
  updated_at: string;
  review: FleetReview;
}

export interface SavedInstallation {
  id: string;
  subject: string;
  platform: string;
  expires_at: number;
  state: string;
}

export interface Settings {
  enabled: boolean;
  default_hours: number;
}

export interface ShellEvent {
  id: string;
  instance?: string;
  data?: string;
  error?: string;
  code?: number;
  signal?: number;
}

export interface ShellOpened {
  id: string;
  instance?: string;
  session_id: string;
  curve: string;
  profile: string;
}

export interface TrafficSample {
  sent_bytes: number;
  received_bytes: number;
  at: string;
  source: string;
  since: string;
  active: number;
  disconnects: number;
  last_reason?: string;
  last_disconnected?: string;
}

export interface TransferProgress {
  instance?: string;
  kind: string;
  done: number;
  total: number;
}

export interface TransferResult {
  session_id: string;
  request_id: string;
  bytes: number;
  sha256?: string;
}

export interface TunnelClosed {
  id: string;
  instance: string;
  error: string;
}

export interface TunnelOpened {
  mode?: string;
  id: string;
  instance?: string;
  listen: string;
  target: string;
}

export interface UpdateView {
  current: string;
  version?: string;
  state: string;
  checked_at?: string;
  error?: string;
  done: number;
  total: number;
  notes_url?: string;
  rollback_available: boolean;
}

export interface Verification {
  path_state?: string;
  transport?: string;
  path_reason?: string;
  endpoint_rtt_ms?: number;
  parent_session_id?: string;
  online: boolean;
  verified: boolean;
  session_id?: string;
  curve?: string;
  profile?: string;
  error?: string;
  checked_at?: string;
}

export interface PageEvents {
  "shell:data": ShellEvent;
  "shell:exit": ShellEvent;
  "transfer:progress": TransferProgress;
  "tunnel:opened": TunnelOpened;
  "tunnel:closed": TunnelClosed;
  "ai:progress": AIProgress;
  "metrics:progress": MetricsProgress;
  "network:progress": NetworkTopology;
}

export interface DesktopAccess {
  Unlock(): Promise<void>;
  IsUnlocked(): Promise<boolean>;
  AcknowledgeUpdateStartup(): Promise<void>;
  GetConfig(): Promise<DesktopConfig>;
  SaveConfig(configuration: DesktopConfig): Promise<void>;
  GetDashboard(): Promise<Dashboard>;
  VerifyDevice(instance: string): Promise<Verification>;
  VerifyAllDevices(): Promise<DeviceVerification[] | null>;
  RetireDevice(instance: string): Promise<void>;
  InitIdentity(subject: string, namespace: string): Promise<IdentityView>;
  ExportIdentity(outputPath: string): Promise<void>;
  ExportAudit(outputPath: string): Promise<void>;
  ReadAuditPage(query: Query): Promise<Page>;
  ExportDeviceInventory(outputPath: string): Promise<void>;
  PairingRequest(agentIdentityBundlePath: string, requestOutputPath: string): Promise<void>;
  PairingConfirm(requestPath: string, responsePath: string, confirmationOutputPath: string): Promise<void>;
  PairingComplete(requestPath: string, responsePath: string, confirmationPath: string, receiptPath: string): Promise<DeviceView>;
  GrantDelegation(delegateIdentityBundlePath: string, outputPath: string, validHours: number, diagnostic: boolean, shell: boolean, files: boolean, tcpTunnel: boolean): Promise<DelegationResult>;
  InstallDelegation(signedGrantPath: string): Promise<DelegationResult>;
  CreateDelegationRevocation(signedGrantPath: string, reason: string, outputPath: string): Promise<DelegationResult>;
  UpdateDeviceLabel(instance: string, name: string, remark: string): Promise<void>;
  UpdateDeviceDetails(instance: string, name: string, remark: string, category: string, pinned: boolean): Promise<void>;
  UpdateDeviceRegion(instance: string, region: string): Promise<void>;
  UpdateDeviceOrganization(instance: string, category: string, pinned: boolean): Promise<void>;
  RecordDeviceUse(instance: string): Promise<void>;
  SwitchWorkspace(instance: string): Promise<void>;
  SelectDevice(instance: string): Promise<void>;
  SetWorkspaceConnectionInterest(instance: string, interested: boolean): Promise<void>;
  StartShell(rows: number, columns: number): Promise<ShellOpened>;
  StartShellForDevice(instance: string, rows: number, columns: number): Promise<ShellOpened>;
  WriteShell(shellId: string, input: string): Promise<void>;
  ResizeShell(shellId: string, rows: number, columns: number): Promise<void>;
  StopShell(shellId: string): Promise<void>;
  UploadFile(localPath: string, remotePath: string, overwrite: boolean): Promise<TransferResult>;
  DownloadFile(remotePath: string, localPath: string): Promise<TransferResult>;
  UploadLocalFile(localAreaPath: string, remotePath: string, overwrite: boolean): Promise<TransferResult>;
  DownloadRemoteToLocal(remotePath: string, localAreaPath: string, replaceExisting: boolean): Promise<TransferResult>;
  ChooseLocalDirectory(dialogTitle: string): Promise<LocalDirectory>;
  OpenLocalDirectory(rootDirectory: string): Promise<LocalDirectory>;
  ListLocalDirectory(localAreaPath: string): Promise<LocalDirectory>;
  ListRemoteDirectory(remotePath: string): Promise<RemoteFileResult>;
  MakeRemoteDirectory(remotePath: string): Promise<RemoteFileResult>;
  RenameRemotePath(oldRemotePath: string, newRemotePath: string, replace: boolean): Promise<RemoteFileResult>;
  RemoveRemotePath(remotePath: string): Promise<RemoteFileResult>;
  OpenRemoteText(remotePath: string): Promise<RemoteTextFile>;
  SaveRemoteText(remotePath: string, content: string, expectedSHA256: string, force: boolean): Promise<TransferResult>;
  StartTunnel(listenAddress: string, targetAddress: string, minutes: number): Promise<TunnelOpened>;
  StartTunnelForDevice(instance: string, listenAddress: string, targetAddress: string, minutes: number): Promise<TunnelOpened>;
  StopTunnel(tunnelId: string): Promise<void>;
  GetFleetPresence(): Promise<DevicePresence[] | null>;
  GetConnectionEvidence(): Promise<Record<string, Verification>>;
  GetConnectionStates(): Promise<Record<string, ConnectionState>>;
  GetRelayInterfaces(): Promise<Interface[] | null>;
  ChooseOpenFile(dialogTitle: string): Promise<string>;
  ChooseSaveFile(dialogTitle: string, suggestedFileName: string): Promise<string>;
  ChooseRecoveryParent(): Promise<string>;
  SetOwnerFileMode(instance: string, sshAlias: string, enabled: boolean): Promise<void>;
  ListRemoteDirectoryForDevice(instance: string, remotePath: string): Promise<RemoteFileResult>;
  MakeRemoteDirectoryForDevice(instance: string, remotePath: string): Promise<RemoteFileResult>;
  RenameRemotePathForDevice(instance: string, oldRemotePath: string, newRemotePath: string, replace: boolean): Promise<RemoteFileResult>;
  RemoveRemotePathForDevice(instance: string, remotePath: string): Promise<RemoteFileResult>;
  OpenRemoteTextForDevice(instance: string, remotePath: string): Promise<RemoteTextFile>;
  SaveRemoteTextForDevice(instance: string, remotePath: string, content: string, expectedSHA256: string, force: boolean): Promise<TransferResult>;
  UploadFileForDevice(instance: string, localPath: string, remotePath: string, overwrite: boolean): Promise<TransferResult>;
  DownloadFileForDevice(instance: string, remotePath: string, localPath: string): Promise<TransferResult>;
  UploadLocalFileForDevice(instance: string, localAreaPath: string, remotePath: string, overwrite: boolean): Promise<TransferResult>;
  DownloadRemoteToLocalForDevice(instance: string, remotePath: string, localAreaPath: string, replaceExisting: boolean): Promise<TransferResult>;
  GetNativeSSHAccess(): Promise<NativeSSHAccess>;
  PrepareNativeSSHAccess(): Promise<NativeSSHAccess>;
  OpenNativeSSH(instance: string): Promise<void>;
  UpdateNativeSSHName(instance: string, newSSHAlias: string): Promise<NativeSSHAccess>;
  DeleteNativeSSHHistory(instance: string, historicalSSHAlias: string): Promise<NativeSSHAccess>;
  OwnerSSHForwardCommand(instance: string, listenAddress: string, targetAddress: string): Promise<string>;
  StartEmbeddedOwnerShell(instance: string, sshAlias: string, rows: number, columns: number): Promise<ShellOpened>;
  OpenOwnerSSHTerminal(tunnelId: string, sshAlias: string): Promise<void>;
  StartOwnerSSHTunnel(instance: string): Promise<TunnelOpened>;
  OpenNativeOwnerShell(instance: string): Promise<TunnelOpened>;
  OpenNativeShell(instance: string): Promise<void>;
  StartRemoteDesktop(instance: string, protocol: string, servicePort: number): Promise<RemoteDesktopOpened>;
  OpenRemoteDesktop(sessionId: string): Promise<void>;
  GetRemoteDesktopSessions(): Promise<RemoteDesktopOpened[] | null>;
  RunHostCommand(instance: string, platform: string, commandText: string): Promise<HostCommandResult>;
  ReadHostSnapshot(instance: string, platform: string, section: string): Promise<HostCommandResult>;
  ReadHostPanel(instance: string, platform: string, section: string): Promise<HostPanel>;
  PreviewHostAction(instance: string, platform: string, request: HostActionRequest): Promise<HostActionPreview>;
  ApplyHostAction(reviewedPreview: HostActionPreview): Promise<HostCommandResult>;
  GetDeviceMetrics(instance: string): Promise<DeviceMetrics>;
  GetFleetMetrics(): Promise<DeviceMetrics[] | null>;
  GetDeviceTraffic(instance: string): Promise<DeviceTraffic>;
  RefreshNetworkTopology(): Promise<NetworkTopology>;
  CancelNetworkTopology(): Promise<void>;
  SetRelayNetworkAddresses(relay: string, addressText: string): Promise<void>;
  AIChat(conversationId: string, message: string): Promise<AIChatResponse>;
  AIChatForDevice(conversationId: string, instance: string, message: string): Promise<AIChatResponse>;
  ApproveAITool(conversationId: string, approvalId: string): Promise<AIChatResponse>;
  ApproveAITask(conversationId: string, approvalId: string): Promise<AIChatResponse>;
  RejectAITool(conversationId: string, approvalId: string): Promise<AIChatResponse>;
  CancelAIForDevice(instance: string): Promise<void>;
  StopAIForDevice(instance: string): Promise<void>;
  ResetAIConversation(conversationId: string): Promise<void>;
  GetAIOperatorContext(instance: string): Promise<AIOperatorContext>;
  GetAISettings(): Promise<AISettingsView>;
  SaveAISettings(settings: AISettings): Promise<void>;
  SaveAISettingsWithKey(settings: AISettings, apiKey: string): Promise<void>;
  SetAIAPIKey(apiKey: string): Promise<void>;
  DeleteAIAPIKey(): Promise<void>;
  GetAIProviders(): Promise<AIProvidersView>;
  SaveAIProvider(profile: AIProviderProfile, apiKey: string): Promise<void>;
  DeleteAIProvider(profileId: string): Promise<void>;
  DeleteAIProviderKey(profileId: string): Promise<void>;
  SelectAIProviderForDevice(instance: string, profileId: string): Promise<void>;
  TestAIProvider(): Promise<ProbeResult>;
  TestAIProviderProfile(profileId: string): Promise<ProbeResult>;
  ListAIHistory(instance: string): Promise<AIHistorySummary[] | null>;
  OpenAIHistory(instance: string, historyId: string): Promise<AIHistoryView>;
  RenameAIHistory(instance: string, historyId: string, title: string): Promise<void>;
  DeleteAIHistory(instance: string, historyId: string): Promise<void>;
  GetExternalAIAuthorizations(): Promise<ExternalAIView>;
  SaveExternalAISettings(settings: Settings): Promise<void>;
  CreateExternalAIAuthorization(deviceInstances: string[], permission: string, hours: number, name: string): Promise<Created>;
  RevokeExternalAIAuthorization(grantId: string): Promise<void>;
  DecideExternalAIOperation(approvalId: string, approve: boolean): Promise<void>;
  GetChecks(): Promise<ChecksView>;
  SaveCheckPolicy(policy: CheckPolicy, approved: boolean): Promise<void>;
  DeleteCheckPolicy(policyId: string): Promise<void>;
  RunCheckNow(policyId: string): Promise<void>;
  PrepareFleetReview(request: FleetReviewRequest): Promise<FleetReview>;
  StartFleetReview(taskId: string): Promise<FleetReview>;
  GetFleetReview(): Promise<FleetReview>;
  CancelFleetReview(taskId: string): Promise<void>;
  ResolveFleetApproval(taskId: string, instance: string, approvalId: string, approve: boolean, wholePlan: boolean): Promise<FleetReview>;
  ListSavedFleetTasks(): Promise<SavedFleetTask[] | null>;
  GetSavedFleetTask(taskId: string): Promise<SavedFleetTask>;
  DeleteSavedFleetTask(taskId: string): Promise<void>;
  CreateInstallationInvitation(installationName: string): Promise<InstallationInvitation>;
  CreateInstallationInvitationForPlatform(installationName: string, platform: string): Promise<InstallationInvitation>;
  GetInstallationInvitation(invitationId: string): Promise<InstallationInvitation>;
  ApproveInstallation(invitationId: string, fingerprint: string): Promise<void>;
  ResumeInstallation(installationId: string): Promise<InstallationInvitation>;
  ListSavedInstallations(): Promise<SavedInstallation[] | null>;
  GetInstallationRelay(): Promise<string>;
  GetInstallationServiceLabel(): Promise<string>;
  GetOpsAccount(): Promise<OpsAccountView>;
  LoginOpsAccount(serviceEndpoint: string, username: string, password: string): Promise<OpsAccountView>;
  RegisterOpsAccount(serviceEndpoint: string, username: string, displayName: string, password: string): Promise<OpsAccountView>;
  LogoutOpsAccount(): Promise<void>;
  SelectOpsChannel(channelId: string): Promise<void>;
  GetOpsSupportSummary(): Promise<OpsSupportSummary>;
  ExportControllerBackup(outputPath: string, password: string): Promise<ControllerBackupInfo>;
  InspectControllerBackup(backupPath: string, password: string): Promise<ControllerBackupInfo>;
  RestoreControllerBackup(backupPath: string, password: string, newRecoveryDirectory: string): Promise<ControllerBackupInfo>;
  ActivateRestoredController(restoredConfigurationPath: string): Promise<void>;
  GetDesktopUpdate(): Promise<UpdateView>;
  CheckDesktopUpdate(): Promise<UpdateView>;
  DownloadDesktopUpdate(): Promise<void>;
  InstallDesktopUpdate(): Promise<void>;
  RollbackDesktopUpdate(): Promise<void>;
  CancelDesktopUpdate(): Promise<void>;
}

export interface DesktopRuntime {
  EventsOn<K extends keyof PageEvents>(name: K, callback: (payload: PageEvents[K]) => void): () => void;
  BrowserOpenURL(url: string): void;
}

declare global {
  interface Window {
    go: { desktop: { Access: DesktopAccess } };
    runtime: DesktopRuntime;
  }
}
