// The interface's one way to the network: `apiFetch` and the table of calls `api`, which never reject
// and resolve to the server's parsed answer or to a failure value; and `postStream` for the chat's
// streamed turns, which the caller reads as they come.
import type {
  ApiEnvelope,
  AppendMessageBody,
  AttachResult,
  BenchmarkReq,
  BenchmarkRun,
  Catalog,
  CatalogStatus,
  ChatSession,
  ChatSessionSummary,
  ChatMessage,
  ChatSettings,
  CreateSessionBody,
  DownloadRecord,
  DownloadStartReq,
  FitVerdict,
  HardwareSnapshot,
  InstalledModel,
  NetLogEntry,
  OllamaAdoptReq,
  OllamaModel,
  RelocateResult,
  RuntimeStatus,
  TelemetryPreview,
  TelemetryStatus,
} from './types';

declare global {
  interface Window {
    /** Defined by the desktop window before the page's scripts run; never present in a plain browser. */
    __VARNO_BRIDGE__?: unknown;
  }
}

/** The API's origin: the local server inside the desktop window, the page's own origin elsewhere. */
export const apiBase: string =
  typeof window !== 'undefined' && window.__VARNO_BRIDGE__ !== undefined ? 'http://127.0.0.1:9518' : '';

function messageOf(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return '';
}

/**
 * Sends one request to `apiBase` + `path` and resolves to the parsed JSON body, whatever the HTTP status.
 * A body that is not JSON becomes a failure value carrying the body text ("HTTP {status}" when empty);
 * a request that cannot be sent or read becomes a failure value carrying the error's message.
 */
export function apiFetch<T>(path: string, options: RequestInit = {}): Promise<ApiEnvelope<T>> {
  return request<T>(path, options, null);
}

/** The last answer of a polled route: its body text and what that text parsed to. */
interface Kept {
  text: string;
  value: unknown;
}

/** One entry per polled route (a fixed handful of paths), so this never grows with what is opened. */
const lastAnswers = new Map<string, Kept>();

async function request<T>(path: string, options: RequestInit, keep: Map<string, Kept> | null): Promise<ApiEnvelope<T>> {
  const headers = new Headers({ 'Content-Type': 'application/json' });
  if (options.headers) new Headers(options.headers).forEach((value, name) => headers.set(name, value));
  let status: number;
  let text: string;
  try {
    const res = await fetch(apiBase + path, { ...options, method: options.method ?? 'GET', headers });
    status = res.status;
    text = await res.text();
  } catch (err) {
    return { ok: false, error: messageOf(err) || 'network error' };
  }
  const kept = keep?.get(path);
  if (kept !== undefined && kept.text === text) return kept.value as ApiEnvelope<T>;
  try {
    const value = JSON.parse(text) as ApiEnvelope<T>;
    keep?.set(path, { text, value });
    return value;
  } catch {
    return { ok: false, error: text === '' ? `HTTP ${status}` : text };
  }
}

/**
 * A GET of a route the views poll. An answer whose body is the same text as the route's last one resolves
 * to the very value that one parsed to, unparsed: a view that stores it sets its state to what it already
 * holds, which React skips (no render, nothing drawn). Callers never change an answer in place.
 */
function polled<T>(path: string) {
  return request<T>(path, {}, lastAnswers);
}

/**
 * Posts `body` as JSON to `url` and resolves to the answer as soon as it starts, for the caller to read its
 * stream. Unlike `apiFetch` it rejects, with the network's error, when the request cannot be sent.
 */
export function postStream(url: string, body: object, headers: Record<string, string> = {}): Promise<Response> {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body),
  });
}

/** The query of the fit routes: `ctx`, then `kvTypeBytes`, each only when given and not 0. */
export function fitQuery(ctx?: number, kvTypeBytes?: number): string {
  const parts: string[] = [];
  if (ctx) parts.push(`ctx=${ctx}`);
  if (kvTypeBytes) parts.push(`kvTypeBytes=${kvTypeBytes}`);
  return parts.length > 0 ? `?${parts.join('&')}` : '';
}

function get<T>(path: string) {
  return apiFetch<T>(path);
}

