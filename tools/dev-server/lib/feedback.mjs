// Feedback kept in the profile, one JSON line per submission. Nothing about
// the sender is stored: only the text, its submission id and the time.
import { appendFile, readFile } from 'node:fs/promises';
import { join } from 'node:path';

export const MAX_FEEDBACK_LENGTH = 2000;
export const SUBMISSION_ID = /^[A-Za-z0-9-]{8,64}$/;

export class FeedbackStore {
  constructor(path, seen) {
    this.path = path;
    this.seen = seen;
    this.queue = Promise.resolve();
  }

  static async load(profileDir) {
    const path = join(profileDir, 'feedback.jsonl');
    const seen = new Set();
    let text = '';
    try {
      text = await readFile(path, 'utf8');
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
    for (const line of text.split('\n')) {
      if (!line.trim()) continue;
      try {
        const entry = JSON.parse(line);
        if (typeof entry.submissionId === 'string') seen.add(entry.submissionId);
      } catch {
        // A damaged line is skipped; the rest of the file still counts.
      }
    }
    return new FeedbackStore(path, seen);
  }

  // Resolves to 'stored' or 'duplicate'. Writes are serialised, so two
  // copies of one submission arriving together are stored once.
  add(submissionId, text) {
    const result = this.queue.then(async () => {
      if (this.seen.has(submissionId)) return 'duplicate';
      const entry = { submissionId, text, receivedAt: new Date().toISOString() };
      await appendFile(this.path, `${JSON.stringify(entry)}\n`, { mode: 0o600 });
      this.seen.add(submissionId);
      return 'stored';
    });
    this.queue = result.catch(() => {});
    return result;
  }
}
