import { useEffect, useRef, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";

/** The attribute that names the element a dialog focuses when it opens (else its first control). */
export const INITIAL_FOCUS = "data-autofocus";

/**
 * A modal dialog element that closes on Escape and on a press outside its box.
 * While open, the rest of the page is inert, so the keyboard stays inside; on
 * opening the focus moves to the element marked with `data-autofocus` (else the
 * browser's choice, the first control), and on closing it goes back to what had
 * it before, when that is still there.
 */
export function Modal({
  open,
  onClose,
  className,
  labelledBy,
  describedBy,
  children,
}: {
  open: boolean;
  onClose: () => void;
  className: string;
  labelledBy: string;
  describedBy?: string;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      dialog.showModal();
      dialog.querySelector<HTMLElement>(`[${INITIAL_FOCUS}]`)?.focus();
    } else if (!open) {
      if (dialog.open) dialog.close();
      const back = opener.current;
      opener.current = null;
      // Only a focus the dialog left behind is given back: one the user has moved on is kept.
      const active = document.activeElement;
      if (back?.isConnected && (active === null || active === document.body || dialog.contains(active))) {
        back.focus({ preventScroll: true });
      }
    }
  }, [open]);

  function closeOnBackdrop(event: PointerEvent<HTMLDialogElement>) {
    const dialog = event.currentTarget;
    if (event.target !== dialog) return;
    const box = dialog.getBoundingClientRect();
    const inside =
      event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) onClose();
  }

  return (
    <dialog
      ref={ref}
      className={`modal ${className}`}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      onClose={onClose}
      onPointerDown={closeOnBackdrop}
      onKeyDown={keepFocusInside}
    >
      {open ? children : null}
    </dialog>
  );
}

const TABBABLE = 'button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

/** The dialog's controls that Tab stops at, in order (one per group of radio buttons). */
function tabStops(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(TABBABLE)].filter((element) => {
    if ((element as HTMLButtonElement).disabled || element.getClientRects().length === 0) return false;
    if (!(element instanceof HTMLInputElement) || element.type !== "radio" || element.checked) return true;
    // An unchecked radio is a stop only while its group has no checked one.
    return !dialog.querySelector(`input[type="radio"][name="${CSS.escape(element.name)}"]:checked`);
  });
}

/**
 * Tab from the last control goes to the first, Shift+Tab from the first to the
 * last: the rest of the page is inert anyway, and this keeps the focus from
 * leaving for the browser's or the program's own controls.
 */
function keepFocusInside(event: KeyboardEvent<HTMLDialogElement>) {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  const stops = tabStops(event.currentTarget);
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!first || !last) return;
  const active = document.activeElement;
  if (event.shiftKey && (active === first || active === event.currentTarget)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}
