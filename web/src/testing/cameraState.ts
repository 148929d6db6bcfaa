import type { CameraState } from "../media/capture/camera";

/** The camera as a room shows it before anyone touches it: off, default settings, no devices; `patch` changes that. */
export const cameraState = (patch: Partial<CameraState> = {}): CameraState => ({
  on: false,
  busy: false,
  stream: null,
  sent: null,
  mirror: false,
  settings: { device: "", resolution: "1280", frameRate: "30", bitrate: "1500" },
  devices: [],
  snapshot: null,
  check: { open: false, stream: null, status: "" },
  ...patch,
});
