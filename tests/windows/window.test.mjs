// The windowed start of the Windows program under Wine on a private X display, and
// its resources as Windows reads them. There is no WebView2 runtime under Wine: the
// start runs up to the web view (settings read, audio guard, main window, web view
// data folder) and ends in one message box that says what is missing and where it
// comes from, then exit code 1.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { executable, helper, unixPath, windowsPath, windowsVariable, wine } from './wine.mjs';

const kRuntimeSource = 'https://developer.microsoft.com/microsoft-edge/webview2/';

// A private X server: Xvfb picks a free display number and writes it to fd 3.
let xvfb;
let display;
before(async () => {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
});
after(() => xvfb?.kill());

test('without the WebView2 runtime the start ends in one box with what is missing, exit code 1', async () => {
  const local = unixPath(await windowsVariable('LOCALAPPDATA'));
  const roaming = unixPath(await windowsVariable('APPDATA'));
  const localQuillmoor = join(local, 'Quillmoor');
  const roamingQuillmoor = join(roaming, 'Quillmoor');
  rmSync(localQuillmoor, { recursive: true, force: true });
  rmSync(roamingQuillmoor, { recursive: true, force: true });
  // A saved server address: the start reads it and writes nothing back.
  mkdirSync(roamingQuillmoor, { recursive: true });
  const settings = '{\n  "serverUrl": "https://voice.example:8443"\n}\n';
  writeFileSync(join(roamingQuillmoor, 'settings.json'), settings);

  // The reader starts the program on a desktop of its own on our display, reads the
  // box, presses OK and reports the program's end.
  const env = { DISPLAY: display, QUILLMOOR_TEST_HIDDEN: null };
  const run = await wine(helper('message_box_reader'), ['240000', windowsPath(executable)],
    { env, timeoutMs: 300000 });
  assert.equal(run.code, 0, run.stdout + run.stderr);
  const lines = run.stdout.split(/\r?\n/).filter(Boolean).map((line) => {
    const at = line.indexOf(': ');
    return [line.slice(0, at), line.slice(at + 2)];
  });
  const value = (name) => lines.find(([key]) => key === name)?.[1];
  assert.equal(value('boxes'), '1', run.stdout);
  // The main window was there behind the box: the start ran up to the web view.
  assert.equal(value('window'), 'Quillmoor 0.2.12');
  const text = value('text');
  assert.match(text, /^Не удалось запустить Quillmoor: /);
  assert.match(text, /нет среды выполнения Microsoft Edge WebView2/);
  assert.ok(text.includes(kRuntimeSource), text);

  // Exit code 1 once the box was closed, and the failure line on standard error
  // (Wine's own sound driver may add lines there, about sound cards this machine lacks).
  assert.equal(value('exit'), '1');
  const failureLines = lines.filter(([key, line]) => key === 'stderr' && line.startsWith('Quillmoor'));
  assert.deepEqual(failureLines.map(([, line]) => line),
    [`Quillmoor: ${text.slice('Не удалось запустить Quillmoor: '.length)}`]);

  // The settings were read, not written; the web view data folder was made (and is
  // empty); nothing else is left but the audio guard's status file, when its first
  // pass came before the end.
  assert.deepEqual(readdirSync(roamingQuillmoor), ['settings.json']);
  assert.equal(readFileSync(join(roamingQuillmoor, 'settings.json'), 'utf8'), settings);
  const left = readdirSync(localQuillmoor).filter((name) => name !== 'audio-guard.json').sort();
  assert.deepEqual(left, ['WebView2']);
  assert.ok(statSync(join(localQuillmoor, 'WebView2')).isDirectory());
  assert.deepEqual(readdirSync(join(localQuillmoor, 'WebView2')), []);
  rmSync(localQuillmoor, { recursive: true, force: true });
  rmSync(roamingQuillmoor, { recursive: true, force: true });
});

test('the loader and the SDK licence ship beside the executable', () => {
  const build = process.env.QM_WINDOWS_BUILD_DIR;
  const loader = readFileSync(join(build, 'WebView2Loader.dll'));
  assert.equal(loader.toString('latin1', 0, 2), 'MZ');
  // A PE32+ image for x64 (machine 0x8664).
  const pe = loader.readUInt32LE(0x3c);
  assert.equal(loader.toString('latin1', pe, pe + 4), 'PE\0\0');
  assert.equal(loader.readUInt16LE(pe + 4), 0x8664);
  assert.ok(existsSync(join(build, 'licenses', 'webview2', 'LICENSE.txt')));
});

test('the version resource, the icon group and the manifest read back from the executable', async () => {
  const read = await wine(helper('version_reader'), [executable]);
  assert.equal(read.code, 0, read.stdout + read.stderr);
  const lines = read.stdout.split(/\r?\n/).filter(Boolean);
  const value = (name) => lines.find((line) => line.startsWith(`${name}: `))?.slice(name.length + 2);
  assert.equal(value('translation'), '0409 1200');
  assert.equal(value('fixed'), '0.2.12.0');
  assert.equal(value('CompanyName'), 'Quillmoor');
  assert.equal(value('FileDescription'), 'Quillmoor Windows client');
  assert.equal(value('FileVersion'), '0.2.12');
  assert.equal(value('ProductName'), 'Quillmoor');
  assert.equal(value('ProductVersion'), '0.2.12');
  assert.equal(value('OriginalFilename'), 'quillmoor-client.exe');
  const icons = lines.filter((line) => line.startsWith('icon: ')).map((line) => line.slice(6));
  assert.deepEqual(icons, [16, 24, 32, 48, 64, 128, 256].map((size) => `${size} 32 present`));
  const manifest = value('manifest');
  assert.match(manifest, /<dpiAwareness[^>]*>PerMonitorV2</);
  assert.match(manifest, /name="Microsoft\.Windows\.Common-Controls" version="6\.0\.0\.0"/);
  assert.match(manifest, /<activeCodePage[^>]*>UTF-8</);
});
