// What the room screen's components work with: the stores and actions of one
// page's room client. The composition root builds them; the screen hands them
// down through this context, so no component reaches for a global.

import { createContext, useContext } from "react";
import type { FeedbackForm } from "../feedback/feedback";
import type { Camera } from "../media/capture/camera";
import type { MicrophoneKeys } from "../media/capture/microphoneKeys";
import type { Mesh } from "../media/mesh/mesh";
import type { ScreenShare } from "../media/capture/screen";
import type { PlaybackPreferencesStore } from "../media/playback/playbackPreferences";
import type { IncomingVideo } from "../media/sfu/incomingVideo";
import type { ChannelManager } from "../moderation/channelManager";
import type { LatencyProbe } from "../signalling/signalling";
import type { CallGuard } from "./callGuard";
import type { Notifications } from "../sounds/sounds";
import type { RoomSession } from "./roomSession";

export interface RoomClient {
  roomSession: RoomSession;
  camera: Camera;
  /** Push-to-talk and the mute shortcut. */
  microphoneKeys: MicrophoneKeys;
  screen: ScreenShare;
  mesh: Pick<Mesh, "connectionState" | "getState" | "subscribe">;
  playback: PlaybackPreferencesStore;
  /** Incoming video quality of the media server path: the preset and the viewers' helper. */
  incomingVideo: IncomingVideo;
  channelManager: ChannelManager;
  latencyProbe: LatencyProbe;
  notifications: Notifications;
  feedbackForm: FeedbackForm;
  /** The voice server this page talks to. */
  serverOrigin: string;
  /** The desktop program's shortcuts that would end a call ask first. */
  callGuard: CallGuard;
  /** Asks a participant to send its camera or screen anew. */
  askForFreshVideo(participantId: string, kind: "camera" | "screen"): Promise<void>;
  /** Everything the room screen runs while mounted; returns the undo. */
  start(): () => void;
}

export const RoomClientContext = createContext<RoomClient | null>(null);

export function useRoomClient(): RoomClient {
  const client = useContext(RoomClientContext);
  if (!client) throw new Error("Quillmoor: the room screen is rendered without its room client");
  return client;
}
