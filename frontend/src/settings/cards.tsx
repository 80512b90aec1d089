import { useEffect, useRef, useState } from 'react';
import { appCommands, endSubscriptions, listenEvent, runWithToast, securityCommands } from '../bridge';
import { useTranslation } from '../i18n';
import { Badge, Button, Card, Disclosure, Icon, LevelMeter, Modal, Segmented, Select, Toggle, cx, type IconName } from '../kit';
import { openUninstall, SignInWaiting, useAccountStatus, useSignIn } from '../lock';
import type { AppInfo, AppSettings } from '../app/types';
import { LOCK_MINUTES, attributions, lockChoice, micHintKey, nextZone, type MicLevel, type Zone } from './settingsText';

export type SetDraft = (key: string, value: unknown) => void;

// ---- microphone ----

export function MicrophoneCard({ draft, setDraft }: { draft: AppSettings; setDraft: SetDraft }) {
  const { t } = useTranslation();
  const [devices, setDevices] = useState<string[]>([]);
  const [testing, setTesting] = useState(false);
  const [level, setLevel] = useState<{ meter: number; zone: Zone; rms: number }>({ meter: 0, zone: 'green', rms: -100 });
  const device = typeof draft.inputDevice === 'string' && draft.inputDevice !== '' ? draft.inputDevice : null;

  useEffect(() => {
    let alive = true;
    appCommands.input_devices().then(
      (answer) => {
        if (!alive || !Array.isArray(answer)) return;
        setDevices(answer.map((d) => (d && typeof d === 'object' ? String((d as { name?: unknown }).name ?? '') : '')).filter((n) => n !== ''));
      },
      () => undefined,
    );
    const sub = listenEvent('mic-level', (payload) => {
      const p = payload as MicLevel | null;
      if (!p || typeof p.rmsDbfs !== 'number') return;
      setLevel((old) => ({ meter: Number(p.meter) || 0, zone: nextZone(old.zone, p), rms: p.rmsDbfs }));
    });
    return () => {
      alive = false;
      endSubscriptions([sub]);
      // Leaving, or being hidden by a search, always ends a test.
      void appCommands.mic_test_stop().catch(() => undefined);
    };
  }, []);

  const toggle = async () => {
    if (testing) {
      setTesting(false);
      await appCommands.mic_test_stop().catch(() => undefined);
      return;
    }
    const started = await runWithToast(() => appCommands.mic_test_start(device).then(() => true));
    if (started) {
      setLevel({ meter: 0, zone: 'green', rms: -100 });
      setTesting(true);
    }
  };
  const options = [{ value: '', label: t('settings.mic_default') }, ...devices.map((d) => ({ value: d, label: d }))];
  if (device && !devices.includes(device)) options.push({ value: device, label: device });

  return (
    <Card title={t('settings.mic')}>
      <div className="settings-rows">
        <label className="settings-row">
          <span className="settings-row-label">{t('settings.mic_device')}</span>
          <Select label={t('settings.mic_device')} value={device ?? ''} options={options} onChange={(v) => setDraft('inputDevice', v === '' ? null : v)} />
        </label>
        <div className="settings-level">
          <span className="settings-row-label">{t('settings.level')}</span>
          <LevelMeter
            meter={testing ? level.meter : 0}
            zone={testing ? level.zone : 'green'}
            hint={t(micHintKey(testing, level.zone, level.rms))}
          />
        </div>
        <div>
          <Button icon={testing ? 'stop' : 'mic'} onClick={toggle}>
            {testing ? t('mic.stop') : t('mic.test')}
          </Button>
        </div>
      </div>
    </Card>
  );
}

// ---- processing ----

export function SignInDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { waiting, browserOpen, start, cancel } = useSignIn(onClose);
  const close = () => {
    if (waiting) cancel();
    onClose();
  };
  return (
    <Modal
      open={open}
      onClose={close}
      title={t('login.title')}
      footer={
        waiting ? undefined : (
          <>
            <Button onClick={close}>{t('common.cancel')}</Button>
            <Button icon="sparkle" onClick={() => start(true)}>
              {t('login.register')}
            </Button>
            <Button variant="primary" icon="user" onClick={() => start(false)}>
              {t('login.sign_in')}
            </Button>
          </>
        )
      }
    >
      {waiting ? <SignInWaiting onCancel={cancel} browserOpen={browserOpen} /> : <p className="settings-text">{t('login.body')}</p>}
    </Modal>
  );
}

