// Prints the start marks of the shell's page as one JSON line: the page's time
// origin (ms since the epoch) and each "qm:" mark's time after it.
//   node start_marks.mjs DEVTOOLS_PORT
import { PageSession } from '../../../tests/e2e/cdp.mjs';

const session = await PageSession.connect(Number(process.argv[2]));
try {
  const marks = await session.waitFor(`(() => {
    const marks = Object.fromEntries(performance.getEntriesByType('mark')
      .filter((m) => m.name.startsWith('qm:')).map((m) => [m.name, m.startTime]));
    return marks['qm:ready'] === undefined ? null : { origin: performance.timeOrigin, ...marks };
  })()`, { what: 'the ready mark' });
  console.log(JSON.stringify(marks));
} finally {
  session.close();
}
