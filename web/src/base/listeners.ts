// Telling every listener of a change, even when one of them throws.

/**
 * Calls `tell` for each listener of a snapshot of `listeners` (one that
 * unsubscribes another while being told does not cut the round short). A
 * listener that throws does not keep the later ones from hearing: the round
 * ends, then the first error is thrown again, or an `AggregateError` of all of
 * them when more than one threw.
 */
export function tellEach<L>(listeners: Iterable<L>, tell: (listener: L) => void): void {
  const errors: unknown[] = [];
  for (const listener of [...listeners]) {
    try {
      tell(listener);
    } catch (error) {
      errors.push(error);
    }
  }
  if (errors.length === 1) throw errors[0];
  if (errors.length > 1) throw new AggregateError(errors, "several listeners failed");
}
