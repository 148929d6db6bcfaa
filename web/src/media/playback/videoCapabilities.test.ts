// The video controls that can work where the page runs, and the full-screen
// button's word on the missing ones.
import { expect, test } from "vitest";
import { fullScreenTitle, videoCapabilities } from "./videoWindow";

test.each([
  ["a browser", { pictureInPictureEnabled: true }, { open: Math.max }, { pictureInPicture: true, separateWindow: true }, "Полный экран"],
  ["the desktop program", { pictureInPictureEnabled: true }, { open: function open() { return null; } }, { pictureInPicture: false, separateWindow: false }, /^Полный экран \(отдельного окна/],
  ["a browser without picture-in-picture", { pictureInPictureEnabled: false }, { open: Math.max }, { pictureInPicture: false, separateWindow: true }, /Esc возвращает/],
])("in %s", (_where, doc, win, capabilities, title) => {
  const found = videoCapabilities(doc as Document, win);
  expect(found).toEqual(capabilities);
  expect(fullScreenTitle(found)).toMatch(title);
});
