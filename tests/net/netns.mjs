// A small test network of Linux network namespaces: one "server" namespace
// holding the development voice server and a TURN server (coturn), and
// "homes" that each reach the server namespace over their own link but not
// each other, as people behind different home routers do. Each link is a pair
// of TUN devices joined by `lossy_link`, so a test can make it lose, delay
// and jitter packets, or cut it, while the call runs; a home can also take
// its own end down as a dropped Wi-Fi does.
//
// Addresses: the server namespace is 10.77.0.1 (on its loopback device); home
// N is 10.77.N.2 with the server's end of its link at 10.77.N.1. Nothing else
// is reachable from a home: its only routes lead to the server namespace,
// which forwards nothing. The test media server, when asked for, sits in a
// namespace of its own at 10.77.200.2 (server end 10.77.200.1), as a media
// server in a data centre that the TURN server reaches but the homes do not:
// its WebRTC media only ever meets a home through the relay, while its
// signalling port is carried to the server namespace's address. Everything made here is removed by `remove()`, and
// also when the process ends or is interrupted.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
export const buildDir = resolve(process.env.QM_BUILD_DIR ?? join(root, 'build'));
export const CHROMIUM = process.env.QM_CHROMIUM ?? '/usr/bin/chromium';
const DEV_SERVER = join(root, 'tools/dev-server/server.mjs');
const MEDIA_SERVER = join(root, 'tools/media-server/server.mjs');
const FORWARD = join(here, 'forward.mjs');
const TURN_ALLOCATE = join(here, 'turn-allocate.mjs');
const LOSSY_LINK = join(buildDir, 'lossy_link');
const ASSET_SERVER = join(buildDir, 'desktop', 'local_asset_server');
const TURNSERVER = '/usr/bin/turnserver';

export const SERVER_ADDRESS = '10.77.0.1';
export const MEDIA_ADDRESS = '10.77.200.2';
export const TURN_PORT = 3478;
const NAME_PREFIX = 'qmnet';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function ip(...args) {
  return execFileSync('ip', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

/**
 * Why this machine cannot run the network tests, or null when it can: they
 * need root, `ip netns`, TUN devices, coturn and the built helpers.
 */
export function networkUnsupported() {
  if (process.platform !== 'linux') return 'network namespaces need Linux';
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  if (spawnSync('ip', ['-V']).status !== 0) return 'the ip tool (iproute2) is missing';
  if (!existsSync('/dev/net/tun')) return '/dev/net/tun is missing';
  if (!existsSync(TURNSERVER)) return 'coturn is not installed (turnserver missing)';
  if (!existsSync(LOSSY_LINK)) return `${LOSSY_LINK} is not built`;
  if (!existsSync(ASSET_SERVER)) return `${ASSET_SERVER} is not built`;
  const probe = `${NAME_PREFIX}${process.pid}-probe`;
  const made = spawnSync('ip', ['netns', 'add', probe], { encoding: 'utf8' });
  if (made.status !== 0) return `cannot create a network namespace: ${made.stderr.trim()}`;
  spawnSync('ip', ['netns', 'del', probe]);
  return null;
}

// Namespaces left behind by a run that was killed outright (its process is gone).
function removeStale() {
  let list = '';
  try {
    list = ip('netns', 'list');
  } catch {
    return;
  }
  for (const line of list.split('\n')) {
    const match = new RegExp(`^(${NAME_PREFIX}(\\d+)-\\S+)`).exec(line);
    if (!match) continue;
    let alive = true;
    try {
      process.kill(Number(match[2]), 0);
    } catch (error) {
      alive = error.code === 'EPERM';
    }
    if (!alive) spawnSync('ip', ['netns', 'del', match[1]]);
  }
}

const live = new Set();
function removeAllNow() {
  for (const network of live) network.removeNow();
}
process.on('exit', removeAllNow);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    removeAllNow();
    process.exit(130);
  });
}

