// The camera on the media server path: a new picture size refreshes the
// session's layers instead of sending the limits again.
import { expect, test, vi } from "vitest";
import { CAMERA_TEXTS, createCamera, type CameraMeshPart, type CameraSessionPart } from "./camera";
import { createDeviceStorage } from "../../platform/deviceStorage";
import type { MediaMode } from "../types";
import { FakeSocket } from "../../testing/testSocket";

function cameraTrack() {
  return {
    kind: "video",
    readyState: "live",
    label: "Камера",
    stop: vi.fn(),
    addEventListener: vi.fn(),
    applyConstraints: vi.fn(async () => undefined),
    getSettings: () => ({ deviceId: "", width: 1280, height: 720, frameRate: 30 }),
    getCapabilities: () => ({}),
  };
}

function setup(mediaMode: MediaMode) {
  const errors: string[] = [];
  const session = {
    getState: () => ({ joined: true, mediaMode }),
    sendTrack: vi.fn(async () => undefined),
    setMediaQuality: vi.fn(async () => undefined),
    refreshMediaLayers: vi.fn(async () => undefined),
    setError: (text: string) => void errors.push(text),
    announceCamera: vi.fn(),
    hasMediaServerSession: () => mediaMode === "sfu",
    isPeer: () => false,
    addTeardownStep: () => () => undefined,
  };
  const mesh = { applyLimits: vi.fn(async () => undefined), renegotiate: vi.fn(), has: () => false };
  const track = cameraTrack();
  const stream = { getTracks: () => [track], getVideoTracks: () => [track], getAudioTracks: () => [] } as unknown as MediaStream;
  const camera = createCamera({
    session: session satisfies CameraSessionPart,
    socket: new FakeSocket(),
    mesh: mesh satisfies CameraMeshPart,
    storage: createDeviceStorage(() => null),
    media: () => ({ getUserMedia: async () => stream, enumerateDevices: async () => [] }) as unknown as MediaDevices,
    secure: () => true,
  });
  return { camera, session, mesh, track, errors };
}

test.each([
  ["sfu", 1, 0],
  ["mesh", 0, 1],
] as const)("a new size in %s mode: %i layer refreshes, %i limit re-applications", async (mediaMode, refreshes, limits) => {
  const f = setup(mediaMode);
  await f.camera.toggle();
  expect(f.camera.getState().on).toBe(true);
  f.session.setMediaQuality.mockClear();
  f.mesh.applyLimits.mockClear();
  await f.camera.changeSettings({ resolution: "1920" });
  expect(f.track.applyConstraints).toHaveBeenLastCalledWith({ width: { ideal: 1920 }, height: { ideal: 1080 }, frameRate: { ideal: 30 } });
  expect(f.session.refreshMediaLayers.mock.calls).toEqual(refreshes ? [["camera"]] : []);
  expect(f.mesh.applyLimits).toHaveBeenCalledTimes(limits);
  expect(f.session.setMediaQuality).not.toHaveBeenCalled();
  expect(f.errors).toEqual([]);
});

test("a layer refresh the session refuses gives the settings text", async () => {
  const f = setup("sfu");
  await f.camera.toggle();
  f.session.refreshMediaLayers.mockRejectedValueOnce(new Error("sender gone"));
  await f.camera.changeSettings({ frameRate: "15" });
  expect(f.errors).toEqual([CAMERA_TEXTS.settings]);
});
