// Processor time by thread, from /proc, for the benches' breakdowns: which of the
// engine's threads (audio, compositor, the page's main thread …) took the time.
import { readdirSync, readFileSync } from 'node:fs';

const TICKS_PER_SECOND = Number(process.env.CLK_TCK ?? 100); // USER_HZ on Linux

/** The engine's process type from its command line ("renderer", "gpu-process" …); "browser" without one. */
export function processType(cmdline) {
  return /--type=([\w-]+)/.exec(cmdline.replaceAll('\0', ' '))?.[1] ?? 'browser';
}

/**
 * CPU seconds of every thread of the processes `pids`, keyed by thread id; each
 * with its name, "process type/thread name".
 */
export function threadCpu(pids) {
  const threads = new Map();
  for (const pid of pids) {
    let type;
    let tasks;
    try {
      type = processType(readFileSync(`/proc/${pid}/cmdline`, 'utf8'));
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // the process ended meanwhile
    }
    for (const task of tasks) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        threads.set(`${pid}.${task}`, {
          name: `${type}/${stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))}`,
          seconds: (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND,
        });
      } catch {
        // the thread ended meanwhile
      }
    }
  }
  return threads;
}

/**
 * CPU seconds per thread name between two readings of threadCpu (threads of one
 * name add up; one that ended in between counts for nothing, one that started
 * counts from zero).
 */
export function threadCpuBetween(before, after) {
  const byName = new Map();
  for (const [id, { name, seconds }] of after) {
    byName.set(name, (byName.get(name) ?? 0) + seconds - (before.get(id)?.seconds ?? 0));
  }
  return byName;
}
