// The mirror pipeline: the camera picture drawn flipped onto a canvas whose
// captured stream is what gets sent, so every viewer sees the mirrored image.

export const MIRROR_TEXTS = {
  unsupported: "Браузер не поддерживает отражение отправляемого видео.",
  noPlayback: "Камера не запустила обработку отражения.",
  endedEarly: "Камера остановилась до получения первого кадра.",
  noFrames: "Камера не передала кадры для отражения.",
  noTrack: "Браузер не вернул отражённый видеотрек.",
} as const;

export const MIRROR_WAIT_MS = 5_000;

export interface MirrorPipeline {
  stream: MediaStream;
  dispose(): void;
}

function withLimit<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

const cameraEnded = (camera: MediaStream) => camera.getVideoTracks().some((track) => track.readyState === "ended");

export async function createMirrorPipeline(camera: MediaStream, mirror: boolean): Promise<MirrorPipeline> {
  if (!mirror) return { stream: camera, dispose: () => undefined };

  const video = document.createElement("video");
  video.muted = true;
  video.playsInline = true;
  video.setAttribute("aria-hidden", "true");
  video.style.cssText = "position:fixed;left:0;bottom:0;width:1px;height:1px;opacity:0.001;pointer-events:none;";
  const canvas = document.createElement("canvas");
  const context = canvas.getContext("2d", { alpha: false });
  let output: MediaStream | null = null;
  let frameHandle: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;

  const dispose = () => {
    if (disposed) return;
    disposed = true;
    if (frameHandle !== null) video.cancelVideoFrameCallback?.(frameHandle);
    if (timer !== null) clearTimeout(timer);
    for (const track of output?.getTracks() ?? []) track.stop();
    video.pause();
    video.srcObject = null;
    video.remove();
  };

  try {
    if (!context || typeof canvas.captureStream !== "function") throw new Error(MIRROR_TEXTS.unsupported);
    if (cameraEnded(camera)) throw new Error(MIRROR_TEXTS.endedEarly);
    document.body.append(video);
    video.srcObject = camera;
    await withLimit(video.play(), MIRROR_WAIT_MS, MIRROR_TEXTS.noPlayback);
    if (video.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) {
      await new Promise<void>((resolve, reject) => {
        const cleanup = () => {
          clearTimeout(limit);
          video.removeEventListener("loadeddata", loaded);
          for (const track of camera.getVideoTracks()) track.removeEventListener("ended", ended);
        };
        const loaded = () => {
          cleanup();
          resolve();
        };
        const ended = () => {
          cleanup();
          reject(new Error(MIRROR_TEXTS.endedEarly));
        };
        const limit = setTimeout(() => {
          cleanup();
          reject(new Error(MIRROR_TEXTS.noFrames));
        }, MIRROR_WAIT_MS);
        video.addEventListener("loadeddata", loaded);
        for (const track of camera.getVideoTracks()) track.addEventListener("ended", ended);
        // A track that ended before the wait began sends no event any more.
        if (cameraEnded(camera)) ended();
      });
    }

    const draw = () => {
      if (disposed) return;
      const width = video.videoWidth;
      const height = video.videoHeight;
      if (width > 0 && height > 0) {
        if (canvas.width !== width || canvas.height !== height) {
          canvas.width = width;
          canvas.height = height;
        }
        context.setTransform(-1, 0, 0, 1, width, 0);
        context.drawImage(video, 0, 0, width, height);
      }
      schedule();
    };
    const schedule = () => {
      if (disposed) return;
      if (typeof video.requestVideoFrameCallback === "function") {
        frameHandle = video.requestVideoFrameCallback(draw);
      } else {
        const rate = camera.getVideoTracks()[0]?.getSettings().frameRate || 30;
        timer = setTimeout(draw, 1000 / rate);
      }
    };
    draw();

    output = canvas.captureStream();
    if (output.getVideoTracks().length === 0) throw new Error(MIRROR_TEXTS.noTrack);
    return { stream: output, dispose };
  } catch (error) {
    dispose();
    throw error;
  }
}
