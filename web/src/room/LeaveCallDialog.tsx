import { CALL_GUARD_TEXTS, type CallGuard } from "./callGuard";
import { Modal } from "../ui/Modal";
import { useStore } from "../ui/useStore";

/** The question before a shortcut of the desktop program ends the call. */
export function LeaveCallDialog({ guard }: { guard: CallGuard }) {
  const { asking } = useStore(guard);
  return (
    <Modal open={asking !== null} onClose={() => guard.answer(false)} className="leave-call" labelledBy="leave-call-question">
      <p id="leave-call-question">{asking ? CALL_GUARD_TEXTS[asking] : ""}</p>
      <div className="dialog-buttons">
        <button type="button" className="secondary-button" onClick={() => guard.answer(false)} data-autofocus="">
          {CALL_GUARD_TEXTS.stay}
        </button>
        <button type="button" className="primary-button" onClick={() => guard.answer(true)}>
          {CALL_GUARD_TEXTS.leave}
        </button>
      </div>
    </Modal>
  );
}
