// The room screen's parts rendered to markup with a stand-in room client: the
// texts, labels and order that the screen promises.
import { createElement, type ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, test } from "vitest";
import type { Camera, CameraState } from "../media/capture/camera";
import type { MicrophoneKeys, MicrophoneKeysState } from "../media/capture/microphoneKeys";
import { SCREEN_NOTES, SCREEN_TEXTS, type ScreenShare, type ScreenState } from "../media/capture/screen";
import type { Participant, Room } from "../signalling/signallingPayloads";
import { createPlaybackPreferences } from "../media/playback/playbackPreferences";
import { createIncomingVideo } from "../media/sfu/incomingVideo";
import { createDeviceStorage } from "../platform/deviceStorage";
import { CameraCheckDialog } from "./CameraCheckDialog";
import { ControlBar } from "./ControlBar";
import { RoomClientContext, type RoomClient } from "./roomClientContext";
import type { RoomSession, RoomSessionState } from "./roomSession";
import { processingNoteStart, RoomStage } from "./RoomStage";
import { connectionStatus, FAILURES_TOLD } from "./WelcomeStage";
import { cameraState } from "../testing/cameraState";

const ROOM: Room = { id: "lobby", name: "Лобби", topic: "Разговоры", count: 1 };
const SELF: Participant = { id: "me", name: "Алекс", muted: false, camera: false, sharing: false, screenAudio: false, screenAudioSupported: true };

const store = <T,>(state: T) => ({ getState: () => state, subscribe: () => () => undefined });


function screenState(patch: Partial<ScreenState> = {}): ScreenState {
  return { sharing: false, busy: false, stream: null, settings: { resolution: "1920", frameRate: "30", bitrate: "2500" }, sendAudio: false, ...patch };
}

interface ScreenView {
  state?: ScreenState;
  reason?: string | null;
  embedded?: boolean;
}

function sessionState(patch: Partial<RoomSessionState> = {}): RoomSessionState {
  return {
    rooms: [ROOM],
    selectedRoomId: ROOM.id,
    displayName: "Алекс",
    online: true,
    connectFailures: 0,
    connectCause: "",
    joined: true,
    selfId: "me",
    participants: [SELF],
    chat: [],
    chatPinRequest: 0,
    microphoneMuted: false,
    microphoneBusy: false,
    deafened: false,
    audioWarning: null,
    error: "",
    mediaMode: "mesh",
    mediaState: null,
    remoteMedia: new Map(),
    processing: { noiseSuppression: true, echoCancellation: false, autoGainControl: false },
    ...patch,
  };
}

const KEYS_OFF: MicrophoneKeysState = { mode: "voice", pushToTalkKey: "", muteToggleKey: "", choosing: null, taken: false, outside: "unknown", transmitting: false, chooseAgain: false, choosingForMode: false };

function render(
  element: ReactElement,
  camera: CameraState = cameraState(),
  session = sessionState(),
  { state = screenState(), reason = null, embedded = false }: ScreenView = {},
): string {
  const memory = new Map<string, string>();
  const client = {
    roomSession: { ...store(session), microphoneStream: () => null, currentRoom: () => ROOM } as unknown as RoomSession,
    camera: store(camera) as unknown as Camera,
    microphoneKeys: store(KEYS_OFF) as unknown as MicrophoneKeys,
    screen: { ...store(state), availability: () => reason, embedded: () => embedded } as unknown as ScreenShare,
    mesh: { connectionState: () => null, ...store(0) },
    playback: createPlaybackPreferences(
      createDeviceStorage(() => ({ getItem: (key) => memory.get(key) ?? null, setItem: (key, value) => void memory.set(key, value), removeItem: () => undefined })),
    ),
    incomingVideo: createIncomingVideo({ storage: createDeviceStorage(() => null), win: null, connection: () => null }),
    askForFreshVideo: async () => undefined,
  } as unknown as RoomClient;
  return renderToStaticMarkup(createElement(RoomClientContext.Provider, { value: client }, element));
}

/** The visible texts of the markup's buttons, in order. */
const buttonLabels = (html: string) => [...html.matchAll(/<button[^>]*>(.*?)<\/button>/g)].map((match) => match[1]!.replace(/<[^>]+>/g, ""));

describe("control bar", () => {
  test.each([
    [false, "Камера", "Включить камеру"],
    [true, "Камера выкл.", "Выключить камеру"],
  ])("camera on %s: the button reads %j", (on, label, title) => {
    const html = render(createElement(ControlBar, { chatVisible: true, onToggleChat: () => undefined }), cameraState({ on }));
    // The microphone's mode and keys open from the unlabelled arrow beside its button.
    expect(buttonLabels(html)).toEqual(["Микрофон", "", label, "Экран", "Наушники", "Чат", "Выйти"]);
    expect(html).toContain('aria-label="Рация и горячие клавиши" aria-expanded="false"');
    expect(html).toContain(`title="${title}"`);
    expect(html).toContain("Голос подключён");
  });

  test.each([
    [screenState(), "Экран", "Демонстрировать экран", false],
    [screenState({ sharing: true, stream: {} as MediaStream }), "Стоп экран", "Остановить демонстрацию", false],
    [screenState({ busy: true }), "Экран", "Демонстрировать экран", true],
  ])("screen %j: the button reads %j, titled %j, disabled %s", (state, label, title, busy) => {
    const html = render(createElement(ControlBar, { chatVisible: true, onToggleChat: () => undefined }), cameraState(), sessionState(), { state });
    const button = [...html.matchAll(/<button[^>]*>.*?<\/button>/g)].map((match) => match[0]).find((tag) => tag.includes(`title="${title}"`));
    expect(buttonLabels(button ?? "")).toEqual([label]);
    expect(button).toContain(`aria-busy="${busy}"`);
    expect(button?.includes("disabled")).toBe(busy);
  });
});

