import X from "lucide-react/dist/esm/icons/x.js";
import type { Camera, CameraState } from "../media/capture/camera";
import { VideoViewer } from "../media/playback/VideoViewer";
import { Modal } from "../ui/Modal";

/**
 * The camera check: a preview of the chosen camera in a video viewer, with its
 * status. Open while a check stream exists; every way of closing stops the check.
 */
export function CameraCheckDialog({ camera, state }: { camera: Camera; state: CameraState }) {
  const stream = state.check.stream;
  const close = () => camera.closeCheck();
  // The dialog element also reports the close that follows the check's own end.
  const closed = () => {
    if (stream) close();
  };
  return (
    <Modal open={stream !== null} onClose={closed} className="camera-check" labelledBy="camera-check-title">
      <div className="dialog-header">
        <h2 id="camera-check-title">Проверка веб-камеры</h2>
        <button type="button" className="icon-button" aria-label="Закрыть проверку" title="Закрыть проверку" onClick={close}>
          <X aria-hidden="true" size={18} />
        </button>
      </div>
      <p role="status">{state.check.status}</p>
      {stream ? <VideoViewer stream={stream} label="Предпросмотр веб-камеры" caption="Предпросмотр" mirror={state.mirror} /> : null}
      <button type="button" className="primary-button" onClick={close}>
        Готово
      </button>
    </Modal>
  );
}
