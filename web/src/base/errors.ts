// What a caught value says about itself. Browsers reject with DOMExceptions,
// libraries with Errors, and some code with a bare string; any of them may be
// shown to the user after a context sentence.

/** The message of an Error, a string as it is, or "" for anything else. */
export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === "string" ? error : "";
}

/** The `name` of an error-like value ("NotAllowedError", …), or "". */
export function errorName(error: unknown): string {
  return typeof error === "object" && error !== null && "name" in error ? String((error as { name: unknown }).name) : "";
}
