import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { appCommands, endSubscriptions, errorText, invokeShell, listenEvent, runWithToast } from '../bridge';
import { useTranslation } from '../i18n';
import { Button, Card, Disclosure, Field, Icon, Modal, Toggle, confirmAction, showToast } from '../kit';
import { useAccountStatus } from '../lock';
import { Avatar, safeAvatar } from '../app/Sidebar';
import { pickedPaths } from '../overview/fileIntake';
import {
  CROP_CIRCLE,
  IMAGE_EXTENSIONS,
  JOB_MAX,
  NAME_MAX,
  PROFILE_SAVE_DELAY_MS,
  TERM_MAX,
  ZOOM_MAX,
  ZOOM_MIN,
  ZOOM_STEP,
  addChip,
  clampPan,
  cropFrame,
  cropRequest,
  isLearned,
  readPreview,
  readProfile,
  readVocab,
  type ProfileData,
  type VocabState,
} from './profileRules';

const announce = () => window.dispatchEvent(new Event('dovar-profile-changed'));

// ---- chips ----

export interface ChipFieldProps {
  label: string;
  chips: string[];
  onChange: (chips: string[]) => void;
  placeholder: string;
  maxLength: number;
  /** Refuse a chip that differs from one present only in capitals. */
  unique?: boolean;
  marked?: (chip: string) => string | null;
  /** Tells the owner what is still typed, so a save can take it along. */
  onPending?: (typed: string) => void;
}

export function ChipField({ label, chips, onChange, placeholder, maxLength, unique = false, marked, onPending }: ChipFieldProps) {
  const { t } = useTranslation();
  const [typed, setTyped] = useState('');
  const setText = (value: string) => {
    setTyped(value);
    onPending?.(value);
  };
  const commit = (leaving = false) => {
    const next = addChip(chips, typed, unique);
    // A refused repeat stays in the field on leaving it, so that a save can still take it.
    if (leaving && next.length === chips.length && typed.trim() !== '') return;
    setText('');
    if (next.length !== chips.length) onChange(next);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Enter' || e.key === ',') {
      e.preventDefault();
      commit();
    }
  };
  return (
    <div className="chip-field" role="group" aria-label={label}>
      {chips.map((chip, i) => {
        const mark = marked?.(chip) ?? null;
        return (
          <span key={`${i}-${chip}`} className="chip" data-chip={chip}>
            {mark !== null && <span className="chip-learned" title={mark} aria-label={mark} />}
            <span className="chip-text">{chip}</span>
            <button type="button" className="chip-remove" aria-label={t('common.remove')} onClick={() => onChange(chips.filter((_, j) => j !== i))}>
              <Icon name="x" size={12} />
            </button>
          </span>
        );
      })}
      <input
        className="chip-input"
        value={typed}
        maxLength={maxLength}
        aria-label={label}
        placeholder={chips.length === 0 ? placeholder : undefined}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        onBlur={() => commit(true)}
      />
    </div>
  );
}

// ---- crop ----

export interface CropSource {
  path: string;
  url: string;
  width: number;
  height: number;
}

export function AvatarCropDialog({ source, onClose, onSaved }: { source: CropSource; onClose: () => void; onSaved: (url: string) => void }) {
  const { t } = useTranslation();
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const drag = useRef<{ id: number; x: number; y: number; panX: number; panY: number } | null>(null);
  const frame = cropFrame(source.width, source.height, zoom);
  const shown = clampPan(frame, pan.x, pan.y);

  const down = (e: PointerEvent<HTMLDivElement>) => {
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { id: e.pointerId, x: e.clientX, y: e.clientY, panX: shown.x, panY: shown.y };
  };
  const move = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    setPan(clampPan(frame, d.panX + e.clientX - d.x, d.panY + e.clientY - d.y));
  };
  const up = () => {
    drag.current = null;
  };
  const save = async () => {
    const crop = cropRequest(source.width, source.height, zoom, shown.x, shown.y);
    const answer = await runWithToast(() => appCommands.profile_avatar_set(source.path, crop), 'profile.image_saved');
    if (answer === undefined) return;
    onSaved(typeof answer === 'string' ? answer : '');
  };

  return (
    <Modal
      open
      onClose={onClose}
      title={t('profile.crop_title')}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" onClick={save}>
            {t('common.save')}
          </Button>
        </>
      }
    >
      <div
        className="avatar-crop"
        style={{ width: CROP_CIRCLE, height: CROP_CIRCLE }}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={up}
      >
        <img
          src={source.url}
          alt=""
          draggable={false}
          style={{
            width: frame.drawnWidth,
            height: frame.drawnHeight,
            left: CROP_CIRCLE / 2 - frame.drawnWidth / 2 + shown.x,
            top: CROP_CIRCLE / 2 - frame.drawnHeight / 2 + shown.y,
          }}
        />
      </div>
      <label className="avatar-zoom">
        <span>{t('profile.zoom')}</span>
        <input
          type="range"
          min={ZOOM_MIN}
          max={ZOOM_MAX}
          step={ZOOM_STEP}
          value={zoom}
          aria-label={t('profile.zoom')}
          onChange={(e) => setZoom(Number(e.target.value))}
        />
      </label>
    </Modal>
  );
}

