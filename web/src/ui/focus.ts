/** Whether the keyboard focus is nowhere in particular: its element went away, or nothing had it. */
export function focusIsLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body;
}
