// The three-layer simulcast rule of outgoing video on the media server path:
// the two lower layers a publish asks for, and the encodings of a live sender
// after a quality change or a change of the picture's size.

export interface LayerSpec {
  width: number;
  height: number;
  maxBitrate: number;
  maxFramerate: number;
}

export const DEFAULT_CAMERA_BITRATE = 1_500_000;
export const DEFAULT_SCREEN_BITRATE = 2_500_000;
export const DEFAULT_FRAMERATE = 30;

/**
 * The low and middle layers of a new publish for a picture of `width` × `height`
 * with the top bitrate `bitrate` and frame rate `framerate`.
 */
export function publishLayers(width: number, height: number, bitrate: number, framerate: number): [LayerSpec, LayerSpec] {
  const long = Math.max(width, height);
  const short = Math.min(width, height);
  const layer = (side: number, cap: number, share: number, fps: number): LayerSpec => ({
    width: Math.round((side * long) / short),
    height: side,
    maxBitrate: Math.min(cap, Math.round(share * bitrate)),
    maxFramerate: Math.min(fps, framerate),
  });
  if (short >= 1080) return [layer(360, 500_000, 0.15, 15), layer(720, 2_000_000, 0.4, 30)];
  return [layer(180, 180_000, 0.15, 15), layer(360, 700_000, 0.4, 30)];
}

export interface EncodingValues {
  scaleResolutionDownBy: number;
  maxBitrate: number;
  /** Absent: no frame-rate limit on this encoding. */
  maxFramerate?: number;
}

/**
 * The values of each of `count` sender encodings (bottom first) for a picture
 * whose short side is `short`. A null frame rate ("no limit") leaves the top
 * encoding without one; the lower layers then count from the default.
 */
export function senderEncodings(count: number, short: number, bitrate: number, framerate: number | null): EncodingValues[] {
  const big = short >= 1080;
  const fps = framerate ?? DEFAULT_FRAMERATE;
  const scale = (target: number) => Math.max(1, short / target);
  return Array.from({ length: count }, (_, index): EncodingValues => {
    if (index === count - 1) {
      const top: EncodingValues = { scaleResolutionDownBy: 1, maxBitrate: bitrate };
      if (framerate !== null) top.maxFramerate = framerate;
      return top;
    }
    if (index === 0) {
      return {
        scaleResolutionDownBy: scale(big ? 360 : 180),
        maxBitrate: Math.min(big ? 500_000 : 180_000, Math.round(0.15 * bitrate)),
        maxFramerate: Math.min(fps, 15),
      };
    }
    return {
      scaleResolutionDownBy: scale(big ? 720 : 360),
      maxBitrate: Math.min(big ? 2_000_000 : 700_000, Math.round(0.4 * bitrate)),
      maxFramerate: Math.min(fps, 30),
    };
  });
}
