import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { appCommands, endSubscriptions, listenEvent, runWithToast } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Card, EmptyState, Icon, Modal, Select } from '../kit';
import { speakerColor } from '../recording/speakerColors';

export interface PersonRow {
  id: string;
  firstName: string;
  lastName: string;
  initials: string;
  isMe: boolean;
  recordings: number;
  color: number;
}

export function readPeople(answer: unknown): PersonRow[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((p): p is Record<string, unknown> => !!p && typeof p === 'object' && p.id != null)
    .map((p) => ({
      id: String(p.id),
      firstName: typeof p.firstName === 'string' ? p.firstName : '',
      lastName: typeof p.lastName === 'string' ? p.lastName : '',
      initials: typeof p.initials === 'string' ? p.initials : '',
      isMe: p.isMe === true,
      recordings: Number(p.recordings) || 0,
      color: Number(p.color) || 0,
    }));
}

export const fullName = (p: { firstName: string; lastName: string }) => `${p.firstName} ${p.lastName}`.trim();

type Pending = { kind: 'delete' | 'merge' | 'dediv'; person: PersonRow; target: string } | null;

function NameForm({ initial, onSave, onCancel }: { initial: { firstName: string; lastName: string }; onSave: (f: string, l: string) => Promise<boolean>; onCancel: () => void }) {
  const { t } = useTranslation();
  const [first, setFirst] = useState(initial.firstName);
  const [last, setLast] = useState(initial.lastName);
  const blank = first.trim() === '';
  const save = async () => {
    if (blank) return;
    await onSave(first.trim(), last.trim());
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void save();
    }
  };
  return (
    <div className="person-form">
      <input
        className="kit-input"
        autoFocus
        value={first}
        maxLength={60}
        placeholder={t('speakers.people.first_name')}
        aria-label={t('speakers.people.first_name')}
        onChange={(e) => setFirst(e.target.value)}
        onKeyDown={onKey}
      />
      <input
        className="kit-input"
        value={last}
        maxLength={60}
        placeholder={t('speakers.people.last_name')}
        aria-label={t('speakers.people.last_name')}
        onChange={(e) => setLast(e.target.value)}
        onKeyDown={onKey}
      />
      <Button variant="primary" disabled={blank} onClick={save}>
        {t('speakers.people.save')}
      </Button>
      <Button variant="ghost" onClick={onCancel}>
        {t('common.cancel')}
      </Button>
    </div>
  );
}

