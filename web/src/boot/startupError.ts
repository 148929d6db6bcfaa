// Texts and the restart address of the interface's error screen.

export const STORAGE_CAUSE = "Браузер ограничил доступ к сохранённым настройкам.";
export const GENERIC_CAUSE = "При запуске интерфейса произошла ошибка.";

/** Any thrown value as an Error. */
export function toStartupError(value: unknown): Error {
  return value instanceof Error ? value : new Error("Interface initialization failed");
}

export function startupErrorCause(error: { name?: unknown }): string {
  return error.name === "SecurityError" || error.name === "QuotaExceededError" ? STORAGE_CAUSE : GENERIC_CAUSE;
}

/** The current address with `safe` set to "1". */
export function safeRestartHref(href: string): string {
  try {
    const url = new URL(href);
    url.searchParams.set("safe", "1");
    return url.toString();
  } catch {
    return "?safe=1";
  }
}
