// The HTTPS/WebSocket front of the test media server: join and resume on
// /rtc/v1 (one peer connection, the join request in the URL) and /rtc (two
// peer connections, query fields), the validate endpoints, and the loopback
// control interface.
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { createServer } from 'node:https';
import { gunzipSync } from 'node:zlib';
import { JoinRequest, WrappedJoinRequest, WrappedJoinRequest_Compression } from '@livekit/protocol';
import { WebSocketServer } from 'ws';
import { MediaServerCore, SignalError } from './sfu.mjs';
import { GrantError, tokenOf, verifyGrant } from './token.mjs';

const MAX_URL_LENGTH = 16 * 1024;
const MAX_JOIN_REQUEST_BYTES = 32 * 1024;
const MAX_CONTROL_BODY = 4096;

// Decodes the `join_request` parameter of the single-connection join:
// base64url of a WrappedJoinRequest whose payload may be gzipped.
export function decodeJoinRequest(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length > MAX_URL_LENGTH) throw new SignalError('bad join request');
  let wrapped;
  try {
    wrapped = WrappedJoinRequest.fromBinary(Buffer.from(text, 'base64url'));
  } catch {
    throw new SignalError('bad join request');
  }
  let bytes = wrapped.joinRequest;
  if (wrapped.compression === WrappedJoinRequest_Compression.GZIP) {
    try {
      bytes = gunzipSync(bytes, { maxOutputLength: MAX_JOIN_REQUEST_BYTES });
    } catch {
      throw new SignalError('bad join request');
    }
  } else if (bytes.length > MAX_JOIN_REQUEST_BYTES) {
    throw new SignalError('bad join request');
  }
  try {
    return JoinRequest.fromBinary(bytes);
  } catch {
    throw new SignalError('bad join request');
  }
}

function parseRequestUrl(req) {
  if (!req.url || req.url.length > MAX_URL_LENGTH) return null;
  try {
    return new URL(req.url, 'https://127.0.0.1');
  } catch {
    return null;
  }
}

// The join parameters of /rtc/v1 (a JoinRequest) and of /rtc (query fields).
function joinParams(path, url) {
  if (path === 'v1') {
    const join = decodeJoinRequest(url.searchParams.get('join_request'));
    return {
      single: true,
      reconnect: join.reconnect,
      sid: join.participantSid,
      autoSubscribe: join.connectionSettings?.autoSubscribe ?? true,
      clientInfo: join.clientInfo ?? null,
      publisherOffer: join.publisherOffer ?? null,
      addTrackRequests: join.addTrackRequests,
    };
  }
  const clientProtocol = Number.parseInt(url.searchParams.get('client_protocol') ?? '', 10);
  return {
    single: false,
    reconnect: url.searchParams.get('reconnect') === '1',
    sid: url.searchParams.get('sid') ?? '',
    autoSubscribe: url.searchParams.get('auto_subscribe') !== '0',
    clientInfo: { clientProtocol: Number.isSafeInteger(clientProtocol) ? clientProtocol : 0 },
    publisherOffer: null,
    addTrackRequests: [],
  };
}

function rtcPath(pathname) {
  const trimmed = pathname.replace(/\/+$/, '');
  if (trimmed.endsWith('/rtc/v1/validate')) return 'v1-validate';
  if (trimmed.endsWith('/rtc/validate')) return 'validate';
  if (trimmed.endsWith('/rtc/v1')) return 'v1';
  if (trimmed.endsWith('/rtc')) return 'v0';
  return null;
}

function reply(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Access-Control-Allow-Origin': '*' });
  res.end(text);
}

function replyJson(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(value));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let size = 0;
    const chunks = [];
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_CONTROL_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

/**
 * Starts the server on 127.0.0.1; `turn` ({ urls, secret }) is handed out in
 * join answers (see MediaServerCore). Returns { url, port, controlToken, core,
 * layers(), setLoss(), dropSignal(), close() }; the same operations are
 * offered over HTTP under /control/ with `Authorization: Bearer <controlToken>`.
 */
