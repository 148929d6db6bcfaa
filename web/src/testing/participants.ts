import type { Participant } from "../signalling/signallingPayloads";

/** A participant as the server lists one: present, unmuted, nothing shared; `patch` changes that. */
export const participant = (id: string, name: string, patch: Partial<Participant> = {}): Participant => ({
  id,
  name,
  muted: false,
  camera: false,
  sharing: false,
  screenAudio: false,
  screenAudioSupported: true,
  ...patch,
});
