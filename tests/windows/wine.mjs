// Runs the Windows build's programs under Wine, in the build's own prefix, without a
// display: one helper for the end-to-end tests of the Windows executable.
import { execFile } from 'node:child_process';
import { join } from 'node:path';

export const buildDir = process.env.QM_WINDOWS_BUILD_DIR;
export const executable = join(buildDir, 'quillmoor.exe');
export const nextExecutable = join(buildDir, 'quillmoor_next.exe');
export const helper = (name) => join(buildDir, 'test-helpers', `${name}.exe`);

// A Windows path of the prefix (C:\\...) as a Unix path.
export const unixPath = (path) => {
  const prefix = process.env.QM_WINE_PREFIX || join(buildDir, 'wine-prefix');
  const match = /^([A-Za-z]):\\(.*)$/.exec(path);
  if (!match) throw new Error(`not a drive path: ${path}`);
  if (match[1].toUpperCase() === 'Z') return '/' + match[2].replaceAll('\\', '/');
  return join(prefix, `drive_${match[1].toLowerCase()}`, ...match[2].split('\\'));
};

// The value of a Windows environment variable as the prefix's programs see it.
export async function windowsVariable(name) {
  const { stdout } = await wine('cmd', ['/c', `echo %${name}%`]);
  return stdout.trim();
}

// A Unix path as the Windows program sees it: Wine maps the root to drive Z:.
export const windowsPath = (path) => 'Z:' + path.replaceAll('/', '\\');

const wineEnvironment = {
  WINEPREFIX: process.env.QM_WINE_PREFIX || join(buildDir, 'wine-prefix'),
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
  DISPLAY: '',
  // A run that fails has nobody to press the message box's button.
  QUILLMOOR_TEST_HIDDEN: '1',
};

// Wine's sound driver loads the host's ALSA library, which writes its complaints
// about a machine without a sound card straight to the process's error output: they
// are the host's, never the program's, and go before a test reads that output.
const HOST_ALSA_LINE = /^ALSA lib .*\n/gm;

// Runs `program` with `args`; resolves with its exit code and both streams (UTF-8,
// the host's ALSA lines left out of the error output). A variable given as null in
// `env` is left out.
export function wine(program, args, { env = {}, timeoutMs = 120000 } = {}) {
  const merged = { ...process.env, ...wineEnvironment, ...env };
  for (const [name, value] of Object.entries(merged)) if (value === null) delete merged[name];
  return new Promise((resolve) => {
    execFile('wine', [program, ...args], {
      env: merged,
      timeout: timeoutMs,
      encoding: 'utf8',
      maxBuffer: 1 << 20,
    }, (error, stdout, stderr) => {
      const code = error ? (typeof error.code === 'number' ? error.code : -1) : 0;
      resolve({ code, stdout, stderr: stderr.replace(HOST_ALSA_LINE, '') });
    });
  });
}
