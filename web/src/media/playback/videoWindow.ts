// Texts of the video viewer, and the separate window that shows one video on
// its own. The desktop shell refuses every new window, so there the opening
// always ends in the pop-up text.

export const VIEWER_TEXTS = {
  stalled: "Видео временно не поступает. Можно попросить участника обновить поток.",
  ended: "Трансляция завершена.",
  pressPlay: "Нажми «Воспроизвести видео» для запуска.",
  playFailed: "Браузер не запустил видео. Попробуй переподключить поток.",
  noFullScreen: "Полный экран не поддерживается этим браузером.",
  fullScreenRefused: "Браузер не разрешил открыть видео на полный экран.",
  noPictureInPicture: "Картинка-в-картинке не поддерживается этим браузером.",
  pictureInPictureRefused: "Не удалось открыть режим «картинка в картинке».",
  popupBlocked: "Разреши всплывающие окна для Quillmoor.",
  windowFailed: "Не удалось вынести видеопоток в отдельное окно.",
  refreshFailed: "Не удалось обновить видеопоток.",
} as const;

export const WINDOW_CHECK_MS = 500;

/** What the page's engine can do with a video besides showing it in its tile. */
export interface VideoCapabilities {
  /** Picture-in-picture (the desktop program's engine has it switched off). */
  pictureInPicture: boolean;
  /** A pop-up of its own (the desktop program opens no windows). */
  separateWindow: boolean;
}

export function videoCapabilities(
  doc: Pick<Document, "pictureInPictureEnabled"> | null = typeof document === "undefined" ? null : document,
  win: { open?: unknown } | null = typeof window === "undefined" ? null : window,
): VideoCapabilities {
  // The desktop program replaces window.open with one that opens nothing. Its engine
  // (Qt 6.4's) also says it has picture-in-picture, yet refuses every request.
  const inProgram = !(typeof win?.open === "function" && /\[native code\]/.test(Function.prototype.toString.call(win.open)));
  return {
    pictureInPicture: !inProgram && doc?.pictureInPictureEnabled === true,
    separateWindow: !inProgram,
  };
}

/** The full-screen button's title: where the others are missing, it says why. */
export function fullScreenTitle(capabilities: VideoCapabilities): string {
  if (capabilities.pictureInPicture && capabilities.separateWindow) return "Полный экран";
  return "Полный экран (отдельного окна и «картинки в картинке» здесь нет: Esc возвращает видео в плитку)";
}

export interface VideoWindow {
  close(): void;
  onClosed(listener: () => void): void;
}

/** Opens `stream` in a pop-up of its own; returns the window, or the text to show. */
export function openVideoWindow(stream: MediaStream, label: string, mirrored: boolean, opener: Pick<Window, "open"> = window): VideoWindow | string {
  let popup: Window | null = null;
  try {
    popup = opener.open("", "_blank", "popup,width=1000,height=650");
  } catch {
    popup = null;
  }
  if (!popup) return VIEWER_TEXTS.popupBlocked;
  const target = popup;
  try {
    const doc = target.document;
    doc.title = label;
    const body = doc.body;
    body.style.cssText = "margin:0;height:100vh;background:#090a0d;display:flex;align-items:center;justify-content:center;";
    const video = doc.createElement("video");
    video.muted = true;
    video.controls = true;
    video.playsInline = true;
    video.autoplay = true;
    video.style.cssText = `width:100%;height:100%;object-fit:contain;${mirrored ? "transform:scaleX(-1);" : ""}`;
    body.replaceChildren(video);
    video.srcObject = stream;
    video.play().catch(() => {
      doc.title = `${label} — нажми ▶ для запуска`;
    });
    const closedListeners: Array<() => void> = [];
    let finished = false;
    const finish = () => {
      if (finished) return;
      finished = true;
      clearInterval(timer);
      video.pause();
      video.srcObject = null;
      for (const listener of closedListeners) listener();
    };
    const timer = setInterval(() => {
      if (target.closed) finish();
    }, WINDOW_CHECK_MS);
    target.addEventListener("pagehide", finish);
    return {
      close() {
        finish();
        if (!target.closed) target.close();
      },
      onClosed(listener) {
        closedListeners.push(listener);
      },
    };
  } catch {
    try {
      target.close();
    } catch {
      // Already gone.
    }
    return VIEWER_TEXTS.windowFailed;
  }
}
