// The colour themes in the order the theme dialog shows them. Their colours
// live in themes.css, selected by data-theme.

import { deviceStorage, STORAGE_KEYS, type DeviceStorage } from "../platform/deviceStorage";

export const THEMES = [
  { id: "green", name: "Зелёная", description: "Классический Quillmoor" },
  { id: "white", name: "Белая", description: "Светлая и контрастная" },
  { id: "black", name: "Чёрная", description: "Глубокий чёрный" },
  { id: "pink", name: "Розовая", description: "Мягкие розовые оттенки" },
  { id: "red", name: "Красная", description: "Тёплый красный акцент" },
  { id: "blue", name: "Синяя", description: "Спокойные синие тона" },
  { id: "purple", name: "Фиолетовая", description: "Сиреневые оттенки" },
  { id: "teal", name: "Бирюзовая", description: "Свежие морские цвета" },
  { id: "orange", name: "Оранжевая", description: "Тёплый янтарный свет" },
  { id: "graphite", name: "Графитовая", description: "Нейтральный серый" },
] as const;

export type ThemeId = (typeof THEMES)[number]["id"];

export const DEFAULT_THEME: ThemeId = "green";

export function isThemeId(value: unknown): value is ThemeId {
  return typeof value === "string" && THEMES.some((theme) => theme.id === value);
}

/** A stored value when it names a theme of the list, else the default. */
export function toThemeId(value: unknown): ThemeId {
  return isThemeId(value) ? value : DEFAULT_THEME;
}

/** The stored theme when it is in the list, else the default. */
export function readTheme(storage: DeviceStorage = deviceStorage): ThemeId {
  return toThemeId(storage.getItem(STORAGE_KEYS.theme));
}
