// Self-signed loopback certificate, made with the openssl tool: a server (leaf)
// certificate, not a CA, so that strict TLS stacks told to trust exactly this file
// accept it as the server's own. Clients trust it by its key (Chromium's
// --ignore-certificate-errors-spki-list) or as that one trusted file. A profile
// keeps its certificate across restarts while it stays valid for at least a day,
// so a client that pinned its key for the session can follow a server restart.
import { execFile } from 'node:child_process';
import { createHash, createPrivateKey, X509Certificate } from 'node:crypto';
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

// What a strict TLS client asks of a server certificate for loopback.
function isServerLeaf(x509) {
  const names = (x509.subjectAltName ?? '').split(', ');
  return ['IP Address:127.0.0.1', 'DNS:localhost'].every((name) => names.includes(name))
    && (x509.keyUsage ?? []).includes('1.3.6.1.5.5.7.3.1');
}

async function reuseCertificate(profileDir) {
  try {
    const key = await readFile(join(profileDir, 'key.pem'), 'utf8');
    const cert = await readFile(join(profileDir, 'cert.pem'), 'utf8');
    const parsed = new X509Certificate(cert);
    if (Date.parse(parsed.validTo) < Date.now() + 24 * 3600 * 1000) return null;
    // Certificates of earlier versions were CA certificates: made again.
    if (parsed.ca || !isServerLeaf(parsed)) return null;
    if (!parsed.checkPrivateKey(createPrivateKey(key))) return null;
    const spki = spkiHash(cert);
    await writeFile(join(profileDir, 'spki.txt'), `${spki}\n`);
    return { key, cert, spki };
  } catch {
    return null;
  }
}

export async function createCertificate(profileDir) {
  const kept = await reuseCertificate(profileDir);
  if (kept) return kept;

  const work = await mkdtemp(join(profileDir, '.cert-'));
  try {
    const keyPath = join(work, 'key.pem');
    const certPath = join(work, 'cert.pem');
    await run('openssl', [
      'req', '-x509', '-new',
      '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-sha256', '-days', '30',
      '-subj', '/CN=Quillmoor development server',
      // Replaces openssl's default v3_ca extensions (CA:TRUE) with a leaf's.
      '-addext', 'basicConstraints=critical,CA:FALSE',
      '-addext', 'keyUsage=critical,digitalSignature',
      '-addext', 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost',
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
