// Carries TCP streams from one listening end to one target, for ends that live
// in different network namespaces: a Unix socket path is seen from every
// namespace, a TCP address only from its own.
//
//   node forward.mjs LISTEN TARGET      each end tcp:HOST:PORT or unix:PATH
//
// Prints "forwarding" once it listens; ends on SIGTERM.
import { createConnection, createServer } from 'node:net';

function endpoint(text) {
  const tcp = /^tcp:([0-9.]+):([0-9]{1,5})$/.exec(text);
  if (tcp) return { host: tcp[1], port: Number(tcp[2]) };
  if (text.startsWith('unix:') && text.length > 5) return { path: text.slice(5) };
  process.stderr.write(`forward.mjs: bad end ${text}\n`);
  process.exit(2);
}

const [listenText, targetText] = process.argv.slice(2);
const listen = endpoint(listenText ?? '');
const target = endpoint(targetText ?? '');

const server = createServer((incoming) => {
  const outgoing = createConnection(target);
  incoming.pipe(outgoing);
  outgoing.pipe(incoming);
  const end = () => {
    incoming.destroy();
    outgoing.destroy();
  };
  incoming.on('error', end);
  outgoing.on('error', end);
  incoming.on('close', end);
  outgoing.on('close', end);
});
server.on('error', (error) => {
  process.stderr.write(`forward.mjs: ${error.message}\n`);
  process.exit(1);
});
server.listen(listen, () => process.stdout.write('forwarding\n'));
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
