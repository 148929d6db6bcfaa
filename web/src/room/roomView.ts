// Small view rules of the room screen that do not need React.

import type { MediaState } from "../media/types";
import type { Room } from "../signalling/signallingPayloads";

export const NO_ROOM: Room = { id: "", name: "Нет каналов", topic: "Создай голосовой канал", count: 0 };
export const NARROW_QUERY = "(max-width:680px)";
export const PIN_DISTANCE_PX = 40;

// Building a locale formatter costs far more than using one: one for the page.
let chatTimeFormat: Intl.DateTimeFormat | null = null;

/** A chat message's time as two-digit hours and minutes. */
export function chatTime(time: string | number): string {
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return "Invalid Date";
  chatTimeFormat ??= new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });
  return chatTimeFormat.format(date);
}

export function roomTip(mediaState: MediaState | null): string {
  switch (mediaState) {
    case "connected":
      return "Голос, камера и экран передаются через медиасервер.";
    case "connecting":
      return "Подключаем голос и видео к медиасерверу…";
    case "reconnecting":
      return "Восстанавливаем соединение с медиасервером…";
    case "disconnected":
      return "Медиасервер недоступен. Выйди из комнаты и подключись снова.";
    default:
      return "Соединение подбирается автоматически. Громкость собеседников регулируется только у тебя.";
  }
}

export function connectionPill(online: boolean, latency: number | null): string {
  if (!online) return "Подключение...";
  return `Сервер доступен · ${latency === null ? "пинг —" : `${latency} мс`}`;
}

/** Whether a scrolled list is close enough to its end to follow new lines. */
export function isPinned(list: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return list.scrollHeight - list.scrollTop - list.clientHeight < PIN_DISTANCE_PX;
}

export const AUDIO_WARNINGS = {
  "secure-context": [
    "Нужен HTTPS для микрофона",
    "Ты вошёл в комнату без микрофона. Открой Quillmoor по HTTPS — localhost-туннель доступен только на компьютере.",
  ],
  "permission-denied": ["Микрофон не разрешён", "Разреши доступ к микрофону в настройках сайта, затем нажми «Включить»."],
  "device-unavailable": [
    "Микрофон недоступен",
    "Проверь подключение микрофона, затем нажми «Включить» для повторной попытки.",
  ],
} as const;
