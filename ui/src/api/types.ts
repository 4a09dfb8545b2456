// The JSON forms of the local API as the interface reads them. Field names are the server's.

/**
 * The body of every successful `/api` answer that is not an event stream. `data` is null only where the
 * route's type says so (`T` includes null).
 */
export interface ApiSuccess<T> {
  ok: true;
  data: T;
  error: null;
}

/**
 * A failed answer: the server's (`data` null, with its error text) or one the client makes itself when a
 * request fails or its answer is not JSON (no `data` key).
 */
export interface ApiFailure {
  ok: false;
  data?: null;
  error: string;
}

/**
 * The body of every `/api` answer that is not an event stream, told apart by `ok`; also what `apiFetch`
 * resolves to.
 */
export type ApiEnvelope<T> = ApiSuccess<T> | ApiFailure;

// ---- hardware ----

export interface GpuTelemetry {
  vramUsedBytes: number;
  vramFreeBytes: number;
  utilizationPercent: number;
  temperatureC: number;
  powerWatts: number;
  coreClockMhz: number;
  memClockMhz: number;
}

export interface GpuInfo {
  name: string;
  pciId: string | null;
  architecture: string | null;
  computeCapability: string | null;
  driverVersion: string | null;
  cudaVersion: string | null;
  totalVramBytes: number;
  telemetry: GpuTelemetry;
}

export interface CpuInfo {
  brand: string;
  usagePercent: number;
  coreCount: number;
  threadCount: number;
}

export interface RamInfo {
  totalBytes: number;
  availableBytes: number;
  usedBytes: number;
}

export interface DiskInfo {
  mount: string;
  totalBytes: number;
  freeBytes: number;
  kind: 'SSD' | 'HDD' | 'Unknown';
}

export interface HardwareSnapshot {
  gpus: GpuInfo[];
  primaryGpuIndex: number | null;
  cpu: CpuInfo;
  ram: RamInfo;
  disks: DiskInfo[];
}

// ---- fit verdicts ----

export type FitVerdictKind =
  | 'FITS_FULLY'
  | 'FITS_TIGHT'
  | 'GPU_CPU_SPLIT'
  | 'CPU_ONLY'
  | 'EXCEEDS_MACHINE'
  | 'UNVERIFIED_ARCH';

export interface FitBreakdown {
  weightsBytes: number;
  kvBytes: number;
  computeBufferBytes: number;
  cudaOverheadBytes: number;
  totalNeedBytes: number;
}

export interface FitVerdict {
  modelId: string;
  quantLabel: string;
  verdict: FitVerdictKind;
  nGpuLayers: number;
  breakdown: FitBreakdown | null;
  explainability: string;
}

// ---- catalog ----

export interface Capabilities {
  tools: boolean;
  reasoning: boolean;
  vision: boolean;
}

export interface Quant {
  label: string;
  bytes: number;
  sha256: string;
}

export interface CatalogEntry {
  id: string;
  family: string;
  params: string;
  capabilities: Capabilities;
  quants: Quant[];
}

export interface Catalog {
  entries: CatalogEntry[];
  source: 'generated' | 'huggingface' | 'empty' | string;
  verifiedSignature: string | null;
  revision: number;
}

export interface CatalogStatus {
  discovering: boolean;
  source: string | null;
  revision: number | null;
}

// ---- downloads and library ----

export type ModelSource = 'downloaded' | 'adopted';

export interface InstalledModel {
  id: string;
  modelId: string;
  quantLabel: string;
  path: string;
  bytes: number;
  sha256: string;
  source: ModelSource;
  installedAt: string;
  ollamaTag: string | null;
  ollamaDigest: string | null;
  architecture: string | null;
  needsNewerRuntime: boolean;
}

export interface RelocateResult {
  libraryDir: string;
  movedFiles: number;
}

export type DownloadStatus = 'queued' | 'active' | 'paused' | 'completed' | 'failed' | 'cancelled' | 'quarantined';

