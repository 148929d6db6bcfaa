// What a live camera offers and what the user may choose: the camera's
// snapshot, the choices of the camera quality form (filtered by what the device
// reports), and the capture constraints for the chosen values.

export interface Range {
  min: number;
  max: number;
}

export interface CameraSnapshot {
  deviceId: string;
  label: string;
  width: Range | null;
  height: Range | null;
  frameRate: Range | null;
  current: { width: number | null; height: number | null; frameRate: number | null };
}

export interface Option {
  value: string;
  label: string;
}

export interface CameraSize {
  name: string;
  width: number;
  height: number;
}

export const CAMERA_SIZES: readonly CameraSize[] = [
  { name: "240p", width: 320, height: 240 },
  { name: "480p · 4:3", width: 640, height: 480 },
  { name: "480p", width: 854, height: 480 },
  { name: "720p", width: 1280, height: 720 },
  { name: "1080p", width: 1920, height: 1080 },
  { name: "1440p", width: 2560, height: 1440 },
  { name: "4K UHD", width: 3840, height: 2160 },
  { name: "4K DCI", width: 4096, height: 2160 },
  { name: "5K", width: 5120, height: 2880 },
  { name: "8K UHD", width: 7680, height: 4320 },
];

export const FRAME_RATES = [5, 10, 15, 24, 25, 30, 50, 60, 90, 120, 144, 240] as const;
export const BITRATES_KBPS = [250, 500, 1_000, 1_500, 2_500, 4_000, 6_000, 8_000, 12_000, 16_000, 25_000, 40_000] as const;
export const HIGH_BITRATE_KBPS = 8_000;

const heightFor = (width: number) => Math.round((width * 9) / 16);

/** The bare width when the height is 16:9 of it, else width "x" height. */
export function sizeValue(width: number, height: number): string {
  return height === heightFor(width) ? String(width) : `${width}x${height}`;
}

export function parseResolution(value: string): { width: number; height: number } | null {
  if (value === "auto") return null;
  const pair = /^(\d+)x(\d+)$/.exec(value);
  if (pair) {
    const width = Number(pair[1]);
    const height = Number(pair[2]);
    return width > 0 && height > 0 ? { width, height } : null;
  }
  const width = Number(value);
  return value.trim() !== "" && Number.isFinite(width) && width > 0 ? { width, height: heightFor(width) } : null;
}

function finiteRange(value: unknown): Range | null {
  if (typeof value !== "object" || value === null) return null;
  const { min, max } = value as { min?: unknown; max?: unknown };
  return typeof min === "number" && typeof max === "number" && Number.isFinite(min) && Number.isFinite(max) ? { min, max } : null;
}

