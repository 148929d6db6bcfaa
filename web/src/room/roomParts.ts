// What the room screen shows only inside a room: loaded after the first screen,
// so the start carries the welcome screen alone.
export { ChatPanel } from "./ChatPanel";
export { ControlBar } from "./ControlBar";
export { RoomStage } from "./RoomStage";