/** Waits for a line matching `pattern` on a child's stdout or stderr; resolves with the match. */
function announced(child, pattern, what, timeoutMs = 30_000) {
  return new Promise((done, fail) => {
    let output = '';
    const timer = setTimeout(() => finish(new Error(`${what} did not start: ${output.slice(-400)}`)), timeoutMs);
    const onData = (chunk) => {
      output += chunk;
      const match = pattern.exec(output);
      if (match) finish(null, match);
    };
    const onExit = (code, signal) => finish(new Error(`${what} exited (${code ?? signal}): ${output.slice(-400)}`));
    function finish(error, match) {
      clearTimeout(timer);
      child.stdout?.off('data', onData);
      child.stderr?.off('data', onData);
      child.off('exit', onExit);
      child.stdout?.resume();
      child.stderr?.resume();
      if (error) fail(error);
      else done(match);
    }
    child.stdout?.setEncoding('utf8').on('data', onData);
    child.stderr?.setEncoding('utf8').on('data', onData);
    child.once('exit', onExit);
  });
}

/** One link between a home and the server namespace. */
class Link {
  constructor(child, home) {
    this.child = child;
    this.home = home;
    this.pending = [];
    let buffer = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        this.pending.shift()?.(line);
      }
    });
  }

  command(text) {
    return new Promise((done, fail) => {
      this.pending.push((line) => (line.startsWith('error') ? fail(new Error(`lossy_link ${text}: ${line}`)) : done(line)));
      this.child.stdin.write(`${text}\n`);
    });
  }

  /** Each direction loses `loss` percent of packets and delays the rest by `delay` ± `jitter` ms. */
  impair({ loss = 0, delay = 0, jitter = 0 }) {
    return this.command(`set ${loss} ${delay} ${jitter}`);
  }

  /** Packets carried and lost so far, per direction (up: home to server). */
  async stats() {
    const [, upSent, upLost, downSent, downLost] = (await this.command('stats')).split(' ').map(Number);
    return { up: { sent: upSent, lost: upLost }, down: { sent: downSent, lost: downLost } };
  }
}

export class TestNetwork {
  /** Creates the server namespace and `homes` homes, each linked to it. */
  static async create({ homes = 2 } = {}) {
    removeStale();
    const network = new TestNetwork();
    live.add(network);
    try {
      await network.build(homes);
    } catch (error) {
      await network.remove();
      throw error;
    }
    return network;
  }

  constructor() {
    this.tag = `${NAME_PREFIX}${process.pid}-${randomBytes(2).toString('hex')}`;
    this.server = `${this.tag}-s`;
    this.namespaces = [];
    this.children = new Set();
    this.homes = [];
    this.work = mkdtempSync(join(tmpdir(), 'qm-net-'));
  }

  addNamespace(name) {
    ip('netns', 'add', name);
    this.namespaces.push(name);
    ip('-n', name, 'link', 'set', 'lo', 'up');
  }

  async build(count) {
    this.addNamespace(this.server);
    ip('-n', this.server, 'addr', 'add', `${SERVER_ADDRESS}/32`, 'dev', 'lo');
    // The server namespace carries nothing between homes.
    execFileSync('ip', ['netns', 'exec', this.server, 'sysctl', '-q', '-w', 'net.ipv4.ip_forward=0']);
    for (let n = 1; n <= count; n += 1) {
      this.homes.push(await this.addSite({ index: n, ns: `${this.tag}-h${n}`, serverDevice: `home${n}`, what: `home ${n}` }));
    }
  }

