// Runs the Windows build's programs under Wine, in the build's own prefix, without a
// display: one helper for the end-to-end tests of the Windows executable.
import { execFile } from 'node:child_process';
import { join } from 'node:path';

export const buildDir = process.env.QM_WINDOWS_BUILD_DIR;
export const executable = join(buildDir, 'quillmoor.exe');
export const nextExecutable = join(buildDir, 'quillmoor_next.exe');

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

// Runs `program` with `args`; resolves with its exit code and both streams (UTF-8).
export function wine(program, args, { env = {}, timeoutMs = 120000 } = {}) {
  return new Promise((resolve) => {
    execFile('wine', [program, ...args], {
      env: { ...process.env, ...wineEnvironment, ...env },
      timeout: timeoutMs,
      encoding: 'utf8',
      maxBuffer: 1 << 20,
    }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout, stderr });
    });
  });
}
