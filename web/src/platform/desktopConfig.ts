// The desktop configuration reader: turns the object that the local asset host
// defines in "/desktop-config.js" into the one server origin the client talks to.

export const MISSING_SERVER_ADDRESS =
  "Приложение не получило адрес сервера. Открой настройки сервера и подключись заново.";
export const INVALID_SERVER_ADDRESS = "В настройках приложения указан некорректный адрес сервера.";
export const INSECURE_SERVER_ADDRESS =
  "Для Windows-клиента нужен HTTPS-адрес сервера без логина и пароля.";

/**
 * Returns the configured server origin (scheme, host and port only) or throws
 * an Error carrying the text to show. Read it again before every request: the
 * configuration object is the only source of truth for the page's lifetime.
 */
export function readServerOrigin(config: unknown = readDesktopConfig()): string {
  const serverUrl = isObject(config) ? config["serverUrl"] : undefined;
  if (typeof serverUrl !== "string") throw new Error(MISSING_SERVER_ADDRESS);

  let url: URL;
  try {
    url = new URL(serverUrl);
  } catch {
    throw new Error(INVALID_SERVER_ADDRESS);
  }
  if (url.protocol !== "https:" || url.hostname === "" || url.username !== "" || url.password !== "") {
    throw new Error(INSECURE_SERVER_ADDRESS);
  }
  return url.origin;
}

function readDesktopConfig(): unknown {
  return typeof window === "undefined" ? undefined : window.__QUILLMOOR_DESKTOP__;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}
