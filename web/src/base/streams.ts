/** Stops every track of `stream`; stopping does not fire the tracks' "ended" events. */
export function stopStream(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}
