// The HTTPS routes besides Socket.IO: /api/rtc-config and /api/feedback.
import { isAcceptableRequestOrigin } from './origins.mjs';
import { MAX_FEEDBACK_LENGTH, SUBMISSION_ID } from './feedback.mjs';
import { boundedText, isPlainObject } from './validate.mjs';

const MAX_BODY_BYTES = 16 * 1024;
const FEEDBACK_LIMIT = 30;
const FEEDBACK_WINDOW_MS = 10 * 60_000;

function send(res, status, body, extraHeaders = {}) {
  const data = body === null ? '' : JSON.stringify(body);
  res.writeHead(status, {
    ...(body === null ? {} : { 'Content-Type': 'application/json; charset=utf-8' }),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...extraHeaders,
  });
  res.end(data);
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    const collect = (chunk) => {
      size += chunk.length;
      if (size > limit) {
        // Stop keeping the body; the rest is read and thrown away so that the
        // answer can still be delivered, then the connection closes.
        req.off('data', collect);
        req.resume();
        reject(Object.assign(new Error('too large'), { status: 413 }));
        return;
      }
      chunks.push(chunk);
    };
    req.on('data', collect);
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// `rtcConfig()` gives the body of one /api/rtc-config answer (fresh TURN credentials each time).
export function createApiHandler({ rtcConfig, feedback }) {
  const feedbackTimes = new Map(); // address -> submission times

  function feedbackAllowed(address) {
    const now = Date.now();
    const list = (feedbackTimes.get(address) ?? []).filter((t) => now - t < FEEDBACK_WINDOW_MS);
    if (list.length >= FEEDBACK_LIMIT) {
      feedbackTimes.set(address, list);
      return false;
    }
    list.push(now);
    feedbackTimes.set(address, list);
    return true;
  }

  async function postFeedback(req, res, cors) {
    const type = String(req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') {
      send(res, 415, { ok: false, error: 'Сервер принимает предложения только в формате JSON.' }, cors);
      return;
    }
    let body;
    try {
      body = JSON.parse(await readBody(req, MAX_BODY_BYTES));
    } catch (error) {
      if (error.status === 413) send(res, 413, { ok: false, error: 'Предложение слишком длинное.' }, { ...cors, Connection: 'close' });
      else send(res, 400, { ok: false, error: 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.' }, cors);
      return;
    }
    if (!isPlainObject(body)) {
      send(res, 400, { ok: false, error: 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.' }, cors);
      return;
    }
    const text = boundedText(body.text, 1, MAX_FEEDBACK_LENGTH);
    if (text === null) {
      send(res, 400, { ok: false, error: `Напиши идею: от 1 до ${MAX_FEEDBACK_LENGTH} символов.` }, cors);
      return;
    }
    if (typeof body.submissionId !== 'string' || !SUBMISSION_ID.test(body.submissionId)) {
      send(res, 400, { ok: false, error: 'Сервер не понял запрос. Обнови Quillmoor и попробуй снова.' }, cors);
      return;
    }
    if (!feedbackAllowed(req.socket.remoteAddress)) {
      send(res, 429, { ok: false, error: 'Слишком много предложений подряд. Попробуй чуть позже.' }, cors);
      return;
    }
    try {
      const outcome = await feedback.add(body.submissionId, text);
      send(res, 200, outcome === 'duplicate' ? { ok: true, duplicate: true } : { ok: true }, cors);
    } catch (error) {
      console.error(`could not store feedback: ${error.message}`);
      send(res, 500, { ok: false, error: 'Не удалось сохранить идею. Попробуй позже.' }, cors);
    }
  }

  return async function handle(req, res) {
    let path;
    try {
      path = new URL(req.url, 'https://127.0.0.1').pathname;
    } catch {
      send(res, 400, { ok: false, error: 'Bad request' });
      return;
    }
    if (!path.startsWith('/api/')) {
      if (path === '/' && (req.method === 'GET' || req.method === 'HEAD')) {
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
        res.end(req.method === 'HEAD' ? '' : 'Quillmoor development voice server\n');
      } else {
        send(res, 404, { ok: false, error: 'Not found' });
      }
      return;
    }

    const origin = req.headers.origin;
    if (!isAcceptableRequestOrigin(origin)) {
      send(res, 403, { ok: false, error: 'Запросы с этого адреса не принимаются.' });
      return;
    }
    const cors = origin === undefined ? {} : { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' };

    const routes = { '/api/rtc-config': ['GET', 'HEAD'], '/api/feedback': ['POST'] };
    const methods = routes[path];
    if (!methods) {
      send(res, 404, { ok: false, error: 'Not found' }, cors);
      return;
    }
    if (req.method === 'OPTIONS') {
      send(res, 204, null, {
        ...cors,
        'Access-Control-Allow-Methods': [...methods, 'OPTIONS'].join(', '),
        'Access-Control-Allow-Headers': 'Content-Type',
        'Access-Control-Max-Age': '600',
      });
      return;
    }
    if (!methods.includes(req.method)) {
      send(res, 405, { ok: false, error: 'Method not allowed' }, { ...cors, Allow: [...methods, 'OPTIONS'].join(', ') });
      return;
    }
    if (path === '/api/rtc-config') {
      send(res, 200, rtcConfig(), cors);
      return;
    }
    await postFeedback(req, res, cors);
  };
}
