// The one set of room objects of this page, created when the bundle loads:
// the signalling connection to the configured server, the latency probe, the
// notifications, the room session, the channel manager and the feedback form.

import { createChannelManager } from "./channelManager";
import { readServerOrigin } from "./desktopConfig";
import { createFeedbackForm } from "./feedback";
import { createRoomSession } from "./roomSession";
import { createLatencyProbe, createSignalSocket } from "./signalling";
import { createNotifications } from "./sounds";

const socket = createSignalSocket(readServerOrigin());

export const latencyProbe = createLatencyProbe(socket);
export const notifications = createNotifications();
export const roomSession = createRoomSession({
  socket,
  serverOrigin: () => readServerOrigin(),
  notify: (sound, text) => notifications.notify(sound, text),
  unlockSounds: () => notifications.unlock(),
});
export const channelManager = createChannelManager(socket, roomSession);
export const feedbackForm = createFeedbackForm(() => readServerOrigin());

/** Everything the room screen runs while mounted; returns the undo. */
export function startRoomClient(): () => void {
  const stops = [
    notifications.start(),
    roomSession.subscribe(() => notifications.setSilenced(roomSession.getState().deafened)),
    channelManager.start(),
    latencyProbe.start(),
    // Registers the handlers, then connects: the last to start, the first to stop.
    roomSession.start(),
  ];
  return () => {
    for (const stop of stops.reverse()) stop();
  };
}