function ModeCard({
  mode,
  active,
  icon,
  title,
  body,
  points,
  state,
  floating,
  onChoose,
}: {
  mode: string;
  active: boolean;
  icon: IconName;
  title: string;
  body: string;
  points: string[];
  state: string;
  floating?: boolean;
  onChoose: () => void;
}) {
  const { t } = useTranslation();
  return (
    <button type="button" className={cx('mode-card', active && 'mode-card-active')} data-mode={mode} aria-pressed={active} onClick={onChoose}>
      <span className={cx('mode-card-icon', floating && 'mode-card-float')}>
        <Icon name={icon} size={18} />
      </span>
      {active && (
        <span className="mode-card-badge">
          <Badge tone="brand" icon="check">
            {t('modecards.device_state')}
          </Badge>
        </span>
      )}
      <span className="mode-card-title">{title}</span>
      <span className="mode-card-body kit-muted">{body}</span>
      <span className="mode-card-points">
        {points.map((p) => (
          <span key={p} className="mode-card-point">
            <Icon name="check" size={13} /> {p}
          </span>
        ))}
      </span>
      <span className="mode-card-state">{state}</span>
    </button>
  );
}

export function ModeCards({ draft }: { draft: AppSettings }) {
  const { t } = useTranslation();
  const account = useAccountStatus();
  const [signIn, setSignIn] = useState(false);
  const signedIn = account?.signedIn === true;
  const email = (account?.user as { email?: string } | null | undefined)?.email ?? '';
  const mode = draft.mode === 'online' ? 'online' : 'offline';
  const chooseCloud = () => {
    if (signedIn) {
      document.getElementById('account')?.scrollIntoView({ behavior: 'smooth', block: 'center' });
      return;
    }
    void appCommands.log_ui('login.open');
    setSignIn(true);
  };
  return (
    <Card title={t('modecards.title')} description={t('modecards.intro')}>
      <div className="mode-cards">
        <ModeCard
          mode="offline"
          active={mode === 'offline'}
          icon="cpu"
          title={t('modecards.device_title')}
          body={t('modecards.device_body')}
          points={[1, 2, 3].map((i) => t(`modecards.device_point${i}`))}
          state={t('modecards.device_state')}
          onChoose={() => undefined}
        />
        <ModeCard
          mode="online"
          active={mode === 'online'}
          icon="cloud"
          title={t('modecards.cloud_title')}
          body={t('modecards.cloud_body')}
          points={[1, 2, 3].map((i) => t(`modecards.cloud_point${i}`))}
          state={signedIn ? t('account.signed_in_short', { email }) : t('modecards.cloud_state')}
          floating
          onChoose={chooseCloud}
        />
      </div>
      <SignInDialog open={signIn} onClose={() => setSignIn(false)} />
    </Card>
  );
}

// ---- preferences and action bar ----

export const PREFERENCE_KEYS = [
  'duCapital',
  'formalAddress',
  'din5008',
  'numbersAsWords',
  'swissSs',
  'guillemets',
  'genderInclusive',
  'britishEnglish',
  'pauseMusic',
] as const;

export function PreferencesCard({ info, onReload }: { info: AppInfo; onReload: () => void }) {
  const { t } = useTranslation();
  const [prefs, setPrefs] = useState<Record<string, boolean>>(() => ({
    ...((info.settings?.preferences as Record<string, boolean> | undefined) ?? {}),
  }));
  const change = async (key: string, value: boolean) => {
    const next = { ...prefs, [key]: value };
    setPrefs(next);
    const ok = await runWithToast(() => appCommands.preferences_save(next).then(() => true), 'settings.saved');
    if (ok) onReload();
  };
  return (
    <Card title={t('preferences.title')}>
      <div className="preferences-grid">
        {PREFERENCE_KEYS.map((key) => (
          <Toggle
            key={key}
            checked={prefs[key] === true}
            onChange={(v) => void change(key, v)}
            label={t(`preferences.${key}`)}
            description={t(`preferences.${key}_hint`)}
          />
        ))}
      </div>
    </Card>
  );
}

export const PILL_ANCHORS = ['bottom-center', 'bottom-left', 'bottom-right', 'top-left', 'top-center', 'top-right'] as const;

export function ActionBarCard({ info, draft, setDraft, onReload }: { info: AppInfo; draft: AppSettings; setDraft: SetDraft; onReload: () => void }) {
  const { t } = useTranslation();
  const [always, setAlways] = useState(info.settings?.barAlwaysVisible === true);
  const anchor = typeof draft.pillAnchor === 'string' ? draft.pillAnchor : 'bottom-center';
  const changeAlways = async (visible: boolean) => {
    setAlways(visible);
    const ok = await runWithToast(() => appCommands.bar_always_visible_set(visible).then(() => true), 'settings.saved');
    if (ok) onReload();
  };
  return (
    <Card title={t('settings.pill')}>
      <div className="settings-rows">
        <Select
          label={t('settings.pill')}
          value={anchor}
          options={PILL_ANCHORS.map((a) => ({ value: a, label: t(`settings.anchor.${a}`) }))}
          onChange={(v) => setDraft('pillAnchor', v)}
        />
        <Toggle checked={always} onChange={(v) => void changeAlways(v)} label={t('actionbar.always')} description={t('actionbar.always_hint')} />
      </div>
    </Card>
  );
}

// ---- security ----

interface LockStatusView {
  enabled: boolean;
  available: boolean;
  timeoutMinutes: number;
}

