// Serves the smoke page and the LiveKit client build on a loopback HTTP port
// (a secure context for media capture, like any 127.0.0.1 page).
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export async function startPageServer() {
  const clientPath = join(here, '../../node_modules/livekit-client/dist/livekit-client.umd.js');
  const files = {
    '/': { type: 'text/html; charset=utf-8', body: await readFile(join(here, 'page.html')) },
    '/livekit-client.umd.js': { type: 'text/javascript', body: await readFile(clientPath) },
  };
  const server = createServer((req, res) => {
    const file = files[req.url];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': file.type }).end(file.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
