import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BanList } from '../lib/bans.mjs';

test('bans end on their own and match by device or by address', () => {
  let now = 1_700_000_000_000;
  const bans = new BanList({ now: () => now });
  const short = bans.add({ name: 'Коротко', minutes: 1, reason: '', deviceId: 'dev-a', ip: null });
  const long = bans.add({ name: 'Долго', minutes: 10, reason: 'Спам', deviceId: 'dev-b', ip: '10.0.0.7' });

  assert.equal(bans.find('dev-a', '127.0.0.1')?.id, short.id);
  assert.equal(bans.find('dev-x', '10.0.0.7')?.id, long.id, 'the address alone is enough for an IP ban');
  assert.equal(bans.find(null, '127.0.0.1'), null, 'a missing device matches no device ban');

  now += 60_000 - 1;
  assert.equal(bans.find('dev-a', '127.0.0.1')?.id, short.id, 'a ban holds until its last millisecond');
  now += 1;
  assert.equal(bans.find('dev-a', '127.0.0.1'), null, 'an expired ban no longer applies');
  assert.deepEqual(bans.list().map((b) => b.name), ['Долго'], 'and is no longer listed');
  assert.equal(bans.remove(short.id), false);
  assert.equal(bans.remove(long.id), true);
  assert.equal(bans.find('dev-b', '10.0.0.7'), null);
});
