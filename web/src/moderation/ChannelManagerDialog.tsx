import Trash2 from "lucide-react/dist/esm/icons/trash-2.js";
import X from "lucide-react/dist/esm/icons/x.js";
import { memo, useEffect, useRef, useState, type FormEvent } from "react";
import {
  DURATION_CHOICES,
  durationChoice,
  MAX_BAN_MINUTES,
  minutesForChoice,
  MODERATION_REFRESH_MS,
  banUntil,
  typedMinutes,
  type ChannelManager,
  type DurationChoice,
} from "./channelManager";
import type { ModerationBan, ModerationMember, Room } from "../signalling/signallingPayloads";
import type { Store } from "../ui/useStore";
import { Modal } from "../ui/Modal";
import { useStore, useStoreSelector } from "../ui/useStore";
import { countOf, PARTICIPANTS } from "../base/plural";

/** What the dialog shows of the room session: whether the server is reachable, and the rooms. */
export type ManagerSession = Store<{ online: boolean; rooms: Room[] }>;

interface Parts {
  channelManager: ChannelManager;
  session: ManagerSession;
}

/** The owner's dialog: unlock, channels, moderation. */
export function ChannelManagerDialog({ manager: channelManager, session }: { manager: ChannelManager; session: ManagerSession }) {
  const manager = useStore(channelManager);
  return (
    <Modal open={manager.open} onClose={() => channelManager.setOpen(false)} className="manager-dialog" labelledBy="manager-title" describedBy="manager-text">
      <div className="dialog-header">
        <div>
          <h2 id="manager-title">Управление каналами</h2>
          <p id="manager-text" className="dialog-text">
            Каналы сохраняются на сервере и доступны всем участникам.
          </p>
        </div>
        <button type="button" className="icon-button" aria-label="Закрыть" title="Закрыть" onClick={() => channelManager.setOpen(false)}>
          <X aria-hidden="true" size={18} />
        </button>
      </div>
      {manager.unlocked ? <ChannelForms channelManager={channelManager} session={session} /> : <UnlockForm channelManager={channelManager} session={session} />}
      <p className="error-line" role="alert">
        {manager.error}
      </p>
      {manager.unlocked ? <ModerationPanel channelManager={channelManager} /> : null}
    </Modal>
  );
}

function UnlockForm({ channelManager, session }: Parts) {
  const manager = useStore(channelManager);
  const online = useStoreSelector(session, (state) => state.online);
  const [password, setPassword] = useState("");
  const [show, setShow] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (await channelManager.unlock(password)) setPassword("");
  }

  return (
    <form className="dialog-form" onSubmit={submit}>
      <label htmlFor="admin-password">Пароль владельца</label>
      <input
        ref={input}
        data-autofocus=""
        id="admin-password"
        name="password"
        type={show ? "text" : "password"}
        autoComplete="current-password"
        required
        value={password}
        onChange={(event) => setPassword(event.target.value)}
      />
      <label className="check">
        <input type="checkbox" checked={show} onChange={(event) => setShow(event.target.checked)} /> Показать пароль
      </label>
      <button type="submit" className="primary-button" disabled={!online || manager.unlocking}>
        {manager.unlocking ? "Проверяем…" : "Войти как администратор"}
      </button>
      {!online ? <p className="note">Нет подключения к серверу. Дождись восстановления связи.</p> : null}
    </form>
  );
}

function ChannelForms({ channelManager, session }: Parts) {
  const rooms = useStoreSelector(session, (state) => state.rooms);
  const [name, setName] = useState("");
  const [topic, setTopic] = useState("");

  async function create(event: FormEvent) {
    event.preventDefault();
    if (await channelManager.createRoom(name, topic)) {
      setName("");
      setTopic("");
    }
  }

  return (
    <>
      <form className="dialog-form" onSubmit={create}>
        <label htmlFor="new-room-name">Название канала</label>
        <input id="new-room-name" maxLength={40} required value={name} onChange={(event) => setName(event.target.value)} />
        <label htmlFor="new-room-topic">Описание (необязательно)</label>
        <input id="new-room-topic" maxLength={100} value={topic} onChange={(event) => setTopic(event.target.value)} />
        <button type="submit" className="primary-button">
          Создать канал
        </button>
      </form>
      {rooms.length === 0 ? (
        <p className="note">Созданных каналов пока нет.</p>
      ) : (
        <ul className="manager-rooms" aria-label="Существующие каналы">
          {rooms.map((room) => (
            <ManagedRoom key={room.id} room={room} channelManager={channelManager} />
          ))}
        </ul>
      )}
    </>
  );
}

