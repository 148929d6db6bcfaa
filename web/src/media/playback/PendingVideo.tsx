import { useEffect, useState } from "react";

export const PENDING_DELAY_MS = 5_000;

/** Stands in for a video that the participant announced and that has not arrived yet. */
export function PendingVideo({
  kind,
  connectionState,
  onRefresh,
}: {
  kind: "camera" | "screen";
  connectionState: () => RTCPeerConnectionState | null;
  onRefresh: () => Promise<void>;
}) {
  const [late, setLate] = useState(false);
  const [asking, setAsking] = useState(false);
  const [message, setMessage] = useState("");

  useEffect(() => {
    const timer = setTimeout(() => setLate(true), PENDING_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  const ask = async () => {
    setAsking(true);
    setMessage("");
    try {
      await onRefresh();
    } catch (error) {
      setMessage(error instanceof Error && error.message ? error.message : "Не удалось переподключить видео.");
    } finally {
      setAsking(false);
    }
  };

  return (
    <div className="video-tile video-pending" role="status">
      {late ? (
        <>
          <strong>Видеопоток пока не поступил.</strong>
          <span>{connectionState() === "connected" ? "Связь есть, видеодорожка ещё не получена." : "Ожидаем соединение с участником."}</span>
          <button type="button" disabled={asking} onClick={() => void ask()}>
            {asking ? "Переподключаем…" : "Переподключить видео"}
          </button>
          {message ? <span className="video-message">{message}</span> : null}
        </>
      ) : (
        <span>{kind === "camera" ? "Подключаем камеру…" : "Подключаем демонстрацию экрана…"}</span>
      )}
    </div>
  );
}
