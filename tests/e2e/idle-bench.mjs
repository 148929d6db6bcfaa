// What the executable costs the processor while nothing happens: on the welcome
// screen, and alone in a room with the microphone open (no one else to send to).
// Prints "name: value unit" lines; run by app/shell/qt/bench.sh on a private Xvfb.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Shell, answerPrompt, sleep } from './harness.mjs';
import { startVoiceServer } from './chromium.mjs';
import { join as joinRoom } from './client.mjs';
import { processTree } from './audio_guard/sound_server.mjs';
import { threadCpu, threadCpuBetween } from '../support/thread-cpu.mjs';

const WINDOW_MS = 30000;
const SETTLE_MS = 5000;
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

// User and system ticks of one process.
function ticksOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
}

// Percent of one core over the window, for the processes alive at its end, and the
// threads that took it (the busiest first).
async function cpuPercent(pid) {
  const before = new Map([...processTree(pid)].map((p) => [p, ticksOf(p)]));
  const threadsBefore = threadCpu(before.keys());
  const started = performance.now();
  await sleep(WINDOW_MS);
  const seconds = (performance.now() - started) / 1000;
  const tree = [...processTree(pid)];
  let ticks = 0;
  for (const p of tree) ticks += ticksOf(p) - (before.get(p) ?? 0);
  const threads = [...threadCpuBetween(threadsBefore, threadCpu(tree))].filter(([, used]) => used > 0)
    .sort((a, b) => b[1] - a[1]).slice(0, 8)
    .map(([name, used]) => `${name} ${((used / seconds) * 100).toFixed(2)}`).join(', ');
  return { total: (ticks / TICKS_PER_SECOND / seconds) * 100, threads };
}

// Ten seconds of silence (16-bit mono PCM at 48 kHz), looped as the fake microphone:
// alone in a room nobody speaks, and a beeping fake device would keep the speaking
// indicator (and the screen) busy.
function silentWave(path) {
  const rate = 48000;
  const data = rate * 2 * 10;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data, 40);
  writeFileSync(path, Buffer.concat([header, Buffer.alloc(data)]));
  return path;
}

const scratch = mkdtempSync(join(tmpdir(), 'qm-idle-bench-'));
const silence = silentWave(join(scratch, 'silence.wav'));
const voice = await startVoiceServer();
const shell = await Shell.onVoiceServer(voice, { flags: `--use-file-for-fake-audio-capture=${silence}` });
try {
  await shell.waitForReceipt();
  await shell.mainWindow();
  const page = await shell.page();
  await page.waitFor(`[...document.querySelectorAll('button')].some((b) => b.textContent.startsWith('Войти в') && !b.disabled)`,
    { timeoutMs: 30000, what: 'the welcome screen online' });
  await sleep(SETTLE_MS);
  const welcome = await cpuPercent(shell.process.pid);
  console.log(`idle_cpu_welcome_percent: ${welcome.total.toFixed(2)} %`);
  console.log(`idle_cpu_welcome_threads_percent: ${welcome.threads}`);

  await joinRoom(page, 'Тишина');
  await answerPrompt(shell, 'Return', 'the microphone prompt');
  await page.waitFor(`!!document.querySelector('.control-bar button[title="Выключить микрофон"]')`,
    { timeoutMs: 30000, what: 'alone in the room with a live microphone' });
  await sleep(SETTLE_MS);
  const alone = await cpuPercent(shell.process.pid);
  console.log(`idle_cpu_alone_in_room_percent: ${alone.total.toFixed(2)} %`);
  console.log(`idle_cpu_alone_in_room_threads_percent: ${alone.threads}`);
} finally {
  await shell.stop();
  await voice.stop();
  rmSync(scratch, { recursive: true, force: true });
}
