import { useEffect, useRef, useState } from "react";

/** Plays one received voice or screen sound; offers a button when autoplay is refused. */
export function AudioPlayer({
  stream,
  muted,
  name,
  volume,
  kind,
}: {
  stream: MediaStream;
  muted: boolean;
  name: string;
  volume: number;
  kind: "voice" | "screen";
}) {
  const ref = useRef<HTMLAudioElement>(null);
  const [refused, setRefused] = useState(false);

  const play = () => {
    const element = ref.current;
    if (!element) return;
    element.play().then(
      () => setRefused(false),
      (error: unknown) => {
        if (error instanceof DOMException && error.name === "AbortError") return;
        setRefused(true);
      },
    );
  };

  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    if (element.srcObject !== stream) element.srcObject = stream;
    element.muted = muted;
    if (!muted) play();
    else setRefused(false);
  }, [stream, muted]);

  useEffect(() => {
    // A volume that is not a number plays at full volume rather than throwing.
    const level = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume / 100)) : 1;
    if (ref.current) ref.current.volume = level;
  }, [volume]);

  useEffect(() => {
    // Taken now: React clears the ref before this cleanup runs.
    const element = ref.current;
    return () => {
      if (!element) return;
      element.pause();
      element.srcObject = null;
    };
  }, []);

  const label = kind === "screen" ? `Звук демонстрации ${name}` : `Голос ${name}`;
  const resume = kind === "screen" ? `Воспроизвести звук демонстрации ${name}` : `Включить звук ${name}`;
  return (
    <>
      <audio ref={ref} autoPlay playsInline data-audio-kind={kind} aria-label={label} />
      {refused ? (
        <button type="button" className="resume-audio" data-resume-audio="" onClick={play}>
          {resume}
        </button>
      ) : null}
    </>
  );
}
