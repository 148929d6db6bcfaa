// Page globals shared with the entry page, the desktop shell and the asset host.

interface QuillmoorBootWatchdog {
  ready(): void;
  fail(message?: unknown, code?: string, asset?: string): void;
}

interface QuillmoorIpc {
  postMessage(message: string): void;
}

interface Window {
  __QUILLMOOR_DESKTOP__?: unknown;
  __quillmoorBoot?: QuillmoorBootWatchdog;
  __quillmoorBootFileFailed?: boolean;
  ipc?: QuillmoorIpc;
}
