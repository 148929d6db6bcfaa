import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { test } from 'node:test';
import { connect, makeTempDir, next, settle, startServer } from './helpers.mjs';

const TOKEN = /^[0-9a-f]{64}\.[0-9a-f]{64}$/;

test('a new device gets a fresh, well-formed token; a known token is kept', async () => {
  const profile = await makeTempDir();
  let server = await startServer({ profile });
  try {
    const tokens = new Set();
    for (let i = 0; i < 5; i += 1) {
      const s = await connect(server);
      const { token } = await next(s, 'session:identity');
      assert.match(token, TOKEN);
      tokens.add(token);
      s.disconnect();
    }
    assert.equal(tokens.size, 5, 'every new device gets its own token');
    const [token] = tokens;

    const known = await connect(server, { token });
    await next(known, 'room:list');
    await settle(known);
    assert.equal(known.seen['session:identity'], undefined, 'a token the server issued is kept');

    // Tokens survive a restart with the same profile.
    await server.stop();
    server = await startServer({ profile });
    const later = await connect(server, { token });
    await settle(later);
    assert.equal(later.seen['session:identity'], undefined);

    // Anything the server did not issue is replaced.
    const forged = [
      `${'a'.repeat(64)}.${'b'.repeat(64)}`,
      `${token.slice(0, 64)}.${'0'.repeat(64)}`,
      token.toUpperCase(),
      token.slice(1),
      42,
      { token },
    ];
    for (const clientToken of forged) {
      const s = await connect(server, { token: clientToken });
      const { token: fresh } = await next(s, 'session:identity');
      assert.match(fresh, TOKEN);
      assert.notEqual(fresh, token);
      s.disconnect();
    }
  } finally {
    await server.stop();
    await rm(profile, { recursive: true, force: true });
  }
});
