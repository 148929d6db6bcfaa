import { open, rename, rm } from 'node:fs/promises';

// Writes a file through a temporary neighbour and a rename, so that a reader
// never sees it half-written.
export async function writeFileAtomic(path, data, mode = 0o600) {
  const temp = `${path}.${process.pid}.${Date.now()}.tmp`;
  const handle = await open(temp, 'wx', mode);
  try {
    await handle.writeFile(data);
    await handle.sync();
  } finally {
    await handle.close();
  }
  try {
    await rename(temp, path);
  } catch (error) {
    await rm(temp, { force: true });
    throw error;
  }
}
