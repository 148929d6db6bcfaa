// The guard of asynchronous operations that a newer one may overtake: each
// operation takes a ticket when it begins and, after every await, gives up
// (stopping only what it made itself) once its ticket is no longer current.

/** Thrown inside an operation that a newer one, or the end of its stay, has overtaken. */
export class Stale extends Error {}

export interface Generation {
  /** Begins an operation: every earlier ticket becomes stale. */
  next(): number;
  /** Makes every running operation stale without beginning one. */
  bump(): void;
  /** The ticket of the operation now current, for a step that joins it. */
  current(): number;
  isCurrent(ticket: number): boolean;
  /** Throws `Stale` once `ticket` is no longer current. */
  ensureCurrent(ticket: number): void;
}

export function createGeneration(): Generation {
  let value = 0;
  const isCurrent = (ticket: number) => ticket === value;
  return {
    next: () => ++value,
    bump() {
      value += 1;
    },
    current: () => value,
    isCurrent,
    ensureCurrent(ticket) {
      if (!isCurrent(ticket)) throw new Stale();
    },
  };
}
