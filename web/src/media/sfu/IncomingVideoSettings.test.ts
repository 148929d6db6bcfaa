// "Качество просмотра" in the room stage: only in media server mode, with the
// four presets and the current one selected.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { expect, test } from "vitest";
import { createDeviceStorage, STORAGE_KEYS } from "../../platform/deviceStorage";
import { RoomClientContext, type RoomClient } from "../../room/roomClientContext";
import { RoomStage } from "../../room/RoomStage";
import type { RoomSessionState } from "../../room/roomSession";
import { createPlaybackPreferences } from "../playback/playbackPreferences";
import { createIncomingVideo } from "./incomingVideo";
import { cameraState } from "../../testing/cameraState";

function store<T>(state: T) {
  return { getState: () => state, subscribe: () => () => undefined };
}

function stage(mediaMode: "mesh" | "sfu", preset: string) {
  const values = new Map([[STORAGE_KEYS.incomingVideo as string, preset]]);
  const storage = createDeviceStorage(() => ({
    getItem: (key) => values.get(key) ?? null,
    setItem: (key, value) => void values.set(key, value),
    removeItem: () => undefined,
  }));
  const session = {
    participants: [],
    selfId: "me",
    remoteMedia: new Map(),
    deafened: false,
    audioWarning: null,
    error: "",
    mediaMode,
    mediaState: mediaMode === "sfu" ? "connected" : null,
    processing: { noiseSuppression: true, echoCancellation: false, autoGainControl: false },
  } as unknown as RoomSessionState;
  const client = {
    roomSession: { ...store(session), microphoneStream: () => null },
    camera: store(cameraState()),
    microphoneKeys: store({ mode: "voice", pushToTalkKey: "", muteToggleKey: "", choosing: null, taken: false, outside: "unknown", transmitting: false }),
    screen: {
      ...store({ sharing: false, busy: false, stream: null, settings: { resolution: "1920", frameRate: "30", bitrate: "2500" }, sendAudio: false }),
      availability: () => null,
      embedded: () => false,
    },
    mesh: { connectionState: () => null, ...store(0) },
    playback: createPlaybackPreferences(storage),
    incomingVideo: createIncomingVideo({ storage, win: null, connection: () => null }),
    askForFreshVideo: async () => undefined,
  } as unknown as RoomClient;
  return renderToStaticMarkup(
    createElement(RoomClientContext.Provider, { value: client }, createElement(RoomStage, { room: { id: "r", name: "Лобби", topic: "", count: 1 } })),
  );
}

test("the section follows the camera settings in media server mode only", () => {
  const summaries = (html: string) => [...html.matchAll(/<summary>(.*?)<\/summary>/g)].map((match) => match[1]);
  expect(summaries(stage("sfu", "auto"))).toEqual(["Настройки веб-камеры", "Качество просмотра", "Качество демонстрации экрана", "Обработка микрофона"]);
  expect(summaries(stage("mesh", "auto"))).toEqual(["Настройки веб-камеры", "Качество демонстрации экрана", "Обработка микрофона"]);
});

test("the select lists the presets with the stored one chosen, an unknown one reading as auto", () => {
  const html = stage("sfu", "balanced");
  expect(html).toContain("Приём видео на этом устройстве");
  expect(html).toContain('aria-label="Качество входящего видео"');
  const section = html.slice(html.indexOf("<summary>Качество просмотра"));
  const options = [...section.slice(0, section.indexOf("</details>")).matchAll(/<option value="([^"]+)"( selected="")?>([^<]+)<\/option>/g)].map(
    (match) => [match[1], match[3], Boolean(match[2])],
  );
  expect(options).toEqual([
    ["auto", "Авто", false],
    ["economy", "Экономия — до 360p", false],
    ["balanced", "До 720p", true],
    ["full", "До исходного качества", false],
  ]);
  expect(stage("sfu", "ultra")).toMatch(/<option value="auto" selected="">Авто<\/option>/);
  expect(html).toContain("Выбор действует только для тебя; сервер может снизить качество при плохой связи.");
});