describe("welcome stage offline", () => {
  test("names the server it tries, then why it fails", () => {
    expect(connectionStatus("https://127.0.0.1:1", 0, "")).toBe("Подключаюсь к https://127.0.0.1:1…");
    expect(connectionStatus("https://127.0.0.1:1", FAILURES_TOLD, "сервер не ответил вовремя")).toBe(
      "Не удаётся подключиться к https://127.0.0.1:1: сервер не ответил вовремя. Проверь адрес сервера или подожди: попытки продолжаются.",
    );
  });
});

describe("room stage", () => {
  test.each([
    ["Win32", "В Windows-приложении"],
    ["Linux x86_64", "В приложении"],
    ["MacIntel", "В приложении"],
  ])("the processing note on %s names %s", (platform, start) => {
    expect(processingNoteStart(platform)).toBe(start);
  });

  test("sections come in order: camera settings, screen quality, microphone processing, then the screen-sound choice", () => {
    const html = render(createElement(RoomStage, { room: ROOM }));
    const summaries = [...html.matchAll(/<summary>(.*?)<\/summary>/g)].map((match) => match[1]);
    expect(summaries).toEqual(["Настройки веб-камеры", "Качество демонстрации экрана", "Обработка микрофона"]);
    expect(html.indexOf("Голосовое соединение")).toBeLessThan(html.indexOf("Настройки веб-камеры"));
    expect(html.indexOf("Обработка микрофона")).toBeLessThan(html.indexOf("Передавать звук демонстрации"));
    expect(html.indexOf("Передавать звук демонстрации")).toBeLessThan(html.indexOf("УЧАСТНИКИ"));
    expect(html).not.toContain("screen-capture-availability");
  });

  test.each([
    ["mesh", SCREEN_NOTES.mesh],
    ["sfu", SCREEN_NOTES.sfu],
  ] as const)("the screen quality note in %s mode", (mediaMode, note) => {
    const html = render(createElement(RoomStage, { room: ROOM }), cameraState(), sessionState({ mediaMode }));
    expect(html).toContain(note + SCREEN_NOTES.common);
    for (const label of ["720p", "1080p", "1440p", "4K", "15 FPS", "60 FPS", "0,5 Мбит/с", "40 Мбит/с"]) expect(html).toContain(`>${label}</option>`);
  });

  test.each([
    [{}, SCREEN_NOTES.audioHintShort, SCREEN_NOTES.audioHint, false],
    [{ embedded: true }, SCREEN_NOTES.audioHintEmbeddedShort, SCREEN_NOTES.audioHintEmbedded, false],
    [{ state: screenState({ sharing: true, stream: {} as MediaStream, sendAudio: true }) }, SCREEN_NOTES.audioHintShort, SCREEN_NOTES.audioHint, true],
    [{ state: screenState({ busy: true }) }, SCREEN_NOTES.audioHintShort, SCREEN_NOTES.audioHint, true],
  ] as Array<[ScreenView, string, string, boolean]>)(
    "the screen-sound choice %j: its short hint %s, the whole one as its tooltip, disabled %s",
    (view, hint, whole, disabled) => {
      const html = render(createElement(RoomStage, { room: ROOM }), cameraState(), sessionState(), view);
      const checkbox = /<input type="checkbox"[^>]*\/>\s*Передавать звук демонстрации/.exec(html)?.[0] ?? "";
      expect(checkbox).not.toBe("");
      expect(checkbox.includes("disabled")).toBe(disabled);
      expect(html).toContain(`<div class="screen-audio-option" title="${whole}">`);
      expect(html).toContain(`<p class="note">${hint}</p>`);
    },
  );

  test("a reason against sharing shows as the availability tip after the room tip", () => {
    const html = render(createElement(RoomStage, { room: ROOM }), cameraState(), sessionState(), { reason: SCREEN_TEXTS.needsHttps });
    expect(html).toMatch(new RegExp(`<p class="room-tip" id="screen-capture-availability">${SCREEN_TEXTS.needsHttps.replace(/[().]/g, "\\$&")}</p>`));
    expect(html.indexOf("Соединение подбирается автоматически")).toBeLessThan(html.indexOf("screen-capture-availability"));
  });
});

describe("camera check dialog", () => {
  const stream = { getVideoTracks: () => [], getTracks: () => [] } as unknown as MediaStream;
  const dialog = (check: CameraState["check"], mirror = false) =>
    render(createElement(CameraCheckDialog, { camera: store(cameraState()) as unknown as Camera, state: cameraState({ check, mirror }) }));

  test("shows the preview in the video viewer with its heading, status and buttons while a check stream exists", () => {
    const html = dialog({ open: true, stream, status: "Камера доступна: 1280×720, 30 FPS. Проверь изображение в окне." }, true);
    expect(html).toContain(">Проверка веб-камеры</h2>");
    expect(html).toContain('aria-label="Закрыть проверку"');
    expect(html).toContain("Камера доступна: 1280×720, 30 FPS.");
    expect(html).toMatch(/<figure class="video-tile"[^>]*><video class="video-picture is-mirrored" aria-label="Предпросмотр веб-камеры"/);
    expect(buttonLabels(html)).toContain("Готово");
  });

  test.each([
    ["asking for the camera", { open: true, stream: null, status: "Запрашиваю доступ к камере…" }],
    ["after a failure", { open: true, stream: null, status: "Проверка камеры не прошла." }],
    ["closed", { open: false, stream: null, status: "" }],
  ])("stays closed %s", (_case, check) => {
    expect(dialog(check)).not.toMatch(/<h2|<video|Готово/);
  });
});
