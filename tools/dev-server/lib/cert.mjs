// Self-signed loopback certificate, made anew at every start with the openssl tool.
import { execFile } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { chmod, mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo (DER), the
// form Chromium's --ignore-certificate-errors-spki-list takes.
export function spkiHash(certPem) {
  const der = new X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

export async function createCertificate(profileDir) {
  const work = await mkdtemp(join(profileDir, '.cert-'));
  try {
    const keyPath = join(work, 'key.pem');
    const certPath = join(work, 'cert.pem');
    await run('openssl', [
      'req', '-x509', '-new',
      '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-sha256', '-days', '30',
      '-subj', '/CN=Quillmoor development server',
      '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
      '-addext', 'extendedKeyUsage=serverAuth',
      '-keyout', keyPath, '-out', certPath,
    ], { env: { PATH: process.env.PATH ?? '/usr/bin:/bin' }, timeout: 30_000 });
    await chmod(keyPath, 0o600);
    const key = await readFile(keyPath, 'utf8');
    const cert = await readFile(certPath, 'utf8');
    const spki = spkiHash(cert);
    await rename(keyPath, join(profileDir, 'key.pem'));
    await rename(certPath, join(profileDir, 'cert.pem'));
    await writeFile(join(profileDir, 'spki.txt'), `${spki}\n`);
    return { key, cert, spki };
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}
