// Signed releases for the Windows tests. The one place the tests sign a Windows
// release: the publisher's tool (quillmoor-release, built for the machine that
// publishes) signs it with the test key, as a publisher signs a real one.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { writeTestKeyFile } from '../e2e/update-server.mjs';

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

const releaseTool = process.env.QM_RELEASE_TOOL
  ?? resolve(new URL('.', import.meta.url).pathname, '../../build/quillmoor-release');

// The description of `bytes` as `version` at `origin` (the name the tests reach the
// server by), signed by the tool: { payload, envelope }.
export async function signRelease(server, origin, bytes, { version = '0.2.13' } = {}) {
  const work = mkdtempSync(join(server.dir, 'sign-'));
  const release = join(work, `quillmoor-${version}.exe`);
  writeFileSync(release, bytes);
  writeFileSync(join(work, 'notes.txt'), 'Исправления ошибок');
  const output = join(work, 'stable.json');
  execFileSync(releaseTool, ['sign', '--key', writeTestKeyFile(join(work, 'key.pem')), '--version', version,
    '--notes-file', join(work, 'notes.txt'), '--url', `${origin}/updates/windows/quillmoor-${version}.exe`,
    '--platform', 'windows', '--published-at', '2025-01-01T00:00:00Z', '--output', output, release],
  { stdio: ['ignore', 'pipe', 'pipe'] });
  const envelope = JSON.parse(readFileSync(output, 'utf8'));
  const payload = JSON.parse(Buffer.from(envelope.payload, 'base64').toString('utf8'));
  return { payload, envelope };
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
// (`installedWindows` as the program sees it). The release is signed as `version`
// (0.2.13 unless told).
export async function writeJob(server, origin, { job, installed, installedWindows, release, version }) {
  copyFileSync(installed, join(job, 'updater.exe'));
  copyFileSync(release, join(job, 'release.exe'));
  const { envelope } = await signRelease(server, origin, readFileSync(release), version ? { version } : {});
  const state = {
    // No process has this id: the app counts as gone already.
    parentPid: 4294967280,
    target: installedWindows,
    targetSha256: sha256(readFileSync(installed)),
    envelope,
  };
  writeFileSync(join(job, 'apply.json'), JSON.stringify(state));
}
