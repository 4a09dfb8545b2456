// Reads a streamed answer line by line, as both chat roads send it: "data: ..." lines between blank
// lines, keep-alive comments and other lines skipped. The turn ends only when the body ends.

/**
 * Calls `onPayload` with the trimmed text after "data:" of every non-empty data line of the body.
 * Fails with "HTTP {status}" for an answer outside 2xx, and with the network's error when reading breaks.
 */
export async function readDataLines(res: Response, onPayload: (payload: string) => void): Promise<void> {
  if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`);
  const handle = (piece: string) => {
    const line = piece.trim();
    if (!line.startsWith('data:')) return;
    const payload = line.slice(5).trim();
    if (payload !== '') onPayload(payload);
  };
  if (res.body === null) return;
  const reader = res.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let buffer = '';
  for (;;) {
    const { done, value } = await reader.read();
    if (done) {
      buffer += decoder.decode();
      handle(buffer);
      return;
    }
    buffer += decoder.decode(value, { stream: true });
    const pieces = buffer.split('\n');
    buffer = pieces.pop() ?? '';
    for (const piece of pieces) handle(piece);
  }
}
