// The client's side of the boot watchdog and of the desktop shell's start-up
// handshake.

let announced = false;

/**
 * Tells the boot watchdog that the interface is up, then the desktop shell.
 * Runs once per page load.
 */
export function announceReady(win: Window = window): void {
  if (announced) return;
  announced = true;
  win.performance?.mark?.("qm:ready");
  try {
    if (win.__quillmoorBoot) win.__quillmoorBoot.ready();
    else win.document.getElementById("quillmoor-boot")?.setAttribute("hidden", "");
  } catch (error) {
    console.error("Quillmoor: boot screen", error);
  }
  try {
    win.ipc?.postMessage(JSON.stringify({ action: "desktop_ready" }));
  } catch (error) {
    console.error("Quillmoor: desktop_ready", error);
  }
}

/** Brings the boot screen back in its failed form for an error of the interface. */
export function reportStartupError(error: Error, win: Window = window): void {
  try {
    win.__quillmoorBoot?.fail(error.message, "react-startup-error");
  } catch {
    // The error screen of the interface is shown regardless.
  }
}
