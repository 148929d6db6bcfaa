// What the camera and the screen share do alike with the video they send: its
// limits along the current media path, a bitrate change, the limits of the
// other video kind when this one changes (the two share the link), and the
// answer to a viewer who asks for a fresh picture ("media:refresh").

import { errorMessage } from "../../base/errors";
import type { SignalSocket } from "../../signalling/signalling";
import { isRecord } from "../../signalling/signallingPayloads";
import type { MediaMode, SenderLimits } from "../types";

export const OUTGOING_VIDEO_TEXTS = {
  peerGone: "Участник уже отключился.",
  refreshFailed: "Не удалось обновить видеопоток.",
} as const;

export type VideoKind = "camera" | "screen";

/** The room session as an outgoing video needs it. */
export interface OutgoingVideoSessionPart {
  getState(): { mediaMode: MediaMode; joined: boolean };
  setMediaQuality(kind: VideoKind, limits: SenderLimits): Promise<void>;
  setError(text: string): void;
  hasMediaServerSession(): boolean;
  isPeer(participantId: string): boolean;
  addTeardownStep(step: () => void): () => void;
}

/** The mesh as an outgoing video needs it. */
export interface OutgoingVideoMeshPart {
  applyLimits(kind: VideoKind): Promise<void>;
  has(participantId: string): boolean;
}

/** The other video kind as seen from this one: null while it is not being sent. */
export interface OtherVideoPart {
  applyLimits(): Promise<void>;
}

export interface OutgoingVideoOptions {
  kind: VideoKind;
  session: OutgoingVideoSessionPart;
  socket: Pick<SignalSocket, "on" | "off">;
  mesh: OutgoingVideoMeshPart;
  limits(): SenderLimits;
  /** Whether the kind is being sent now. */
  sending(): boolean;
  /** Keeps a new bitrate setting (clamped and stored). */
  keepBitrate(value: string): void;
  /** The status line when a new bitrate cannot be applied. */
  bitrateFailed: string;
  /** Sends the kind's picture to `from` again. */
  resend(from: string, mediaMode: MediaMode): Promise<void>;
}

export function createOutgoingVideo(options: OutgoingVideoOptions) {
  const { kind, session, mesh } = options;

  /** The kind's limits along the current media path. */
  async function applyLimits(): Promise<void> {
    if (session.getState().mediaMode === "sfu") await session.setMediaQuality(kind, options.limits());
    else await mesh.applyLimits(kind);
  }

  async function changeBitrate(value: string): Promise<void> {
    options.keepBitrate(value);
    if (!options.sending()) return;
    try {
      await applyLimits();
    } catch {
      session.setError(options.bitrateFailed);
    }
  }

  /**
   * The other video kind, when it is being sent, gets its limits again; a
   * failure is reported as `prefix` + its message, or `plain`, unless
   * `ensureCurrent` throws first (the operation was overtaken).
   */
  async function reapplyOtherLimits(other: OtherVideoPart | null, prefix: string, plain: string, ensureCurrent?: () => void): Promise<void> {
    if (!other) return;
    try {
      await other.applyLimits();
    } catch (error) {
      ensureCurrent?.();
      const message = errorMessage(error);
      session.setError(message ? prefix + message : plain);
    }
  }

  /**
   * A viewer's "media:refresh". The screen share answers for its own kind; the
   * camera for every other request, so that none goes unanswered.
   */
  async function answerRefresh(payload: unknown, answer: unknown): Promise<void> {
    const asked = isRecord(payload) ? payload["kind"] : undefined;
    if (kind === "screen" ? asked !== "screen" : asked === "screen") return;
    const reply = typeof answer === "function" ? (answer as (value: unknown) => void) : () => undefined;
    const from = isRecord(payload) && typeof payload["from"] === "string" ? payload["from"] : "";
    const { mediaMode, joined } = session.getState();
    const reachable = mediaMode === "sfu" ? session.hasMediaServerSession() : mesh.has(from);
    if (!joined || !reachable || !session.isPeer(from)) return reply({ ok: false, error: OUTGOING_VIDEO_TEXTS.peerGone });
    if (asked !== kind) return reply({ ok: false, error: OUTGOING_VIDEO_TEXTS.refreshFailed });
    try {
      await options.resend(from, mediaMode);
      reply({ ok: true });
    } catch (error) {
      reply({ ok: false, error: errorMessage(error) || OUTGOING_VIDEO_TEXTS.refreshFailed });
    }
  }

  /** Answers viewers and adds `teardown` to every way out of a room; the undo runs it once more. */
  function start(teardown: () => void): () => void {
    const handler = (payload: unknown, answer: unknown) => void answerRefresh(payload, answer);
    options.socket.on("media:refresh", handler);
    const undoTeardown = session.addTeardownStep(teardown);
    return () => {
      options.socket.off("media:refresh", handler);
      undoTeardown();
      teardown();
    };
  }

  return { applyLimits, changeBitrate, reapplyOtherLimits, start };
}
