// Types every media path shares: the room session, the mesh, the media server
// session, capture and playback speak about media in these words.

/** The four streams a participant may send. */
export type MediaKind = "audio" | "camera" | "screen" | "screenAudio";

/** How this stay carries media: direct connections or the media server. */
export type MediaMode = "mesh" | "sfu";

/** The media server connection, as the room screen shows it. */
export type MediaState = "connecting" | "connected" | "reconnecting" | "disconnected";

/** Outgoing video limits: bit/s, and frames per second or null for none. */
export interface SenderLimits {
  maxBitrate: number;
  maxFramerate: number | null;
}

/** What one other participant currently sends us. */
export interface RemoteMedia {
  audio: MediaStream | null;
  screenAudio: MediaStream | null;
  camera: MediaStream | null;
  screen: MediaStream | null;
  extraVideo: MediaStream[];
}