export function AppLockCard() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<LockStatusView | null>(null);
  const [shownEnabled, setShownEnabled] = useState<boolean | null>(null);
  useEffect(() => {
    let alive = true;
    securityCommands.lock_status().then(
      (answer) => {
        if (alive && answer && typeof answer === 'object') setStatus(answer as LockStatusView);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  if (!status) return null;
  const configure = async (enabled: boolean, minutes: number, successKey?: string) => {
    setShownEnabled(enabled);
    const answer = await runWithToast(() => securityCommands.lock_configure(enabled, minutes), successKey);
    // A failure shows the earlier status again.
    setShownEnabled(null);
    if (answer && typeof answer === 'object') setStatus(answer as LockStatusView);
  };
  const enabled = shownEnabled ?? status.enabled;
  return (
    <Card title={t('security.lock.card_title')} description={t('security.lock.card_description')}>
      <div className="settings-rows">
        <Toggle
          checked={enabled}
          disabled={!status.available && !status.enabled}
          onChange={(v) => void configure(v, status.timeoutMinutes, v ? 'security.lock.enabled' : 'security.lock.disabled')}
          label={t('security.lock.toggle')}
          description={status.available ? t('security.lock.toggle_hint') : t('security.lock.unavailable')}
        />
        {status.enabled && (
          <>
            <div className="settings-row">
              <span className="settings-row-label">{t('security.lock.timeout')}</span>
              <Segmented
                label={t('security.lock.timeout')}
                value={lockChoice(status.timeoutMinutes)}
                options={LOCK_MINUTES.map((m) => ({ value: m, label: t('security.lock.minutes', { count: Number(m) }) }))}
                onChange={(v) => void configure(true, Number(v))}
              />
            </div>
            <div>
              <Button icon="lock" onClick={() => securityCommands.lock_now().catch(() => undefined)}>
                {t('security.lock.now')}
              </Button>
            </div>
          </>
        )}
      </div>
    </Card>
  );
}

export function NetworkCard({ draft, setDraft }: { draft: AppSettings; setDraft: SetDraft }) {
  const { t } = useTranslation();
  const on = draft.strictOffline === true;
  return (
    <Card title={t('ask.settings.title')}>
      <div className="settings-rows">
        <Toggle checked={on} onChange={(v) => setDraft('strictOffline', v)} label={t('ask.settings.label')} description={t('ask.settings.hint')} />
        <p className="settings-state">
          <Icon name={on ? 'lock' : 'globe'} size={14} />
          <span>{on ? t('ask.settings.on') : t('ask.settings.off')}</span>
        </p>
        <Disclosure label={t('ask.settings.more')}>
          <p className="settings-text">{t('ask.settings.details')}</p>
        </Disclosure>
      </div>
    </Card>
  );
}

// ---- about, uninstall, licences ----

export function AboutCard({ version }: { version: string }) {
  const { t } = useTranslation();
  return (
    <Card title={t('settings.about')}>
      <p className="settings-version" data-version={version}>
        Dovar Ziror {version}
      </p>
      <p className="settings-text kit-muted">{t('settings.about_rights')}</p>
    </Card>
  );
}

export function UninstallCard() {
  const { t } = useTranslation();
  return (
    <Card title={t('security.uninstall.card_title')} description={t('security.uninstall.card_body')}>
      <Button variant="danger" icon="trash" onClick={openUninstall}>
        {t('security.uninstall.button')}
      </Button>
    </Card>
  );
}

export function LicencesCard() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [models, setModels] = useState<string[] | null>(null);
  const asked = useRef(false);
  const toggle = () => {
    setOpen((was) => !was);
    if (asked.current) return;
    asked.current = true;
    appCommands.models_overview().then(
      (answer) => {
        const list = (answer as { models?: unknown } | null)?.models;
        setModels(Array.isArray(list) ? attributions(list as { model?: { attribution?: string } }[]) : []);
      },
      () => setModels([]),
    );
  };
  return (
    <Card className="licences-card">
      <button type="button" className="licences-summary" aria-expanded={open} onClick={toggle}>
        <span className="licences-title">{t('licenses.title')}</span>
        <span className="kit-muted">{open ? t('licenses.hide') : t('licenses.show')}</span>
      </button>
      {open && (
        <div className="licences-body">
          <p className="settings-text">{t('licenses.intro')}</p>
          <h3 className="licences-heading">{t('licenses.models')}</h3>
          <ul className="licences-list" data-list="models">
            {models === null ? <li>{t('licenses.loading')}</li> : models.map((a) => <li key={a}>{a}</li>)}
          </ul>
          <h3 className="licences-heading">{t('licenses.software')}</h3>
          <ul className="licences-list" data-list="software">
            {t('licenses.libraries')
              .split('\n')
              .filter((l) => l.trim() !== '')
              .map((line) => (
                <li key={line}>{line}</li>
              ))}
          </ul>
        </div>
      )}
    </Card>
  );
}