  /** A namespace linked to the server namespace only, at 10.77.INDEX.2. */
  async addSite({ index, ns, serverDevice, what }) {
    this.addNamespace(ns);
    const site = { index, ns, address: `10.77.${index}.2`, gateway: `10.77.${index}.1`, device: 'uplink' };
    const child = this.spawnIn(null, LOSSY_LINK, [ns, site.device, this.server, serverDevice, String(1000 + index)], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    await announced(child, /^ready$/m, `the link of ${what}`, 10_000);
    site.link = new Link(child, site);
    ip('-n', this.server, 'addr', 'add', site.gateway, 'peer', site.address, 'dev', serverDevice);
    ip('-n', this.server, 'link', 'set', serverDevice, 'up');
    ip('-n', ns, 'addr', 'add', site.address, 'peer', site.gateway, 'dev', site.device);
    this.linkUp(site);
    return site;
  }

  /** Brings a home's end of its link up, with its route to the server namespace. */
  linkUp(home) {
    ip('-n', home.ns, 'link', 'set', home.device, 'up');
    ip('-n', home.ns, 'route', 'replace', '10.77.0.0/24', 'via', home.gateway, 'dev', home.device);
  }

  /** Takes a home's end of its link down: its address and routes are gone until `linkUp`. */
  linkDown(home) {
    ip('-n', home.ns, 'link', 'set', home.device, 'down');
  }

  /** Spawns a program in namespace `ns` (null: this one); it ends with the network. */
  spawnIn(ns, command, args, options = {}) {
    const [program, argv] = ns === null ? [command, args] : ['ip', ['netns', 'exec', ns, command, ...args]];
    const child = spawn(program, argv, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.children.add(child);
    child.once('exit', () => this.children.delete(child));
    return child;
  }

  /** coturn in the server namespace with the shared secret `secret`; resolves with its TURN URL. */
  async startTurn(secret) {
    const config = join(this.work, 'turnserver.conf');
    writeFileSync(config, [
      `listening-ip=${SERVER_ADDRESS}`,
      `relay-ip=${SERVER_ADDRESS}`,
      `listening-port=${TURN_PORT}`,
      'min-port=40000',
      'max-port=40999',
      'use-auth-secret',
      `static-auth-secret=${secret}`,
      'realm=quillmoor.test',
      'fingerprint',
      'no-tls',
      'no-dtls',
      'no-cli',
      'no-tcp-relay',
      'no-multicast-peers',
      'no-software-attribute',
      `pidfile=${join(this.work, 'turnserver.pid')}`,
      `userdb=${join(this.work, 'turndb')}`,
      'log-file=stdout',
      'simple-log',
      '',
    ].join('\n'), { mode: 0o600 });
    const child = this.spawnIn(this.server, TURNSERVER, ['-c', config]);
    await announced(child, /Total General servers/, 'coturn', 20_000);
    // Ready once a STUN binding request from a home gets its answer.
    const probe = `const s = require('dgram').createSocket('udp4');
      const ask = Buffer.from('000100002112a442' + '00'.repeat(12), 'hex');
      s.on('message', (m) => { if (m.readUInt16BE(0) === 0x0101) process.exit(0); });
      setInterval(() => s.send(ask, ${TURN_PORT}, '${SERVER_ADDRESS}'), 200).unref();
      s.send(ask, ${TURN_PORT}, '${SERVER_ADDRESS}');
      setTimeout(() => process.exit(1), 10000);`;
    if (spawnSync('ip', ['netns', 'exec', this.homes[0].ns, process.execPath, '-e', probe]).status !== 0) {
      throw new Error('coturn does not answer STUN from the homes');
    }
    this.turn = child;
    return `turn:${SERVER_ADDRESS}:${TURN_PORT}?transport=udp`;
  }

  /**
   * The development voice server in the server namespace, reachable from the
   * homes at https://10.77.0.1:PORT. With `turnUrl`, it hands out credentials for
   * that TURN server (the secret file stays in the test's folder, mode 600);
   * with `media` (from startMediaServer), it grants rooms on that media server.
   */
  async startVoiceServer({ turnUrl = null, turnSecret = null, media = null } = {}) {
    const profile = mkdtempSync(join(this.work, 'voice-'));
    const args = [DEV_SERVER, '--port', '0', '--profile', profile];
    if (media) {
      args.push('--mode', 'livekit', '--livekit-url', media.url, '--livekit-api-key', media.apiKey, '--livekit-secret-file', media.secretFile);
    }
    if (turnUrl) {
      const secretFile = join(this.work, 'turn-secret');
      writeFileSync(secretFile, `${turnSecret}\n`, { mode: 0o600 });
      args.push('--turn-url', turnUrl, '--turn-secret-file', secretFile);
    }
    const child = this.spawnIn(this.server, process.execPath, args);
    const [, port, spki] = await announced(child, /^listening https:\/\/127\.0\.0\.1:(\d+) spki=(\S+)$/m, 'the voice server');
    // It listens on loopback only; the server namespace's address is carried to it.
    const forward = this.spawnIn(this.server, process.execPath, [FORWARD, `tcp:${SERVER_ADDRESS}:${port}`, `tcp:127.0.0.1:${port}`]);
    await announced(forward, /^forwarding$/m, 'the forwarder of the voice server', 10_000);
    return { origin: `https://${SERVER_ADDRESS}:${port}`, spki, process: child };
  }

  /**
   * The test media server (tools/media-server) in the media namespace, made on
   * first use. Its signalling is reachable from the homes at
   * wss://10.77.0.1:PORT; its WebRTC media only at 10.77.200.2, where the homes
   * have no route. With `turnUrl`, its join answers hand out that TURN server
   * with credentials derived from `turnSecret`. Resolves with { url, spki,
   * apiKey, secretFile } for the voice server's grants.
   */
  async startMediaServer({ turnUrl = null, turnSecret = null } = {}) {
    this.media ??= await this.addSite({ index: 200, ns: `${this.tag}-m`, serverDevice: 'media', what: 'the media server' });
    const work = mkdtempSync(join(this.work, 'media-'));
    const apiKey = `quillmoor-net-${randomBytes(4).toString('hex')}`;
    const secretFile = join(work, 'api-secret');
    writeFileSync(secretFile, `${randomBytes(24).toString('hex')}\n`, { mode: 0o600 });
    const args = [MEDIA_SERVER, '--api-key', apiKey, '--secret-file', secretFile, '--profile', join(work, 'profile')];
    if (turnUrl) {
      const turnSecretFile = join(work, 'turn-secret');
      writeFileSync(turnSecretFile, `${turnSecret}\n`, { mode: 0o600 });
      args.push('--turn-url', turnUrl, '--turn-secret-file', turnSecretFile);
    }
    const child = this.spawnIn(this.media.ns, process.execPath, args);
    const [, port, spki, controlToken] = await announced(child, /^listening wss:\/\/127\.0\.0\.1:(\d+) spki=(\S+) control=(\S+)$/m, 'the media server');
    // Loopback of the media namespace -> a Unix socket -> the server namespace's address.
    const socket = join(work, 'signal.sock');
    const inner = this.spawnIn(this.media.ns, process.execPath, [FORWARD, `unix:${socket}`, `tcp:127.0.0.1:${port}`]);
    await announced(inner, /^forwarding$/m, 'the media server\'s socket', 10_000);
    const outer = this.spawnIn(this.server, process.execPath, [FORWARD, `tcp:${SERVER_ADDRESS}:${port}`, `unix:${socket}`]);
    await announced(outer, /^forwarding$/m, 'the forwarder of the media server', 10_000);
    return { url: `wss://${SERVER_ADDRESS}:${port}`, spki, apiKey, secretFile, controlToken, process: child };
  }

  /** Asks the TURN server for a relay from `home` with these credentials: "allocated ADDRESS:PORT" or "refused CODE". */
  allocateRelay(home, username, password) {
    const run = spawnSync('ip', ['netns', 'exec', home.ns, process.execPath, TURN_ALLOCATE, SERVER_ADDRESS, String(TURN_PORT), username, password],
      { encoding: 'utf8', timeout: 30_000 });
    return run.stdout.trim() || `no answer: ${run.stderr.trim()}`;
  }

  /** The desktop program's asset host inside `home`, serving the web client for `serverUrl`. */
  async startAssetServer(home, serverUrl) {
    const child = this.spawnIn(home.ns, ASSET_SERVER, ['--port', '0', '--server-url', serverUrl]);
    const [, url] = await announced(child, /^listening (http:\/\/127\.0\.0\.1:\d+)\s*$/m, 'the asset server');
    return url;
  }

  /** A command that runs Chromium inside `home` (for playwright's executablePath). */
  chromiumIn(home) {
    const wrapper = join(this.work, `chromium-${home.ns}`);
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${home.ns} ${CHROMIUM} "$@"\n`);
    chmodSync(wrapper, 0o755);
    return wrapper;
  }

  /** A Unix socket reaching TCP `port` on the loopback of `home`, for DevTools sessions. */
  async bridgeFromHome(home, port) {
    const socket = join(this.work, `bridge-${home.index}-${port}.sock`);
    const child = this.spawnIn(home.ns, process.execPath, [FORWARD, `unix:${socket}`, `tcp:127.0.0.1:${port}`]);
    await announced(child, /^forwarding$/m, 'the DevTools bridge', 10_000);
    return socket;
  }

  removeNow() {
    for (const child of this.children) {
      try {
        child.kill('SIGKILL');
      } catch {
        // gone already
      }
    }
    for (const ns of this.namespaces.splice(0)) spawnSync('ip', ['netns', 'del', ns]);
    rmSync(this.work, { recursive: true, force: true });
    live.delete(this);
  }

  /** Ends every program started here and removes the namespaces and files. */
  async remove() {
    const children = [...this.children];
    await Promise.all(children.map((child) => new Promise((done) => {
      if (child.exitCode !== null || child.signalCode !== null) return done();
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      child.once('exit', () => {
        clearTimeout(timer);
        done();
      });
      child.kill('SIGTERM');
    })));
    this.removeNow();
  }
}