export interface DownloadRecord {
  id: string;
  modelId: string;
  quantLabel: string;
  url: string;
  targetPath: string;
  totalBytes: number;
  receivedBytes: number;
  sha256Expected: string;
  status: DownloadStatus;
  startedAt: string;
  updatedAt: string;
  error: string | null;
  throughputBps: number;
  etaSeconds: number | null;
}

export interface DownloadStartReq {
  modelId: string;
  quantLabel: string;
}

export interface OllamaModel {
  name: string;
  tag: string;
  digest: string;
  sizeBytes: number;
  blobPath: string;
  architecture: string | null;
  families: string[];
  parameterSize: string | null;
  quantization: string | null;
  sameVolumeAsLibrary: boolean;
  adoptable: boolean;
  adoptReason: string | null;
  needsNewerRuntime: boolean;
}

export interface OllamaAdoptReq {
  name: string;
  tag: string;
  mode?: string;
}

// ---- runtime ----

export type RuntimeKind = 'stopped' | 'starting' | 'running' | 'error';

export interface RuntimeStatus {
  kind: RuntimeKind;
  modelId: string | null;
  quantLabel: string | null;
  port: number | null;
  supportsTools: boolean;
}

export interface BenchmarkReq {
  modelId: string;
  quantLabel: string;
  contextLength: number;
}

export interface BenchmarkRun {
  modelId: string;
  quantLabel: string;
  contextLength: number;
  promptTokens: number;
  genTokens: number;
  promptEvalTokPerS: number;
  genTokPerS: number;
  warm: boolean;
  durationMs: number;
  runAt: string;
}

// ---- privacy ----

export interface TelemetryStatus {
  enabled: boolean;
  lastPreviewPayload: string | null;
  lastPreviewAt: string | null;
}

export interface TelemetryPreview {
  endpoint: string;
  payload: string;
  byteSize: number;
  shownAt: string;
}

export interface NetLogEntry {
  id: number;
  ts: string;
  method: string;
  url: string;
  purpose: 'catalog' | 'download' | 'tool:search' | 'tool:fetch_url' | string;
  bytesOut: number;
  bytesIn: number;
  status: number | null;
  note: string | null;
}

// ---- chat ----

/** The settings of one chat, as the settings route and session creation take them. */
export interface ChatSettings {
  systemPrompt: string;
  temperature: number;
  topP: number;
  maxTokens: number;
  modelId?: string | null;
  workspace?: string | null;
  webEnabled: boolean;
  autoApprove: boolean;
}

export interface CreateSessionBody extends ChatSettings {
  title: string;
}

export interface ChatSessionSummary {
  id: string;
  title: string;
  messageCount: number;
  updatedAt: string;
}

export interface ChatMessage {
  id?: string;
  role: string;
  content: string;
  reasoning: string | null;
  tools: string | null;
  ordinal?: number;
  createdAt?: string;
}

export interface ChatSession {
  id: string;
  title: string;
  systemPrompt: string;
  temperature: number;
  topP: number;
  maxTokens: number;
  modelId?: string | null;
  workspace: string | null;
  webEnabled: boolean;
  autoApprove: boolean;
  createdAt?: string;
  updatedAt?: string;
  /** Only in the detail answer. */
  messages?: ChatMessage[];
}

export interface AppendMessageBody {
  role: string;
  content: string;
  reasoning?: string | null;
  tools?: string | null;
}

export interface AttachResult {
  name: string;
  bytes: number;
}

/** One turn of the history sent to the agent. */
export interface AgentTurn {
  role: string;
  content: string;
}

/** One frame of the agent's event stream. */
export type AgentEvent =
  | { type: 'token'; text: string }
  | { type: 'tool_call'; callId: string; name: string; args: unknown }
  | { type: 'confirm'; callId: string; name: string; args: unknown }
  | { type: 'tool_result'; callId: string; name: string; ok: boolean; result: string }
  | { type: 'error'; message: string }
  | { type: 'done' };