export function PeopleCard() {
  const { t } = useTranslation();
  const [people, setPeople] = useState<PersonRow[] | null>(null);
  const [voices, setVoices] = useState<Set<string>>(new Set());
  const [renaming, setRenaming] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [pending, setPending] = useState<Pending>(null);
  const alive = useRef(true);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const pendingKind = pending?.kind ?? null;
  const pendingId = pending?.person.id ?? null;

  // The dialog opens in the child's effect; Cancel takes the focus after it.
  useEffect(() => {
    if (pendingKind !== null) cancelButton.current?.focus();
  }, [pendingKind, pendingId]);

  const load = async () => {
    const [list, prints] = await Promise.all([
      appCommands.people_list().catch(() => []),
      appCommands.voices_list().catch(() => []),
    ]);
    if (!alive.current) return;
    setPeople(readPeople(list));
    setVoices(
      new Set(
        (Array.isArray(prints) ? prints : [])
          .map((v) => (v && typeof v === 'object' ? (v as { personId?: unknown }).personId : undefined))
          .filter((id) => id != null)
          .map(String),
      ),
    );
  };

  useEffect(() => {
    alive.current = true;
    void load();
    const subs = [listenEvent('vorgang-updated', () => void load())];
    return () => {
      alive.current = false;
      endSubscriptions(subs);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const saveName = async (id: string | null, firstName: string, lastName: string) => {
    const answer = await runWithToast(
      () => (id === null ? appCommands.person_create(firstName, lastName) : appCommands.person_rename(id, firstName, lastName)).then((a) => a ?? true),
      'speakers.people.saved',
    );
    if (answer === undefined) return false;
    setAdding(false);
    setRenaming(null);
    await load();
    return true;
  };

  const confirm = async () => {
    if (!pending) return;
    const { kind, person, target } = pending;
    if (kind === 'delete') await runWithToast(() => appCommands.person_delete(person.id), 'common.deleted');
    else if (kind === 'merge') await runWithToast(() => appCommands.person_merge(target, person.id), 'speakers.people.merged');
    else await runWithToast(() => appCommands.dediv_delete(person.id), 'speakers.people.dediv_deleted');
    setPending(null);
    await load();
  };

  const list = people ?? [];
  const others = pending ? list.filter((p) => p.id !== pending.person.id) : [];
  const titleKey = pending ? `speakers.people.confirm_${pending.kind}_title` : '';

  return (
    <Card
      title={t('speakers.people.title')}
      description={t('speakers.people.description')}
      actions={
        !adding && (
          <Button icon="plus" onClick={() => setAdding(true)}>
            {t('speakers.people.add')}
          </Button>
        )
      }
    >
      {adding && <NameForm initial={{ firstName: '', lastName: '' }} onSave={(f, l) => saveName(null, f, l)} onCancel={() => setAdding(false)} />}
      {people !== null && list.length === 0 && !adding && (
        <EmptyState icon="users" title={t('speakers.people.empty_title')}>
          {t('speakers.people.empty_body')}
        </EmptyState>
      )}
      {list.length > 0 && (
        <ul className="people-list">
          {list.map((p) =>
            renaming === p.id ? (
              <li key={p.id} className="person-row" data-person={p.id}>
                <NameForm initial={p} onSave={(f, l) => saveName(p.id, f, l)} onCancel={() => setRenaming(null)} />
              </li>
            ) : (
              <li key={p.id} className="person-row" data-person={p.id}>
                <span className="person-badge" style={{ background: speakerColor(p.color) }} aria-hidden="true">
                  {p.initials}
                </span>
                <span className="person-text">
                  <span className="person-name">
                    {fullName(p)}
                    {p.isMe && ` ${t('speakers.people.me')}`}
                  </span>
                  <span className="person-line kit-muted">
                    {t('speakers.people.recordings', { count: p.recordings, value: p.recordings })}
                    {voices.has(p.id) && ` · ${t('speakers.people.dediv_saved')}`}
                  </span>
                </span>
                <span className="person-actions">
                  <Button variant="ghost" onClick={() => setRenaming(p.id)}>
                    {t('speakers.people.rename')}
                  </Button>
                  {list.length > 1 && (
                    <Button variant="ghost" onClick={() => setPending({ kind: 'merge', person: p, target: list.find((o) => o.id !== p.id)?.id ?? '' })}>
                      {t('speakers.people.merge')}
                    </Button>
                  )}
                  {voices.has(p.id) && (
                    <Button variant="ghost" onClick={() => setPending({ kind: 'dediv', person: p, target: '' })}>
                      {t('speakers.people.dediv_delete')}
                    </Button>
                  )}
                  <button type="button" className="chip-remove" aria-label={t('speakers.people.delete')} onClick={() => setPending({ kind: 'delete', person: p, target: '' })}>
                    <Icon name="trash" size={15} />
                  </button>
                </span>
              </li>
            ),
          )}
        </ul>
      )}
      <Modal
        open={pending !== null}
        onClose={() => setPending(null)}
        title={pending ? t(titleKey, { name: pending.person.firstName }) : undefined}
        footer={
          pending && (
            <>
              <Button ref={cancelButton} onClick={() => setPending(null)}>
                {t('common.cancel')}
              </Button>
              <Button variant={pending.kind === 'merge' ? 'primary' : 'danger'} disabled={pending.kind === 'merge' && pending.target === ''} onClick={confirm}>
                {t(`speakers.people.confirm_${pending.kind}_run`)}
              </Button>
            </>
          )
        }
      >
        {pending && (
          <>
            <p className="settings-text">{t(`speakers.people.confirm_${pending.kind}_body`, { name: pending.person.firstName })}</p>
            {pending.kind === 'merge' && (
              <label className="settings-row">
                <span className="settings-row-label">{t('speakers.people.merge_target')}</span>
                <Select
                  label={t('speakers.people.merge_target')}
                  value={pending.target}
                  options={others.map((o) => ({ value: o.id, label: fullName(o) }))}
                  onChange={(v) => setPending({ ...pending, target: v })}
                />
              </label>
            )}
          </>
        )}
      </Modal>
    </Card>
  );
}
