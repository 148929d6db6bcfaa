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

/** The statistics label over a received video: the short text and its tooltip. */
export interface VideoStatisticsLabel {
  text: string;
  title: string;
}

/**
 * How a viewer shows a received video: media-server videos go through their
 * remote track and carry a statistics label; any other stream is shown as it is.
 */
export interface IncomingVideoView {
  /** Shows `stream` in `element`; returns the undo. */
  attach(stream: MediaStream, element: HTMLVideoElement): () => void;
  /** The sender or the media server paused this video on purpose (no stall warning then). */
  isPaused(stream: MediaStream): boolean;
  /** Polls the statistics of a media-server video and reports its label; null for other streams. */
  watchStatistics(stream: MediaStream, report: (label: VideoStatisticsLabel) => void): (() => void) | null;
}

/** Outgoing video quality on the media server path; a null frame rate lifts the limit. */
export interface OutgoingQuality {
  maxBitrate?: number | undefined;
  maxFramerate?: number | null | undefined;
}
