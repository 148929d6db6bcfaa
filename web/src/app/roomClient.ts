// The composition root: the one set of room objects of this page, created when
// the bundle loads. It builds the signalling connection to the configured
// server, the latency probe, the notifications, the mesh, the room session,
// the media server session, the camera, the screen share, the channel manager and the feedback
// form, and wires them to each other; the room screen receives the result as
// its room client.

import { createCamera, requestFreshVideo } from "../media/capture/camera";
import { createMicrophoneKeys } from "../media/capture/microphoneKeys";
import { createScreenShare } from "../media/capture/screen";
import { createChannelManager } from "../moderation/channelManager";
import { readServerOrigin } from "../platform/desktopConfig";
import { createShellKeys } from "../platform/shellKeys";
import { createFeedbackForm } from "../feedback/feedback";
import { createMesh, type LocalTracks } from "../media/mesh/mesh";
import { incomingVideo } from "../media/sfu/incomingVideo";
import { createLazyMediaServerSession } from "../media/sfu/lazySession";
import { createRoomSession } from "../room/roomSession";
import { createLatencyProbe, createSignalSocket } from "../signalling/signalling";
import { playbackPreferences } from "../media/playback/playbackPreferences";
import type { RoomClient } from "../room/roomClientContext";
import { createNotifications } from "../sounds/sounds";
import { createCallGuard } from "../room/callGuard";

const socket = createSignalSocket(readServerOrigin());

const latencyProbe = createLatencyProbe(socket);
const notifications = createNotifications();

function firstLive(stream: MediaStream | null, kind: "audio" | "video") {
  const track = stream?.getTracks().find((item) => item.kind === kind && item.readyState === "live");
  return stream && track ? { track, stream } : null;
}

const mesh = createMesh({
  socket,
  hooks: {
    mediaMode: () => roomSession.getState().mediaMode,
    isPeer: (id) => roomSession.isPeer(id),
    supportsScreenAudio: (id) => roomSession.getState().participants.some((p) => p.id === id && p.screenAudioSupported),
    localTracks: (): LocalTracks => ({
      audio: firstLive(roomSession.microphoneStream(), "audio"),
      // The sent stream is set as soon as a camera starts sending, before the flag.
      camera: firstLive(camera.getState().sent, "video"),
      screen: firstLive(screen.getState().stream, "video"),
      screenAudio: firstLive(screen.getState().stream, "audio"),
    }),
    senderLimits: (kind) =>
      kind === "camera" ? (camera.getState().sent ? camera.limits() : null) : screen.activeLimits(),
    setRemoteMedia: (id, kind, stream) => roomSession.setRemoteMedia(id, kind, stream),
    addExtraVideo: (id, stream) => roomSession.addExtraVideo(id, stream),
    currentError: () => roomSession.getState().error,
    setError: (text) => roomSession.setError(text),
    serverOrigin: () => readServerOrigin(),
  },
});

const roomSession = createRoomSession({
  socket,
  serverOrigin: () => readServerOrigin(),
  notify: (sound, text) => notifications.notify(sound, text),
  unlockSounds: () => notifications.unlock(),
  mesh,
  mediaServer: (callbacks) => createLazyMediaServerSession({ ...callbacks, incomingVideo }),
  outgoingLimits: (kind) => (kind === "camera" ? camera.limits() : kind === "screen" ? screen.limits() : null),
});
const camera = createCamera({
  session: roomSession,
  socket,
  mesh,
  screen: () => ({ isSharing: () => screen.getState().sharing, applyLimits: () => screen.applyLimits() }),
});
const screen = createScreenShare({
  session: roomSession,
  socket,
  mesh,
  camera: { isOn: () => camera.getState().on, applyLimits: () => camera.applyLimits() },
});
const microphoneKeys = createMicrophoneKeys({ session: roomSession, shell: createShellKeys() });
const channelManager = createChannelManager(socket, roomSession);
const feedbackForm = createFeedbackForm(() => readServerOrigin());
const callGuard = createCallGuard(roomSession);

function start(): () => void {
  const stops = [
    notifications.start(),
    incomingVideo.connect(),
    roomSession.subscribe(() => notifications.setSilenced(roomSession.getState().deafened)),
    channelManager.start(),
    latencyProbe.start(),
    mesh.start(),
    camera.start(),
    microphoneKeys.start(),
    screen.start(),
    callGuard.start(),
    // Registers the handlers, then connects: the last to start, the first to stop.
    roomSession.start(),
  ];
  return () => {
    for (const stop of stops.reverse()) stop();
  };
}

export const roomClient: RoomClient = {
  roomSession,
  camera,
  microphoneKeys,
  screen,
  mesh,
  playback: playbackPreferences,
  incomingVideo,
  channelManager,
  latencyProbe,
  notifications,
  feedbackForm,
  callGuard,
  serverOrigin: readServerOrigin(),
  askForFreshVideo: (participantId, kind) => requestFreshVideo(socket, participantId, kind),
  start,
};
