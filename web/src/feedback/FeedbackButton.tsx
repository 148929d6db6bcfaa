import Lightbulb from "lucide-react/dist/esm/icons/lightbulb.js";
import X from "lucide-react/dist/esm/icons/x.js";
import { useState, type FormEvent } from "react";
import { FEEDBACK_LIMIT } from "./feedback";
import { Modal } from "../ui/Modal";
import type { FeedbackForm } from "./feedback";
import { useStore } from "../ui/useStore";

export function FeedbackButton({ form: feedbackForm }: { form: FeedbackForm }) {
  const form = useStore(feedbackForm);
  const [open, setOpen] = useState(false);

  function submit(event: FormEvent) {
    event.preventDefault();
    void feedbackForm.submit();
  }

  return (
    <>
      <button
        type="button"
        className="theme-button"
        title="Предложить идею"
        aria-label="Предложить идею"
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => {
          feedbackForm.reset();
          setOpen(true);
        }}
      >
        <Lightbulb aria-hidden="true" size={18} />
        <span>Идея</span>
      </button>
      <Modal open={open} onClose={() => setOpen(false)} className="theme-dialog feedback-dialog" labelledBy="feedback-title" describedBy="feedback-intro">
        <div className="theme-dialog-header">
          <div>
            <p className="theme-dialog-eyebrow">ДЕЛАЕМ QUILLMOOR ВМЕСТЕ</p>
            <h2 id="feedback-title">Предложить идею</h2>
          </div>
          <button type="button" className="icon-button" aria-label="Закрыть предложения" title="Закрыть предложения" onClick={() => setOpen(false)}>
            <X aria-hidden="true" size={18} />
          </button>
        </div>
        <p id="feedback-intro" className="theme-dialog-text">
          Чего не хватает или что стоит улучшить? К предложению не прикрепляются ник, канал, IP и данные устройства.
          Сохраняются текст и время отправки. Не указывай личные данные в тексте.
        </p>
        {form.sent ? (
          <div className="feedback-sent">
            <strong>Идея отправлена. Спасибо!</strong>
            <p>Она сохранена в списке предложений разработчика.</p>
            <button type="button" className="primary-button" onClick={() => feedbackForm.reset()}>
              Предложить ещё
            </button>
          </div>
        ) : (
          <form className="dialog-form" onSubmit={submit}>
            <label htmlFor="feedback-text">Твоя идея</label>
            <textarea
              id="feedback-text"
              maxLength={FEEDBACK_LIMIT}
              required
              rows={6}
              placeholder="Например, добавить горячую клавишу для…"
              disabled={form.sending}
              value={form.text}
              onChange={(event) => feedbackForm.setText(event.target.value)}
            />
            <p className="counter">{form.text.length} / 2000</p>
            <p className="error-line" role="alert">
              {form.error}
            </p>
            <div className="theme-dialog-footer">
              <p>Отправка анонимная и добровольная.</p>
              <button type="submit" className="primary-button" disabled={form.sending || form.text.trim() === ""}>
                {form.sending ? "Отправляем…" : "Отправить идею"}
              </button>
            </div>
          </form>
        )}
      </Modal>
    </>
  );
}
