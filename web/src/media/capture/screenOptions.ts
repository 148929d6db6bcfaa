// The screen share's quality choices and what they turn into: the capture
// constraints of the shared picture and the limits of its sender.

import type { Option } from "./cameraOptions";
import { bitrateLabel, frameRateLimit } from "./cameraOptions";
import type { SenderLimits } from "../types";

export interface ScreenSettings {
  resolution: string;
  frameRate: string;
  bitrate: string;
}

export const SCREEN_RESOLUTION_OPTIONS: readonly Option[] = [
  { value: "1280", label: "720p" },
  { value: "1920", label: "1080p" },
  { value: "2560", label: "1440p" },
  { value: "3840", label: "4K" },
];

export const SCREEN_FRAME_RATE_OPTIONS: readonly Option[] = [
  { value: "15", label: "15 FPS" },
  { value: "30", label: "30 FPS" },
  { value: "60", label: "60 FPS" },
];

export const SCREEN_BITRATE_OPTIONS: readonly Option[] = [
  { value: "500", label: "0,5 Мбит/с" },
  { value: "1000", label: "1 Мбит/с" },
  { value: "2500", label: "2,5 Мбит/с" },
  { value: "4000", label: "4 Мбит/с" },
  { value: "8000", label: "8 Мбит/с" },
  { value: "12000", label: "12 Мбит/с" },
  { value: "16000", label: "16 Мбит/с" },
  { value: "20000", label: "20 Мбит/с" },
  { value: "25000", label: "25 Мбит/с" },
  { value: "40000", label: "40 Мбит/с" },
];

/**
 * The ten bitrates; a stored value between them (still a valid bitrate) is
 * listed in its place, so the list shows what is in force.
 */
export function screenBitrateOptions(stored: string): Option[] {
  if (SCREEN_BITRATE_OPTIONS.some((option) => option.value === stored)) return [...SCREEN_BITRATE_OPTIONS];
  const kbps = Number(stored);
  const own = { value: stored, label: bitrateLabel(kbps) };
  return [...SCREEN_BITRATE_OPTIONS, own].sort((a, b) => Number(a.value) - Number(b.value));
}

/** The picture asked of the shared screen: 16:9 of the chosen width, at the chosen rate. */
export function screenConstraints({ resolution, frameRate }: ScreenSettings): MediaTrackConstraints {
  const width = Number(resolution);
  const constraints: MediaTrackConstraints = { width: { ideal: width }, height: { ideal: Math.round((width * 9) / 16) } };
  const rate = frameRateLimit(frameRate);
  if (rate !== null) constraints.frameRate = { ideal: rate };
  return constraints;
}

export function screenLimits({ bitrate, frameRate }: ScreenSettings): SenderLimits {
  return { maxBitrate: Number(bitrate) * 1000, maxFramerate: frameRateLimit(frameRate) };
}
