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

// Icons are imported one file each, so the build never walks the whole set.
declare module "lucide-react/dist/esm/icons/*.js" {
  const icon: import("lucide-react").LucideIcon;
  export default icon;
}
