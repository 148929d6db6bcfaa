import { describe, expect, test } from "vitest";
import {
  bitrateLabel,
  bitrateOptions,
  bitrateWarning,
  cameraConstraints,
  captureSummary,
  frameRateOptions,
  parseResolution,
  resolutionOptions,
  sizeValue,
  snapshot,
  type CameraSnapshot,
} from "./cameraOptions";

function camera(width: number, height: number, fps: [number, number], current = { width: 640, height: 480, frameRate: 30 }): CameraSnapshot {
  return {
    deviceId: "cam",
    label: "Камера",
    width: { min: 1, max: width },
    height: { min: 1, max: height },
    frameRate: { min: fps[0], max: fps[1] },
    current,
  };
}

describe("resolution options", () => {
  test("a camera up to 1280 × 720 offers Авто and the rows up to 720p, without a limits row", () => {
    expect(resolutionOptions(camera(1280, 720, [1, 30]), "1280")).toEqual([
      { value: "auto", label: "Авто" },
      { value: "320x240", label: "240p · 320 × 240" },
      { value: "640x480", label: "480p · 4:3 · 640 × 480" },
      { value: "854", label: "480p · 854 × 480" },
      { value: "1280", label: "720p · 1280 × 720" },
    ]);
  });

  test("limits, the current capture and an earlier choice are added when not listed", () => {
    const options = resolutionOptions(camera(1600, 900, [1, 30], { width: 1024, height: 576, frameRate: 30 }), "1920");
    expect(options.slice(-3)).toEqual([
      { value: "1600x900", label: "До 1600 × 900 · пределы камеры" },
      { value: "1024", label: "1024 × 576 · текущий захват" },
      { value: "1920", label: "1920 × 1080 · выбрано ранее" },
    ]);
  });

  test("without a snapshot every row is offered", () => {
    expect(resolutionOptions(null, "1280")).toHaveLength(11);
  });

  test.each([
    ["auto", null],
    ["1280", { width: 1280, height: 720 }],
    ["640x480", { width: 640, height: 480 }],
    ["0x480", null],
    ["-5", null],
    ["abc", null],
    ["", null],
  ] as const)("%s parses as %o", (value, size) => {
    expect(parseResolution(value)).toEqual(size);
  });

  test("sizes of 16:9 are kept as the bare width", () => {
    expect(sizeValue(854, 480)).toBe("854");
    expect(sizeValue(4096, 2160)).toBe("4096x2160");
  });
});

describe("frame rate and bitrate options", () => {
  test("frame rates inside the range, the maximum and an earlier choice outside it", () => {
    expect(frameRateOptions(camera(1280, 720, [1, 29.97]), "60")).toEqual([
      { value: "auto", label: "Авто" },
      { value: "5", label: "5 FPS" },
      { value: "10", label: "10 FPS" },
      { value: "15", label: "15 FPS" },
      { value: "24", label: "24 FPS" },
      { value: "25", label: "25 FPS" },
      { value: "29.97", label: "29.97 FPS" },
      { value: "60", label: "60 FPS · выбрано ранее" },
    ]);
    expect(frameRateOptions(null, "auto")).toHaveLength(13);
  });

  test("an unusual stored bitrate is sorted in; labels read in Mbit/s the Russian way", () => {
    expect(bitrateOptions("3000").slice(4, 7)).toEqual([2_500, 3_000, 4_000]);
    expect(bitrateOptions("1500")).toHaveLength(12);
    expect(bitrateLabel(1_500)).toBe("1,5 Мбит/с");
    expect(bitrateWarning(8_000)).toBe("");
    expect(bitrateWarning(12_000)).toMatch(/^Высокий битрейт основного слоя: до 12 Мбит\/с\./);
  });
});

test.each([
  ["auto", "auto", "", {}],
  ["1280", "30", "", { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } }],
  ["640x480", "0", "cam-1", { width: { ideal: 640 }, height: { ideal: 480 }, deviceId: { exact: "cam-1" } }],
])("constraints for %s at %s FPS on device %o", (resolution, fps, device, expected) => {
  expect(cameraConstraints(resolution, fps, device)).toEqual(expected);
});

describe("camera snapshot and capture summary", () => {
  const track = (settings: MediaTrackSettings, capabilities: MediaTrackCapabilities | (() => never)) =>
    ({
      label: "USB",
      getSettings: () => settings,
      getCapabilities: typeof capabilities === "function" ? capabilities : () => capabilities,
    }) as unknown as MediaStreamTrack;

  test("takes the device from the settings, else the capabilities; keeps only finite ranges", () => {
    const taken = snapshot(
      track(
        { width: 1280, height: 720, frameRate: 29.97 },
        { deviceId: "cap-id", width: { min: 160, max: 1920 }, height: { min: 120 }, frameRate: { min: 1, max: Infinity } },
      ),
    );
    expect(taken).toEqual({
      deviceId: "cap-id",
      label: "USB",
      width: { min: 160, max: 1920 },
      height: null,
      frameRate: null,
      current: { width: 1280, height: 720, frameRate: 29.97 },
    });
    expect(snapshot(track({ deviceId: "set-id" }, { deviceId: "cap-id" })).deviceId).toBe("set-id");
  });

  test("a track whose capabilities throw still gives a snapshot of its settings", () => {
    const taken = snapshot(
      track({ deviceId: "cam", width: 640 }, () => {
        throw new Error("not supported");
      }),
    );
    expect(taken).toMatchObject({ deviceId: "cam", width: null, current: { width: 640, height: null, frameRate: null } });
  });

  test.each([
    [{ width: 1280, height: 720, frameRate: 29.97002997 }, "Захват камеры: 1280 × 720, 29.97 FPS."],
    [{ width: 640, height: 480, frameRate: null }, "Захват камеры: 640 × 480."],
    [{ width: null, height: null, frameRate: 30 }, "Захват камеры: ? × ?, 30.00 FPS."],
  ])("the summary of %j reads %s", (current, text) => {
    expect(captureSummary({ deviceId: "", label: "", width: null, height: null, frameRate: null, current })).toBe(text);
  });

  test("no snapshot, no summary", () => {
    expect(captureSummary(null)).toBe("");
  });
});
