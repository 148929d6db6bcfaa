#!/usr/bin/env node
// Development voice server for the Quillmoor client: HTTPS on loopback with
// a certificate made at start, Socket.IO signalling and the two /api routes.
import { readCommandLine } from './lib/cli.mjs';
import { USAGE, parseOptions } from './lib/options.mjs';

async function main() {
  const options = readCommandLine({ name: 'server.mjs', usage: USAGE, parse: parseOptions });
  if (!options) return;

  // The rest is loaded only once the command line is known to be good.
  const [
    { mkdir, mkdtemp }, { createServer }, { tmpdir }, { join, resolve }, { Server },
    { BanList }, { createCertificate }, { FeedbackStore }, { createApiHandler }, { TokenIssuer },
    { isAcceptableRequestOrigin, isAllowedOrigin }, { OwnerPassword }, { RoomStore }, { attachSignalling },
    { iceServersWithTurn },
  ] = await Promise.all([
    import('node:fs/promises'), import('node:https'), import('node:os'), import('node:path'), import('socket.io'),
    import('./lib/bans.mjs'), import('./lib/cert.mjs'), import('./lib/feedback.mjs'), import('./lib/http-api.mjs'),
    import('./lib/identity.mjs'), import('./lib/origins.mjs'), import('./lib/owner.mjs'), import('./lib/rooms.mjs'),
    import('./lib/signalling.mjs'), import('./lib/turn.mjs'),
  ]);

  const profile = options.profile === null
    ? await mkdtemp(join(tmpdir(), 'quillmoor-dev-server-'))
    : resolve(options.profile);
  await mkdir(profile, { recursive: true, mode: 0o700 });

  const owner = new OwnerPassword(options.ownerPassword);
  options.ownerPassword = null;

  const { key, cert, spki } = await createCertificate(profile);
  let mediaServer = null;
  if (options.mediaServer) {
    const { startMediaServer } = await import('./lib/media-server.mjs');
    mediaServer = await startMediaServer(profile, { log: (line) => process.stderr.write(`${line}\n`) });
    options.livekit = { url: mediaServer.url, apiKey: mediaServer.apiKey, secret: mediaServer.secret };
  }
  const tokens = await TokenIssuer.load(profile);
  const rooms = await RoomStore.load(profile);
  const feedback = await FeedbackStore.load(profile);

  // The TURN secret stays here: each answer carries a credential derived from it.
  const { turn } = options;
  options.turn = null;
  const rtcConfig = () => ({
    mediaTransport: options.mode === 'livekit' ? 'sfu' : 'mesh',
    iceServers: iceServersWithTurn(options.iceServers, turn),
  });
  const handleApi = createApiHandler({ rtcConfig, feedback });
  const server = createServer({ key, cert }, (req, res) => {
    handleApi(req, res).catch((error) => {
      console.error(`request failed: ${error.stack ?? error}`);
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(JSON.stringify({ ok: false, error: 'Внутренняя ошибка сервера.' }));
    });
  });
  server.headersTimeout = 20_000;
  server.requestTimeout = 30_000;

  const io = new Server(server, {
    path: '/socket.io',
    serveClient: false,
    maxHttpBufferSize: 512 * 1024,
    cors: {
      origin: (origin, callback) => callback(null, isAllowedOrigin(origin)),
      methods: ['GET', 'POST'],
    },
    // The cors option covers only the polling transport; checking the Origin
    // here also covers WebSocket handshakes.
    allowRequest: (req, callback) => callback(null, isAcceptableRequestOrigin(req.headers.origin)),
  });
  attachSignalling(io, {
    rooms,
    bans: new BanList(),
    tokens,
    owner,
    mode: options.mode,
    livekit: options.livekit,
    iceServers: options.iceServers,
  });

  await new Promise((resolveListen, rejectListen) => {
    server.once('error', rejectListen);
    server.listen(options.port, '127.0.0.1', () => {
      server.off('error', rejectListen);
      resolveListen();
    });
  });
  const { port } = server.address();
  // Everything else is said before the listening line, so that whoever waits
  // for that line (and may stop the server on it) has the rest too.
  if (mediaServer) {
    process.stdout.write(`media ${mediaServer.url} spki=${mediaServer.spki} control=${mediaServer.controlToken}\n`);
  }
  process.stderr.write(`profile ${profile}; media ${rtcConfig().mediaTransport}; owner unlock ${owner.configured ? 'enabled' : 'disabled'}`
    + `; TURN ${turn ? turn.urls : 'none'}\n`);
  // Stopping is in place before the listening line: whoever reads it may stop the
  // server at once, before this process has run another line.
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    setTimeout(() => process.exit(0), 3000).unref();
    io.close(() => Promise.all([rooms.saving, mediaServer?.stop()]).then(() => process.exit(0)));
    server.closeAllConnections?.();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdout.write(`listening https://127.0.0.1:${port} spki=${spki}\n`);
}

main().catch((error) => {
  process.stderr.write(`server.mjs: ${error.message}\n`);
  process.exit(1);
});
