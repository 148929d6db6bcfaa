// The owner's channel manager: unlocking with the owner password, creating and
// deleting channels, and the moderation panel (people in calls, disconnecting,
// timed bans, lifting bans). Administrator mode ends with the connection.

import { ACK_LIMITS, request, requestWithoutLimit, type SignalSocket } from "../signalling/signalling";
import { parseModerationList, parseRoomsAck, parseStatusAck, type ModerationBan, type ModerationMember, type Room } from "../signalling/signallingPayloads";
import type { AcknowledgedEvent, RequestPayload } from "../signalling/events";
import { createStore } from "../ui/store";

export const MANAGER_TEXTS = {
  noAnswer: "Сервер не ответил. Проверь подключение и попробуй ещё раз.",
  unlockFailed: "Не удалось открыть управление каналами.",
  listFailed: "Не удалось обновить список участников.",
  applyFailed: "Сервер не подтвердил действие. Обнови список перед повтором.",
  banned: "Участник отключён. Вход временно запрещён.",
  kicked: "Участник отключён от звонка.",
  removeFailed: "Не удалось снять ограничение.",
  removed: "Ограничение снято. Участник снова может войти.",
} as const;

export const MODERATION_REFRESH_MS = 5_000;
export const MAX_BAN_MINUTES = 43_200;

export const DURATION_CHOICES = [
  ["kick", "Только отключить, без запрета"],
  ["1", "1 минута"],
  ["5", "5 минут"],
  ["15", "15 минут"],
  ["60", "1 час"],
  ["1440", "1 день"],
  ["custom", "Свой срок"],
] as const;

export type DurationChoice = (typeof DURATION_CHOICES)[number][0];

export function durationChoice(minutes: number): DurationChoice {
  if (minutes === 0) return "kick";
  const match = DURATION_CHOICES.find(([value]) => value === String(minutes));
  return match ? match[0] : "custom";
}

export function minutesForChoice(choice: DurationChoice): number {
  if (choice === "kick") return 0;
  if (choice === "custom") return 30;
  return Number(choice);
}

/** The typed minutes: empty or zero become 1; the rest is a whole number within the limit. */
export function typedMinutes(text: string): number {
  const number = Math.round(Number(text));
  if (!Number.isFinite(number) || number < 1) return 1;
  return Math.min(MAX_BAN_MINUTES, number);
}

let banUntilFormat: Intl.DateTimeFormat | null = null;

/** When a ban ends, as the moderation panel shows it. */
export function banUntil(until: string | number): string {
  const date = new Date(until);
  if (Number.isNaN(date.getTime())) return "Invalid Date";
  banUntilFormat ??= new Intl.DateTimeFormat("ru-RU", { dateStyle: "short", timeStyle: "short" });
  return banUntilFormat.format(date);
}

export interface ModerationState {
  members: ModerationMember[];
  bans: ModerationBan[];
  selected: ModerationMember | null;
  minutes: number;
  blockIp: boolean;
  reason: string;
  busy: boolean;
  error: string;
  status: string;
}

export interface ChannelManagerState {
  open: boolean;
  unlocking: boolean;
  unlocked: boolean;
  error: string;
  moderation: ModerationState;
}

const EMPTY_MODERATION: ModerationState = {
  members: [],
  bans: [],
  selected: null,
  minutes: 15,
  blockIp: false,
  reason: "",
  busy: false,
  error: "",
  status: "",
};

export interface ChannelManager {
  getState(): ChannelManagerState;
  subscribe(listener: () => void): () => void;
  start(): () => void;
  setOpen(open: boolean): void;
  /** Resolves true when the password was accepted. */
  unlock(password: string): Promise<boolean>;
  createRoom(name: string, topic: string): Promise<boolean>;
  deleteRoom(roomId: string): Promise<void>;
  refreshModeration(): Promise<void>;
  selectMember(member: ModerationMember | null): void;
  setAction(patch: Partial<Pick<ModerationState, "minutes" | "blockIp" | "reason">>): void;
  apply(): Promise<void>;
  removeBan(id: string): Promise<void>;
}

/** The manager's part of the room session: whether the server is reachable, and the room list. */
export interface ChannelManagerSessionPart {
  getState(): { online: boolean };
  setRooms(rooms: Room[], selection: "first" | "keep"): void;
}

