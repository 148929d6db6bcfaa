// Signed releases for the Windows tests. The one place the tests sign a Windows
// release: the test key of the loopback update server signs the description.
import { createHash } from 'node:crypto';
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The description of `bytes` as `version` at `origin` (the name the tests reach the
// server by), signed: { payload, envelope }.
export async function signRelease(server, origin, bytes, { version = '0.2.13', platform = 'windows-x86_64' } = {}) {
  const payload = {
    version,
    notes: 'Исправления ошибок',
    publishedAt: '2025-01-01T00:00:00Z',
    url: `${origin}/updates/windows/quillmoor-${version}.exe`,
    sha256: sha256(bytes),
    size: bytes.length,
    platform,
  };
  const payloadBase64 = Buffer.from(JSON.stringify(payload), 'utf8').toString('base64');
  const { signature } = await server.command({ cmd: 'sign', payloadBase64 });
  return { payload, envelope: { payload: payloadBase64, signature } };
}

// Serves the signed description and the release of `bytes`.
export async function offerRelease(server, origin, bytes, options = {}) {
  await server.command({ cmd: 'reset' });
  const { payload, envelope } = await signRelease(server, origin, bytes, options);
  const file = join(server.dir, `release-${payload.version}.exe`);
  writeFileSync(file, bytes);
  const releasePath = new URL(payload.url).pathname;
  const description = { body: JSON.stringify(envelope) };
  await server.command({ cmd: 'route', path: '/updates/windows/stable.json', answer: description });
  await server.command({ cmd: 'route', path: releasePath, answer: { file } });
  return { payload, description, file, releasePath };
}

// A job folder as the running app's hand-off leaves it: the helper (a copy of the
// installed program), the release and the signed apply state for `installed`
// (`installedWindows` as the program sees it).
export async function writeJob(server, origin, { job, installed, installedWindows, release }) {
  copyFileSync(installed, join(job, 'updater.exe'));
  copyFileSync(release, join(job, 'release.exe'));
  const { envelope } = await signRelease(server, origin, readFileSync(release));
  const state = {
    // No process has this id: the app counts as gone already.
    parentPid: 4294967280,
    target: installedWindows,
    targetSha256: sha256(readFileSync(installed)),
    envelope,
  };
  writeFileSync(join(job, 'apply.json'), JSON.stringify(state));
}