// ---- learned replacements ----

function Replacements({ vocab, onVocab }: { vocab: VocabState; onVocab: (v: VocabState) => void }) {
  const { t } = useTranslation();
  const remove = async (heard: string | null) => {
    const answer = await runWithToast(() => appCommands.vocab_remove(heard), heard === null ? 'profile.replacements_reset_done' : undefined);
    const next = readVocab(answer);
    if (next) onVocab(next);
  };
  const reset = async () => {
    const ok = await confirmAction({
      title: t('profile.replacements_reset_title'),
      body: t('profile.replacements_reset_body'),
      confirmLabel: t('profile.replacements_reset'),
      danger: true,
    });
    if (ok) await remove(null);
  };
  const rows = vocab.replacements;
  return (
    <Disclosure label={t('profile.replacements', { count: rows.length })}>
      {rows.length === 0 ? (
        <p className="kit-muted">{t('profile.replacements_empty')}</p>
      ) : (
        <>
          <ul className="replacement-list">
            {rows.map((r) => (
              <li key={r.heard} className="replacement-row" data-heard={r.heard}>
                <span className="replacement-heard">{r.heard}</span>
                <span aria-hidden="true">→</span>
                <span className="replacement-corrected">{r.corrected}</span>
                {r.count > 1 && <span className="replacement-count kit-muted">{t('profile.replacement_times', { count: r.count })}</span>}
                <button type="button" className="chip-remove" aria-label={t('profile.replacement_remove')} onClick={() => void remove(r.heard)}>
                  <Icon name="x" size={12} />
                </button>
              </li>
            ))}
          </ul>
          <Button variant="ghost" icon="trash" onClick={reset}>
            {t('profile.replacements_reset')}
          </Button>
        </>
      )}
    </Disclosure>
  );
}

// ---- the card ----

