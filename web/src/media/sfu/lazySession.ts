// The media server session as the composition root hands it out: the session
// module and the SDK behind it are fetched only when a room enters
// media-server mode, so the first screen never pays for them. Calls are passed
// on in the order they were made.

import type { MediaServerSession, MediaServerSessionOptions } from "./session";

export function createLazyMediaServerSession(
  options: MediaServerSessionOptions,
  load: () => Promise<Pick<typeof import("./session"), "createMediaServerSession">> = () => import("./session"),
): MediaServerSession {
  let session: Promise<MediaServerSession> | null = null;
  const ready = () => (session ??= load().then((module) => module.createMediaServerSession(options)));
  return {
    connect: async (grant) => (await ready()).connect(grant),
    setTrack: async (kind, track, quality) => (await ready()).setTrack(kind, track, quality),
    setEnabled: async (kind, enabled) => (await ready()).setEnabled(kind, enabled),
    setQuality: async (kind, quality) => (await ready()).setQuality(kind, quality),
    refreshVideoLayers: async (kind) => (await ready()).refreshVideoLayers(kind),
    disconnect() {
      // Never loaded: nothing was connected. Otherwise after every call made before it.
      void session?.then((loaded) => loaded.disconnect()).catch(() => undefined);
    },
  };
}