export async function startMediaServer({ key, cert, apiKey, secret, port = 0, limits, turn = null, log = () => undefined }) {
  const core = new MediaServerCore({ apiKey, secret, limits, log, turn });
  const controlToken = randomBytes(24).toString('base64url');
  const wss = new WebSocketServer({ noServer: true, maxPayload: core.limits.messageBytes });

  const control = {
    layers: () => core.participants().map((p) => p.snapshot()),
    setLoss(who, ratio) {
      if (typeof ratio !== 'number' || !(ratio >= 0 && ratio <= 1)) throw new SignalError('loss must be a number from 0 to 1');
      const found = core.find(who);
      for (const p of found) p.loss = ratio;
      return found.length;
    },
    dropSignal(who) {
      const found = core.find(who).filter((p) => p.ws);
      for (const p of found) p.ws.terminate();
      return found.length;
    },
  };

  function authorised(req) {
    const header = req.headers.authorization ?? '';
    const given = Buffer.from(header.startsWith('Bearer ') ? header.slice(7) : '');
    const expected = Buffer.from(controlToken);
    return given.length === expected.length && timingSafeEqual(given, expected);
  }

  async function handleControl(req, res, url) {
    if (!authorised(req)) return reply(res, 401, 'unauthorised');
    const action = url.pathname.slice('/control/'.length);
    if (req.method === 'GET' && action === 'participants') return replyJson(res, 200, control.layers());
    if (req.method !== 'POST') return reply(res, 405, 'method not allowed');
    let body;
    try {
      body = JSON.parse((await readBody(req)) || '{}');
    } catch {
      return reply(res, 400, 'bad JSON');
    }
    try {
      if (action === 'loss') return replyJson(res, 200, { matched: control.setLoss(String(body.who ?? ''), body.ratio) });
      if (action === 'drop-signal') return replyJson(res, 200, { matched: control.dropSignal(String(body.who ?? '')) });
      if (action === 'stop') {
        replyJson(res, 200, { ok: true });
        setImmediate(() => handle.close().then(() => handle.onStopped?.()));
        return undefined;
      }
    } catch (error) {
      if (error instanceof SignalError) return reply(res, 400, error.message);
      throw error;
    }
    return reply(res, 404, 'not found');
  }

  function grantOf(req, url) {
    return verifyGrant(tokenOf(req.headers.authorization, url.searchParams), { apiKey, secret });
  }

  const server = createServer({ key, cert }, (req, res) => {
    const url = parseRequestUrl(req);
    if (!url) return reply(res, 400, 'bad request');
    if (url.pathname.startsWith('/control/')) {
      handleControl(req, res, url).catch((error) => {
        log(`control request failed: ${error.message}`);
        if (!res.headersSent) reply(res, 500, 'internal error');
      });
      return undefined;
    }
    const path = rtcPath(url.pathname);
    if (req.method !== 'GET' || (path !== 'validate' && path !== 'v1-validate')) return reply(res, 404, 'not found');
    try {
      grantOf(req, url);
      // The validate URL carries the join's own parameters: a bad join request is named.
      if (path === 'v1-validate') joinParams('v1', url);
    } catch (error) {
      if (error instanceof GrantError) return reply(res, 401, error.message);
      if (error instanceof SignalError) return reply(res, 400, error.message);
      throw error;
    }
    return reply(res, 200, 'success');
  });
  server.headersTimeout = 10_000;
  server.requestTimeout = 15_000;

  server.on('upgrade', (req, socket, head) => {
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
    };
    const url = parseRequestUrl(req);
    if (!url) return refuse(400, 'Bad Request');
    const path = rtcPath(url.pathname);
    if (path !== 'v0' && path !== 'v1') return refuse(404, 'Not Found');
    let grant;
    try {
      grant = grantOf(req, url);
    } catch (error) {
      if (error instanceof GrantError) return refuse(401, 'Unauthorized');
      throw error;
    }
    let params;
    try {
      params = joinParams(path, url);
    } catch {
      return refuse(400, 'Bad Request');
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      core.sockets.add(ws);
      let participant = null;
      let chain = Promise.resolve();
      ws.on('close', () => {
        core.sockets.delete(ws);
        participant?.detach(ws);
      });
      ws.on('error', () => undefined);
      try {
        participant = core.connect(ws, grant, params);
      } catch (error) {
        log(`join refused for ${grant.identity}: ${error.message}`);
        ws.close(1008, error instanceof SignalError ? error.message : 'join failed');
        return;
      }
      // The single-connection join may carry its first tracks and offer: handled
      // after the join answer, in order, like the messages that follow.
      if (participant && !params.reconnect) {
        const early = [
          ...params.addTrackRequests.slice(0, core.limits.tracksPerParticipant).map((value) => ({ case: 'addTrack', value })),
          ...(params.publisherOffer ? [{ case: 'offer', value: params.publisherOffer }] : []),
        ];
        for (const message of early) {
          chain = chain.then(() => participant.handle({ message })).catch((error) => {
            log(`${message.case} of the join from ${grant.identity} failed: ${error.message}`);
          });
        }
      }
      ws.on('message', (data, isBinary) => {
        if (!participant || participant.closed) return;
        let request;
        try {
          request = core.decode(data, isBinary);
        } catch {
          log(`undecodable message from ${grant.identity}`);
          return;
        }
        if (!request.message?.case) return;
        // Messages of one participant are handled strictly in order.
        chain = chain.then(() => participant.handle(request)).catch((error) => {
          log(`${request.message.case} from ${grant.identity} failed: ${error.message}`);
        });
      });
    });
    return undefined;
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve();
    });
  });
  const actualPort = server.address().port;

  // Sockets whose client went silent are closed; the client may then resume.
  const idle = setInterval(() => {
    const limit = Date.now() - 20_000;
    for (const p of core.participants()) if (p.ws && p.lastMessageAt < limit) p.ws.terminate();
  }, 5_000);
  idle.unref();

  let closing = null;
  const handle = {
    url: `wss://127.0.0.1:${actualPort}`,
    port: actualPort,
    controlToken,
    core,
    ...control,
    close() {
      // Resolves once the listening socket, every connection and every
      // peer connection with its UDP sockets are closed.
      closing ??= (async () => {
        clearInterval(idle);
        const peers = core.close();
        for (const ws of core.sockets) ws.terminate();
        wss.close();
        const listener = new Promise((resolve) => server.close(() => resolve()));
        server.closeAllConnections?.();
        await Promise.all([peers, listener]);
      })();
      return closing;
    },
    onStopped: null,
  };
  return handle;
}