export function ProfileCard({ onSettingsChanged }: { onSettingsChanged: () => void }) {
  const { t } = useTranslation();
  const account = useAccountStatus();
  const [confirmed, setConfirmed] = useState<ProfileData | null>(null);
  const [working, setWorking] = useState<ProfileData | null>(null);
  const [vocab, setVocab] = useState<VocabState | null>(null);
  const [crop, setCrop] = useState<CropSource | null>(null);
  const workingRef = useRef<ProfileData | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);

  const loadVocab = () =>
    appCommands.vocab_list().then(
      (answer) => {
        const v = readVocab(answer);
        if (alive.current && v) setVocab(v);
      },
      () => undefined,
    );

  const save = async (copy: ProfileData) => {
    const answer = await runWithToast(() => appCommands.profile_save(copy), 'settings.saved');
    if (answer === undefined) return;
    announce();
    const saved = readProfile(answer);
    if (!alive.current) return;
    if (saved) setConfirmed(saved);
    void loadVocab();
  };
  const saveRef = useRef(save);
  saveRef.current = save;

  useEffect(() => {
    alive.current = true;
    const load = () =>
      appCommands.profile_get().then(
        (answer) => {
          const p = readProfile(answer);
          if (!alive.current || !p) return;
          setConfirmed(p);
          // While an edit waits for its save, only the confirmed copy follows the core.
          if (timer.current === null) {
            workingRef.current = p;
            setWorking(p);
          }
        },
        (error) => showToast('bad', errorText(error)),
      );
    void load();
    void loadVocab();
    const subs = [listenEvent('profile-changed', () => void load())];
    return () => {
      alive.current = false;
      endSubscriptions(subs);
      // Leaving with an edit pending saves it now rather than losing it.
      if (timer.current !== null) {
        clearTimeout(timer.current);
        timer.current = null;
        if (workingRef.current) void saveRef.current(workingRef.current);
      }
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (!working) return null;

  const edit = (change: Partial<ProfileData>) => {
    const next = { ...(workingRef.current ?? working), ...change };
    workingRef.current = next;
    setWorking(next);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      if (workingRef.current) void saveRef.current(workingRef.current);
    }, PROFILE_SAVE_DELAY_MS);
  };

  const learned = vocab?.learned ?? working.learned;
  const picture = confirmed?.avatar ?? null;
  const signedIn = account?.signedIn === true;
  const email = (account?.user as { email?: unknown } | null | undefined)?.email;

  const choose = async () => {
    let answer: unknown = null;
    try {
      answer = await invokeShell('dialog.open', {
        title: t('native.dialog.open_title'),
        multiple: false,
        filters: [{ name: t('profile.image_files'), extensions: [...IMAGE_EXTENSIONS] }],
      });
    } catch {
      answer = null;
    }
    const path = pickedPaths(answer)[0];
    if (path === undefined) return;
    let preview: unknown;
    try {
      preview = await appCommands.profile_avatar_preview(path);
    } catch (error) {
      showToast('bad', errorText(error));
      return;
    }
    const read = readPreview(preview);
    const url = read ? safeAvatar(read.url) : null;
    if (!read || url === null) {
      // Only pictures the page holds itself are shown; a file or remote address is refused.
      showToast('bad', errorText({ code: 'E-APP-03', message: t('native.errors.E-APP-03') }));
      return;
    }
    setCrop({ path, url, width: read.width, height: read.height });
  };
  const removePicture = async () => {
    const answer = await runWithToast(() => appCommands.profile_avatar_remove().then(() => true));
    if (!answer) return;
    setConfirmed((c) => (c ? { ...c, avatar: null } : c));
    announce();
  };
  const setLearning = async (enabled: boolean) => {
    const next = readVocab(await runWithToast(() => appCommands.vocab_learning_set(enabled), 'settings.saved'));
    if (!next) return;
    setVocab(next);
    onSettingsChanged();
  };

  return (
    <Card title={t('profile.title')}>
      <div className="profile-card">
        <div className="profile-picture">
          <button type="button" className="profile-picture-button" aria-label={t('profile.change_image')} onClick={() => void choose()}>
            <Avatar profile={{ firstName: working.firstName, lastName: working.lastName, avatar: picture }} size={84} />
            <span className="profile-picture-camera" aria-hidden="true">
              <Icon name="camera" size={20} />
            </span>
          </button>
          {safeAvatar(picture) !== null && (
            <button type="button" className="profile-remove-image" onClick={() => void removePicture()}>
              {t('profile.remove_image')}
            </button>
          )}
          {signedIn && typeof email === 'string' && email !== '' && (
            <span className="profile-email kit-muted" title={`${t('account.signed_in_as')} ${email}`}>
              {email}
            </span>
          )}
        </div>
        <div className="profile-fields">
          <Field label={t('profile.first_name')}>
            <input className="kit-input" value={working.firstName} maxLength={NAME_MAX} placeholder={t('profile.first_name_placeholder')} onChange={(e) => edit({ firstName: e.target.value })} />
          </Field>
          <Field label={t('profile.last_name')}>
            <input className="kit-input" value={working.lastName} maxLength={NAME_MAX} placeholder={t('profile.last_name_placeholder')} onChange={(e) => edit({ lastName: e.target.value })} />
          </Field>
          <Field label={t('profile.job_title')}>
            <input className="kit-input" value={working.jobTitle} maxLength={JOB_MAX} placeholder={t('profile.job_placeholder')} onChange={(e) => edit({ jobTitle: e.target.value })} />
          </Field>
          <Field label={t('profile.company')}>
            <input className="kit-input" value={working.company} maxLength={JOB_MAX} placeholder={t('profile.company_placeholder')} onChange={(e) => edit({ company: e.target.value })} />
          </Field>
        </div>
      </div>
      <div className="profile-terms">
        <span className="kit-field-label">{t('profile.terms')}</span>
        <ChipField
          label={t('profile.terms')}
          chips={working.terms}
          maxLength={TERM_MAX}
          placeholder={t('profile.terms_placeholder')}
          onChange={(terms) => edit({ terms })}
          marked={(chip) => (isLearned(chip, learned) ? t('profile.learned_badge') : null)}
        />
        <span className="kit-field-hint">{t('profile.terms_hint')}</span>
      </div>
      {vocab && (
        <div className="profile-learning">
          <Toggle checked={vocab.learnFromEdits} label={t('profile.learn_toggle')} description={t('profile.learn_hint')} onChange={(v) => void setLearning(v)} />
          <Replacements vocab={vocab} onVocab={setVocab} />
        </div>
      )}
      {crop && (
        <AvatarCropDialog
          source={crop}
          onClose={() => setCrop(null)}
          onSaved={(url) => {
            setConfirmed((c) => (c ? { ...c, avatar: url } : c));
            setCrop(null);
            announce();
          }}
        />
      )}
    </Card>
  );
}
