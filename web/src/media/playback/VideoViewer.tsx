import Expand from "lucide-react/dist/esm/icons/expand.js";
import FlipHorizontal from "lucide-react/dist/esm/icons/flip-horizontal-2.js";
import PictureInPicture from "lucide-react/dist/esm/icons/picture-in-picture-2.js";
import RefreshCw from "lucide-react/dist/esm/icons/refresh-cw.js";
import SquareArrowOutUpRight from "lucide-react/dist/esm/icons/square-arrow-out-up-right.js";
import { useEffect, useRef, useState } from "react";
import type { IncomingVideoView, VideoStatisticsLabel } from "../types";
import { fullScreenTitle, openVideoWindow, VIEWER_TEXTS, videoCapabilities, type VideoWindow } from "./videoWindow";

export const STALL_DELAY_MS = 5_000;

/** Streams that no media server manages: shown as they are. */
const PLAIN_VIEW: IncomingVideoView = {
  attach(stream, element) {
    element.srcObject = stream;
    return () => {
      if (element.srcObject === stream) element.srcObject = null;
    };
  },
  isPaused: () => false,
  watchStatistics: () => null,
};

/** One video tile: the picture, its messages and its action buttons. */
export function VideoViewer({
  stream,
  label,
  caption,
  mirror = false,
  mirroredInStream = false,
  mirrorBusy = false,
  onMirror,
  onRefresh,
  incoming = PLAIN_VIEW,
}: {
  incoming?: IncomingVideoView | undefined;
  stream: MediaStream;
  label: string;
  caption: string;
  mirror?: boolean | undefined;
  mirroredInStream?: boolean | undefined;
  mirrorBusy?: boolean | undefined;
  onMirror?: (() => void) | undefined;
  onRefresh?: (() => Promise<void>) | undefined;
}) {
  const frame = useRef<HTMLDivElement>(null);
  const [capabilities] = useState(() => videoCapabilities());
  const video = useRef<HTMLVideoElement>(null);
  const windows = useRef<Set<VideoWindow>>(new Set());
  const [message, setMessage] = useState("");
  const [needsPlay, setNeedsPlay] = useState(false);
  const [statistics, setStatistics] = useState<VideoStatisticsLabel | null>(null);
  const flipped = mirror && !mirroredInStream;

  useEffect(() => {
    const element = video.current;
    if (!element) return;
    const track = stream.getVideoTracks()[0];
    let stallTimer: ReturnType<typeof setTimeout> | undefined;
    const clearStall = () => {
      clearTimeout(stallTimer);
      stallTimer = undefined;
    };
    const stalled = () => {
      if (stallTimer !== undefined) return;
      stallTimer = setTimeout(() => {
        stallTimer = undefined;
        // A video paused on purpose (off screen, or by its sender) is not stalled.
        if (!incoming.isPaused(stream)) setMessage(VIEWER_TEXTS.stalled);
      }, STALL_DELAY_MS);
    };
    const resumed = () => {
      clearStall();
      setMessage((current) => (current === VIEWER_TEXTS.stalled ? "" : current));
    };
    let detach: (() => void) | null = null;
    const ended = () => {
      clearStall();
      detach?.();
      detach = null;
      element.srcObject = null;
      setMessage(VIEWER_TEXTS.ended);
    };
    detach = incoming.attach(stream, element);
    setMessage("");
    setStatistics(null);
    const stopStatistics = incoming.watchStatistics(stream, setStatistics);
    element.play().then(
      () => setNeedsPlay(false),
      (error: unknown) => {
        if (error instanceof DOMException && error.name === "AbortError") return;
        setNeedsPlay(true);
        setMessage(VIEWER_TEXTS.pressPlay);
      },
    );
    element.addEventListener("waiting", stalled);
    element.addEventListener("stalled", stalled);
    element.addEventListener("playing", resumed);
    track?.addEventListener("mute", stalled);
    track?.addEventListener("unmute", resumed);
    track?.addEventListener("ended", ended);
    return () => {
      clearStall();
      element.removeEventListener("waiting", stalled);
      element.removeEventListener("stalled", stalled);
      element.removeEventListener("playing", resumed);
      track?.removeEventListener("mute", stalled);
      track?.removeEventListener("unmute", resumed);
      track?.removeEventListener("ended", ended);
      stopStatistics?.();
      detach?.();
      element.srcObject = null;
    };
  }, [stream, incoming]);

  useEffect(
    () => () => {
      for (const opened of windows.current) opened.close();
      windows.current.clear();
    },
    [],
  );

  const play = () => {
    video.current?.play().then(
      () => {
        setNeedsPlay(false);
        setMessage("");
      },
      () => setMessage(VIEWER_TEXTS.playFailed),
    );
  };

  const fullScreen = async () => {
    const element = frame.current;
    if (!element || typeof element.requestFullscreen !== "function" || !document.fullscreenEnabled) {
      return setMessage(VIEWER_TEXTS.noFullScreen);
    }
    try {
      if (document.fullscreenElement === element) await document.exitFullscreen();
      else await element.requestFullscreen();
    } catch {
      setMessage(VIEWER_TEXTS.fullScreenRefused);
    }
  };

  const pictureInPicture = async () => {
    const element = video.current;
    if (!element || !document.pictureInPictureEnabled || typeof element.requestPictureInPicture !== "function" || element.disablePictureInPicture) {
      return setMessage(VIEWER_TEXTS.noPictureInPicture);
    }
    try {
      if (document.pictureInPictureElement === element) await document.exitPictureInPicture();
      else await element.requestPictureInPicture();
    } catch {
      setMessage(VIEWER_TEXTS.pictureInPictureRefused);
    }
  };

  const separateWindow = () => {
    const result = openVideoWindow(stream, label, flipped);
    if (typeof result === "string") return setMessage(result);
    windows.current.add(result);
    result.onClosed(() => windows.current.delete(result));
  };

  const refresh = async () => {
    if (!onRefresh) return;
    setMessage("");
    try {
      await onRefresh();
    } catch (error) {
      setMessage(error instanceof Error && error.message ? error.message : VIEWER_TEXTS.refreshFailed);
    }
  };

  return (
    <figure className="video-tile" ref={frame}>
      <video
        ref={video}
        className={flipped ? "video-picture is-mirrored" : "video-picture"}
        aria-label={label}
        muted
        playsInline
        autoPlay
      />
      {statistics ? (
        <span className="video-statistics" title={statistics.title} data-video-statistics="">
          {statistics.text}
        </span>
      ) : null}
      <figcaption className="video-caption">{caption}</figcaption>
      {needsPlay ? (
        <button type="button" className="video-play" onClick={play}>
          Воспроизвести видео
        </button>
      ) : null}
      <div className="video-actions" role="group" aria-label="Управление видео">
        <button type="button" title={fullScreenTitle(capabilities)} aria-label="Открыть видео на полный экран" onClick={() => void fullScreen()}>
          <Expand aria-hidden="true" size={15} />
        </button>
        {capabilities.pictureInPicture ? (
          <button
            type="button"
            title="Картинка в картинке"
            aria-label="Открыть видео в режиме картинка в картинке"
            onClick={() => void pictureInPicture()}
          >
            <PictureInPicture aria-hidden="true" size={15} />
          </button>
        ) : null}
        {capabilities.separateWindow ? (
          <button type="button" title="Отдельное окно Chrome" aria-label="Открыть видео в отдельном окне Chrome" onClick={separateWindow}>
            <SquareArrowOutUpRight aria-hidden="true" size={15} />
          </button>
        ) : null}
        {onMirror ? (
          <button
            type="button"
            title={mirror ? "Выключить отражение камеры" : "Отразить камеру"}
            aria-label={mirror ? "Выключить отражение камеры" : "Отразить камеру"}
            aria-pressed={mirror}
            disabled={mirrorBusy}
            onClick={onMirror}
          >
            <FlipHorizontal aria-hidden="true" size={15} />
          </button>
        ) : null}
        {onRefresh ? (
          <button type="button" title="Попросить обновить видеопоток" aria-label="Попросить обновить видеопоток" onClick={() => void refresh()}>
            <RefreshCw aria-hidden="true" size={15} />
          </button>
        ) : null}
      </div>
      <p className="video-message" role="status">
        {message}
      </p>
    </figure>
  );
}
