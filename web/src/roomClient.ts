// The one set of room objects of this page, created when the bundle loads:
// the signalling connection to the configured server, the latency probe, the
// notifications, the room session, the channel manager and the feedback form.

import { createCamera, requestFreshVideo } from "./camera";
import { createChannelManager } from "./channelManager";
import { readServerOrigin } from "./desktopConfig";
import { createFeedbackForm } from "./feedback";
import { createMesh, type LocalTracks } from "./mesh";
import { createRoomSession } from "./roomSession";
import { createLatencyProbe, createSignalSocket } from "./signalling";
import { playbackPreferences } from "./playbackPreferences";
import { createNotifications } from "./sounds";

const socket = createSignalSocket(readServerOrigin());

export const latencyProbe = createLatencyProbe(socket);
export const notifications = createNotifications();

function firstLive(stream: MediaStream | null, kind: "audio" | "video") {
  const track = stream?.getTracks().find((item) => item.kind === kind && item.readyState === "live");
  return stream && track ? { track, stream } : null;
}

export const mesh = createMesh({
  socket,
  hooks: {
    mediaMode: () => roomSession.getState().mediaMode,
    isPeer: (id) => roomSession.isPeer(id),
    supportsScreenAudio: (id) => roomSession.getState().participants.some((p) => p.id === id && p.screenAudioSupported),
    localTracks: (): LocalTracks => ({
      audio: firstLive(roomSession.microphoneStream(), "audio"),
      // The sent stream is set as soon as a camera starts sending, before the flag.
      camera: firstLive(camera.getState().sent, "video"),
      screen: null,
      screenAudio: null,
    }),
    senderLimits: (kind) => (kind === "camera" && camera.getState().sent ? camera.limits() : null),
    setRemoteMedia: (id, kind, stream) => roomSession.setRemoteMedia(id, kind, stream),
    addExtraVideo: (id, stream) => roomSession.addExtraVideo(id, stream),
    currentError: () => roomSession.getState().error,
    setError: (text) => roomSession.setError(text),
    serverOrigin: () => readServerOrigin(),
  },
});

export const roomSession = createRoomSession({
  socket,
  serverOrigin: () => readServerOrigin(),
  notify: (sound, text) => notifications.notify(sound, text),
  unlockSounds: () => notifications.unlock(),
  mesh,
});
export const camera = createCamera({ session: roomSession, socket, mesh });
export const playback = playbackPreferences;

/** Asks a participant to send its camera or screen anew. */
export const askForFreshVideo = (participantId: string, kind: "camera" | "screen") => requestFreshVideo(socket, participantId, kind);

export const channelManager = createChannelManager(socket, roomSession);
export const feedbackForm = createFeedbackForm(() => readServerOrigin());

/** Everything the room screen runs while mounted; returns the undo. */
export function startRoomClient(): () => void {
  const stops = [
    notifications.start(),
    roomSession.subscribe(() => notifications.setSilenced(roomSession.getState().deafened)),
    channelManager.start(),
    latencyProbe.start(),
    mesh.start(),
    camera.start(),
    // Registers the handlers, then connects: the last to start, the first to stop.
    roomSession.start(),
  ];
  return () => {
    for (const stop of stops.reverse()) stop();
  };
}