function ModerationPanel({ channelManager }: Pick<Parts, "channelManager">) {
  const { moderation } = useStore(channelManager);
  const { members, bans, selected, minutes, blockIp, reason, busy, error, status } = moderation;
  const [typed, setTyped] = useState(String(minutes));

  useEffect(() => {
    void channelManager.refreshModeration();
    const timer = setInterval(() => void channelManager.refreshModeration(), MODERATION_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => setTyped(String(minutes)), [minutes]);

  function apply(event: FormEvent) {
    event.preventDefault();
    void channelManager.apply();
  }

  return (
    <section className="moderation" aria-label="Участники и ограничения">
      <h3>Участники в звонках</h3>
      {members.length === 0 ? (
        <p className="note">В звонках сейчас никого нет.</p>
      ) : (
        <ul className="moderation-list">
          {members.map((member) => (
            <MemberRow key={member.id} member={member} busy={busy} channelManager={channelManager} />
          ))}
        </ul>
      )}

      {selected ? (
        <form className="dialog-form moderation-form" onSubmit={apply}>
          <h4>Отключить: {selected.name}</h4>
          {!selected.supportsDeviceBan ? (
            <p className="note">
              У участника старая версия. Для запрета устройства нужно обновиться до 0.2.10. Отключение без запрета и
              отдельное ограничение IP доступны сейчас.
            </p>
          ) : null}
          <label htmlFor="ban-duration">Запрет входа</label>
          <select
            id="ban-duration"
            aria-label="Срок запрета входа"
            disabled={busy}
            value={durationChoice(minutes)}
            onChange={(event) => channelManager.setAction({ minutes: minutesForChoice(event.target.value as DurationChoice) })}
          >
            {DURATION_CHOICES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
          {minutes > 0 ? (
            <>
              <label htmlFor="ban-minutes">Срок в минутах</label>
              <input
                id="ban-minutes"
                type="number"
                min={1}
                max={MAX_BAN_MINUTES}
                step={1}
                required
                disabled={busy}
                value={typed}
                onChange={(event) => {
                  setTyped(event.target.value);
                  if (event.target.value !== "") channelManager.setAction({ minutes: typedMinutes(event.target.value) });
                }}
                onBlur={() => channelManager.setAction({ minutes: typedMinutes(typed) })}
              />
              <p className="note">
                Запрет действует во всех каналах для этого браузера или приложения, в том числе после переподключения.
                Смена ника его не снимает. Другое устройство или очистка данных создаёт новое устройство.
              </p>
              <label className="check">
                <input
                  type="checkbox"
                  disabled={busy}
                  checked={blockIp}
                  onChange={(event) => channelManager.setAction({ blockIp: event.target.checked })}
                />{" "}
                Также запретить вход с этого IP
              </label>
              {blockIp ? (
                <p className="note">
                  Люди с тем же внешним IP тоже не смогут войти. При общем Wi-Fi или VPN это могут быть другие участники.
                </p>
              ) : null}
            </>
          ) : null}
          <label htmlFor="ban-reason">Причина (необязательно)</label>
          <input
            id="ban-reason"
            aria-label="Причина ограничения"
            maxLength={200}
            disabled={busy}
            value={reason}
            onChange={(event) => channelManager.setAction({ reason: event.target.value })}
          />
          <div className="dialog-buttons">
            <button type="button" className="secondary-button" disabled={busy} onClick={() => channelManager.selectMember(null)}>
              Отмена
            </button>
            <button type="submit" className="primary-button" disabled={busy}>
              {busy ? "Применяем…" : minutes > 0 ? "Отключить и запретить вход" : "Отключить от звонка"}
            </button>
          </div>
        </form>
      ) : null}

      <h3>Временные ограничения</h3>
      {bans.length === 0 ? (
        <p className="note">Активных ограничений нет.</p>
      ) : (
        <ul className="moderation-list">
          {bans.map((ban) => (
            <BanRow key={ban.id} ban={ban} busy={busy} channelManager={channelManager} />
          ))}
        </ul>
      )}
      <p className="error-line" role="alert">
        {error}
      </p>
      <p className="status-line" role="status">
        {status}
      </p>
    </section>
  );
}

// The rows of the growing lists render again only when their own entry (or the busy flag) changes.

const ManagedRoom = memo(function ManagedRoom({ room, channelManager }: { room: Room; channelManager: ChannelManager }) {
  return (
    <li>
      <span className="manager-room-name">{room.name}</span>
      <span className="manager-room-count">{countOf(room.count, PARTICIPANTS)}</span>
      <button
        type="button"
        className="icon-button"
        aria-label={`Удалить канал ${room.name}`}
        title={room.count > 0 ? "Участники должны выйти из канала" : "Удалить канал"}
        disabled={room.count > 0}
        onClick={() => void channelManager.deleteRoom(room.id)}
      >
        <Trash2 aria-hidden="true" size={16} />
      </button>
    </li>
  );
});

const MemberRow = memo(function MemberRow({ member, busy, channelManager }: { member: ModerationMember; busy: boolean; channelManager: ChannelManager }) {
  return (
    <li>
      <span className="moderation-name">{member.name}</span>
      <span className="moderation-room">
        {member.room}
        {member.protected ? " · администратор" : ""}
      </span>
      <button
        type="button"
        className="secondary-button"
        aria-label={`Управлять участником ${member.name}`}
        disabled={busy || member.protected}
        onClick={() => channelManager.selectMember(member)}
      >
        Управлять
      </button>
    </li>
  );
});

const BanRow = memo(function BanRow({ ban, busy, channelManager }: { ban: ModerationBan; busy: boolean; channelManager: ChannelManager }) {
  return (
    <li>
      <span className="moderation-name">{ban.name}</span>
      <span className="moderation-room">
        До {banUntil(ban.until)} · {ban.includesIp ? "устройство и IP" : "устройство"}
      </span>
      {ban.reason ? <span className="moderation-reason">{ban.reason}</span> : null}
      <button
        type="button"
        className="secondary-button"
        aria-label={`Снять ограничение ${ban.name}`}
        disabled={busy}
        onClick={() => void channelManager.removeBan(ban.id)}
      >
        Снять
      </button>
    </li>
  );
});