function post<T>(path: string, body?: object) {
  return apiFetch<T>(path, body === undefined ? { method: 'POST' } : { method: 'POST', body: JSON.stringify(body) });
}

function del<T>(path: string) {
  return apiFetch<T>(path, { method: 'DELETE' });
}

/** Every API call of the views. Ids go into paths as they are. */
export const api = {
  hardware: () => polled<HardwareSnapshot>('/api/hardware'),
  catalog: () => get<Catalog>('/api/catalog'),
  catalogStatus: () => polled<CatalogStatus>('/api/catalog/status'),
  verdicts: (ctx?: number, kvTypeBytes?: number) => get<FitVerdict[]>('/api/fit/verdicts' + fitQuery(ctx, kvTypeBytes)),
  library: () => polled<InstalledModel[]>('/api/library'),
  libraryDir: () => get<string>('/api/library/dir'),
  relocateLibrary: (path: string) => post<RelocateResult>('/api/library/relocate', { path }),
  localVerdict: (id: string, ctx?: number, kvTypeBytes?: number) =>
    get<FitVerdict>(`/api/fit/local/${id}` + fitQuery(ctx, kvTypeBytes)),
  deleteModel: (id: string) => post<boolean>(`/api/library/delete/${id}`),
  downloads: () => polled<DownloadRecord[]>('/api/downloads'),
  startDownload: (req: DownloadStartReq) => post<DownloadRecord>('/api/downloads/start', req),
  cancelDownload: (id: string) => del<boolean>(`/api/downloads/${id}/cancel`),
  pauseDownload: (id: string) => post<boolean>(`/api/downloads/${id}/pause`),
  resumeDownload: (id: string) => post<boolean>(`/api/downloads/${id}/resume`),
  ollamaModels: () => get<OllamaModel[]>('/api/ollama/models'),
  ollamaAdopt: (req: OllamaAdoptReq) => post<InstalledModel>('/api/ollama/adopt', req),
  runtimeLoad: (id: string, ctx?: number, kvTypeBytes?: number) =>
    post<RuntimeStatus>(`/api/runtime/load/${id}` + fitQuery(ctx, kvTypeBytes)),
  runtimeStatus: () => polled<RuntimeStatus>('/api/runtime/status'),
  /** The running inference server's key (null when none runs); never kept by the browser. */
  runtimeKey: () => apiFetch<string | null>('/api/runtime/key', { cache: 'no-store' }),
  benchmark: (req: BenchmarkReq) => post<BenchmarkRun>('/api/runtime/benchmark', req),
  networkLog: () => polled<NetLogEntry[]>('/api/privacy/network-log'),
  telemetryStatus: () => polled<TelemetryStatus>('/api/privacy/telemetry/status'),
  telemetryToggle: (enabled: boolean) => post<TelemetryStatus>('/api/privacy/telemetry/toggle', { enabled }),
  telemetryPreview: () => get<TelemetryPreview>('/api/privacy/telemetry/preview'),
  chatSessions: () => get<ChatSessionSummary[]>('/api/chat/sessions'),
  createChatSession: (body: CreateSessionBody) => post<ChatSession>('/api/chat/sessions', body),
  chatSession: (id: string) => get<ChatSession>(`/api/chat/sessions/${id}`),
  appendChatMessage: (id: string, body: AppendMessageBody) =>
    post<ChatMessage>(`/api/chat/sessions/${id}/messages`, body),
  renameChatSession: (id: string, title: string) => post<boolean>(`/api/chat/sessions/${id}/rename`, { title }),
  updateChatSettings: (id: string, settings: ChatSettings) =>
    post<boolean>(`/api/chat/sessions/${id}/settings`, settings),
  deleteChatSession: (id: string) => del<boolean>(`/api/chat/sessions/${id}`),
  /** Makes no request: the address the chat view posts its agent turn to and reads the stream from. */
  agentUrl: () => `${apiBase}/api/chat/agent`,
  toolDecision: (callId: string, approved: boolean) => post<boolean>('/api/tools/decision', { callId, approved }),
  attachFile: (id: string, name: string, contentBase64: string) =>
    post<AttachResult>(`/api/chat/sessions/${id}/files`, { name, contentBase64 }),
};