export function createChannelManager(socket: SignalSocket, session: ChannelManagerSessionPart): ChannelManager {
  const store = createStore<ChannelManagerState>({ open: false, unlocking: false, unlocked: false, error: "", moderation: EMPTY_MODERATION });

  const { set, getState: state } = store;
  // Whether the moderation error line shows a failed list refresh: the next
  // successful refresh clears only such an error, never an action's.
  let errorFromList = false;
  function setModeration(patch: Partial<ModerationState>, fromList = false): void {
    if ("error" in patch) errorFromList = fromList && patch.error !== "";
    set({ moderation: { ...state().moderation, ...patch } });
  }

  // Closing the panel and losing the connection start a new panel session; a
  // moderation answer of an earlier one is dropped.
  let panelSession = 0;
  function resetModeration(patch: Partial<ChannelManagerState>): void {
    panelSession += 1;
    errorFromList = false;
    set({ ...patch, moderation: EMPTY_MODERATION });
  }
  async function moderationRequest<E extends AcknowledgedEvent>(
    event: E,
    payload: RequestPayload<E>,
    limitMs: number,
  ): Promise<{ answer: unknown; current: boolean }> {
    const session = panelSession;
    const answer = await request(socket, event, payload, limitMs);
    return { answer, current: session === panelSession };
  }

  async function refreshModeration(): Promise<void> {
    const { answer: raw, current } = await moderationRequest("admin:moderation:list", undefined, ACK_LIMITS.moderationList);
    if (!current) return;
    const answer = parseModerationList(raw);
    if (!answer || !answer.ok) {
      setModeration({ error: answer?.error || MANAGER_TEXTS.listFailed }, true);
      return;
    }
    setModeration(errorFromList ? { members: answer.members, bans: answer.bans, error: "" } : { members: answer.members, bans: answer.bans });
  }

  const onDisconnect = () => resetModeration({ unlocked: false, unlocking: false });

  return {
    getState: store.getState,
    subscribe: store.subscribe,
    start() {
      socket.on("disconnect", onDisconnect);
      return () => socket.off("disconnect", onDisconnect);
    },
    setOpen(open) {
      if (open) set({ open, error: "" });
      else resetModeration({ open });
    },
    async unlock(password) {
      if (!session.getState().online || state().unlocking) return false;
      set({ error: "", unlocking: true });
      const answer = parseStatusAck(await request(socket, "admin:unlock", { password }, ACK_LIMITS.unlock));
      if (!answer) {
        set({ unlocking: false, error: MANAGER_TEXTS.noAnswer });
        return false;
      }
      if (!answer.ok) {
        set({ unlocking: false, error: answer.error || MANAGER_TEXTS.unlockFailed });
        return false;
      }
      set({ unlocking: false, unlocked: true, error: "" });
      return true;
    },
    async createRoom(name, topic) {
      set({ error: "" });
      const answer = parseRoomsAck(await requestWithoutLimit(socket, "room:create", { name, topic }));
      if (!answer.ok) {
        set({ error: answer.error });
        return false;
      }
      // An answer without a list keeps the one shown.
      if (answer.rooms) session.setRooms(answer.rooms, "first");
      return true;
    },
    async deleteRoom(roomId) {
      set({ error: "" });
      const answer = parseRoomsAck(await requestWithoutLimit(socket, "room:delete", { roomId }));
      if (!answer.ok) {
        set({ error: answer.error });
        return;
      }
      if (answer.rooms) session.setRooms(answer.rooms, "keep");
    },
    refreshModeration,
    selectMember(member) {
      if (member?.protected) return;
      setModeration({ selected: member, minutes: 15, blockIp: false, reason: "", error: "", status: "" });
    },
    setAction(patch) {
      setModeration(patch);
    },
    async apply() {
      const { selected, busy, minutes, blockIp, reason } = state().moderation;
      if (!selected || busy) return;
      setModeration({ busy: true, error: "", status: "" });
      const payload = { targetId: selected.id, durationMinutes: minutes, blockIp: minutes > 0 && blockIp, reason: reason.slice(0, 200) };
      const { answer: raw, current } = await moderationRequest("admin:moderation:apply", payload, ACK_LIMITS.moderationApply);
      if (!current) return;
      const answer = parseStatusAck(raw);
      setModeration({ busy: false });
      void refreshModeration();
      if (!answer || !answer.ok) {
        setModeration({ error: answer?.error || MANAGER_TEXTS.applyFailed });
        return;
      }
      setModeration({
        status: answer.warning || (minutes > 0 ? MANAGER_TEXTS.banned : MANAGER_TEXTS.kicked),
        selected: null,
      });
    },
    async removeBan(id) {
      if (state().moderation.busy) return;
      setModeration({ busy: true, error: "", status: "" });
      const { answer: raw, current } = await moderationRequest("admin:moderation:remove", { id }, ACK_LIMITS.moderationRemove);
      if (!current) return;
      const answer = parseStatusAck(raw);
      setModeration({ busy: false });
      void refreshModeration();
      if (!answer || !answer.ok) setModeration({ error: answer?.error || MANAGER_TEXTS.removeFailed });
      else setModeration({ status: MANAGER_TEXTS.removed });
    },
  };
}
