// Prints the start marks of the shell's page as one JSON line: the page's time
// origin (ms since the epoch), each "qm:" mark's time after it and when the document
// had arrived.
//   node start_marks.mjs DEVTOOLS_PORT
import { PageSession } from '../../../tests/e2e/cdp.mjs';

const session = await PageSession.connect(Number(process.argv[2]));
try {
  const marks = await session.waitFor(`(() => {
    const marks = Object.fromEntries(performance.getEntriesByType('mark')
      .filter((m) => m.name.startsWith('qm:')).map((m) => [m.name, m.startTime]));
    const navigation = performance.getEntriesByType('navigation')[0];
    if (marks['qm:ready'] === undefined || !navigation) return null;
    return { origin: performance.timeOrigin, ...marks, document: navigation.responseEnd };
  })()`, { what: 'the ready mark' });
  console.log(JSON.stringify(marks));
} finally {
  session.close();
}