function finite(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export function snapshot(track: MediaStreamTrack): CameraSnapshot {
  const settings = track.getSettings?.() ?? {};
  let capabilities: MediaTrackCapabilities = {};
  try {
    capabilities = track.getCapabilities?.() ?? {};
  } catch {
    capabilities = {};
  }
  return {
    deviceId: settings.deviceId || capabilities.deviceId || "",
    label: track.label,
    width: finiteRange(capabilities.width),
    height: finiteRange(capabilities.height),
    frameRate: finiteRange(capabilities.frameRate),
    current: { width: finite(settings.width), height: finite(settings.height), frameRate: finite(settings.frameRate) },
  };
}

const inside = (value: number, range: Range | null) => range === null || (value >= range.min && value <= range.max);

export function resolutionOptions(camera: CameraSnapshot | null, stored: string): Option[] {
  const options: Option[] = [{ value: "auto", label: "Авто" }];
  const listed = (width: number, height: number) =>
    options.some((option) => {
      const size = parseResolution(option.value);
      return size !== null && size.width === width && size.height === height;
    });
  for (const row of CAMERA_SIZES) {
    if (camera && !(inside(row.width, camera.width) && inside(row.height, camera.height))) continue;
    options.push({ value: sizeValue(row.width, row.height), label: `${row.name} · ${row.width} × ${row.height}` });
  }
  if (camera?.width && camera.height) {
    const { max: width } = camera.width;
    const { max: height } = camera.height;
    if (width > 0 && height > 0 && !listed(width, height)) {
      options.push({ value: `${width}x${height}`, label: `До ${width} × ${height} · пределы камеры` });
    }
  }
  const { width, height } = camera?.current ?? { width: null, height: null };
  if (width && height && width > 0 && height > 0 && !listed(width, height)) {
    options.push({ value: sizeValue(width, height), label: `${width} × ${height} · текущий захват` });
  }
  const chosen = parseResolution(stored);
  if (chosen && !listed(chosen.width, chosen.height)) {
    options.push({ value: stored, label: `${chosen.width} × ${chosen.height} · выбрано ранее` });
  }
  return options;
}

function fpsLabel(value: number): string {
  return `${Math.round(value * 100) / 100} FPS`;
}

export function frameRateOptions(camera: CameraSnapshot | null, stored: string): Option[] {
  const range = camera?.frameRate ?? null;
  const values = new Set<number>();
  for (const rate of FRAME_RATES) if (inside(rate, range)) values.add(rate);
  if (range && range.max > 0) values.add(range.max);
  const chosen = Number(stored);
  if (stored.trim() !== "" && Number.isFinite(chosen) && chosen > 0) values.add(chosen);
  const sorted = [...values].sort((a, b) => a - b);
  return [
    { value: "auto", label: "Авто" },
    ...sorted.map((rate) => ({ value: String(rate), label: inside(rate, range) ? fpsLabel(rate) : `${fpsLabel(rate)} · выбрано ранее` })),
  ];
}

// One number format for the page: building one per label cost milliseconds per
// rendered list of bitrates.
let megabitFormat: Intl.NumberFormat | null = null;

function megabits(kbps: number): string {
  megabitFormat ??= new Intl.NumberFormat("ru-RU");
  return megabitFormat.format(kbps / 1000);
}

export function bitrateLabel(kbps: number): string {
  return `${megabits(kbps)} Мбит/с`;
}

export function bitrateOptions(stored: string): number[] {
  const values = new Set<number>(BITRATES_KBPS);
  const chosen = Number(stored);
  if (stored.trim() !== "" && Number.isFinite(chosen) && chosen > 0) values.add(chosen);
  return [...values].sort((a, b) => a - b);
}

/** The warning of the quality form above 8 Mbit/s, or "". */
export function bitrateWarning(kbps: number): string {
  if (!(kbps > HIGH_BITRATE_KBPS)) return "";
  return `Высокий битрейт основного слоя: до ${megabits(kbps)} Мбит/с. Дополнительные слои для адаптивного просмотра увеличивают расход. Если видео или вкладка тормозит, начни с 1,5–4 Мбит/с.`;
}

/** A positive frame rate, or null for "auto" and anything that is not one. */
export function frameRateLimit(value: string): number | null {
  const rate = Number(value);
  return value.trim() !== "" && Number.isFinite(rate) && rate > 0 ? rate : null;
}

export function cameraConstraints(resolution: string, frameRate: string, deviceId: string): MediaTrackConstraints {
  const constraints: MediaTrackConstraints = {};
  const size = parseResolution(resolution);
  if (size) {
    constraints.width = { ideal: size.width };
    constraints.height = { ideal: size.height };
  }
  const rate = frameRateLimit(frameRate);
  if (rate !== null) constraints.frameRate = { ideal: rate };
  if (deviceId) constraints.deviceId = { exact: deviceId };
  return constraints;
}

export function captureSummary(camera: CameraSnapshot | null): string {
  if (!camera) return "";
  const { width, height, frameRate } = camera.current;
  const fps = frameRate !== null ? `, ${frameRate.toFixed(2)} FPS` : "";
  return `Захват камеры: ${width ?? "?"} × ${height ?? "?"}${fps}.`;
}
