import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { runWithToast } from '../../bridge';
import { useTranslation } from '../../i18n';
import { Badge, Button, EmptyState, Icon, PageHeader } from '../../kit';
import { AccountCard, DevicesCard } from '../../account';
import { ActivityLogCard } from '../../privacy/ActivityLogCard';
import {
  AboutCard,
  ActionBarCard,
  AppLockCard,
  LicencesCard,
  MicrophoneCard,
  ModeCards,
  NetworkCard,
  PreferencesCard,
  UninstallCard,
} from '../../settings/cards';
import { HotkeysCard } from '../../settings/HotkeysCard';
import { KnowledgeSettingsCard } from '../../settings/KnowledgeSettingsCard';
import { PeopleCard } from '../../settings/PeopleCard';
import { ProfileCard } from '../../settings/ProfileCard';
import { RecordingTypesCard } from '../../settings/RecordingTypesCard';
import { SearchSettingsCard } from '../../settings/SearchSettingsCard';
import { SelfTestCard } from '../../settings/SelfTestCard';
import { DedivRecognitionCard } from '../../settings/VoicesCard';
import { SyncCard } from '../../sync/SyncCard';
import { TemplatesCard } from '../../settings/TemplatesCard';
import '../../settings/settings.css';
import { createSaveQueue, visibleCards, type SettingsCardId } from '../../settings/settingsText';
import type { AppInfo, AppSettings, Section, SettingsFocus } from '../types';

export interface SettingsViewProps {
  info: AppInfo;
  focus: SettingsFocus | null;
  /** Stores the settings; errors reach the caller. */
  onSave: (next: AppSettings) => Promise<AppSettings>;
  onReload: () => Promise<void>;
  onOpen: (id: string, seek?: number | null) => void;
  ready: boolean;
  onNavigate: (section: Section) => void;
}

export const SAVED_BADGE_MS = 2000;

export function SettingsView({ info, focus, onSave, onReload, onOpen, ready, onNavigate }: SettingsViewProps) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState<AppSettings>(info.settings ?? {});
  const [query, setQuery] = useState('');
  const [savedAt, setSavedAt] = useState<number | null>(null);
  const draftRef = useRef(draft);
  const saveRef = useRef(onSave);
  saveRef.current = onSave;

  // The frame's settings replace the draft whenever they change.
  useEffect(() => {
    draftRef.current = info.settings ?? {};
    setDraft(draftRef.current);
  }, [info.settings]);

  useEffect(() => {
    if (savedAt === null) return;
    const timer = setTimeout(() => setSavedAt(null), SAVED_BADGE_MS);
    return () => clearTimeout(timer);
  }, [savedAt]);

  const queue = useMemo(
    () =>
      createSaveQueue<AppSettings>(
        (next) => runWithToast(() => saveRef.current(next)),
        () => setSavedAt(Date.now()),
      ),
    [],
  );
  const setKey = (key: string, value: unknown) => {
    const next = { ...draftRef.current, [key]: value };
    draftRef.current = next;
    setDraft(next);
    queue(next);
  };
  // One key saved at once, for a card that must know whether it was stored; a failure restores the old value.
  const saveKey = async (key: string, value: unknown): Promise<boolean> => {
    const before = draftRef.current[key];
    const next = { ...draftRef.current, [key]: value };
    draftRef.current = next;
    setDraft(next);
    const stored = await runWithToast(() => saveRef.current(next));
    if (stored !== undefined) {
      setSavedAt(Date.now());
      return true;
    }
    if (draftRef.current[key] === value) {
      draftRef.current = { ...draftRef.current, [key]: before };
      setDraft(draftRef.current);
    }
    return false;
  };
  const reload = () => void onReload();

  const cards: Partial<Record<SettingsCardId, ReactNode>> = {
    profile: <ProfileCard onSettingsChanged={reload} />,
    account: <AccountCard />,
    devices: <DevicesCard />,
    people: <PeopleCard />,
    hotkeys: <HotkeysCard info={info} onReload={reload} />,
    microphone: <MicrophoneCard draft={draft} setDraft={setKey} />,
    mode: <ModeCards draft={draft} />,
    preferences: <PreferencesCard info={info} onReload={reload} />,
    actionbar: <ActionBarCard info={info} draft={draft} setDraft={setKey} onReload={reload} />,
    types: <RecordingTypesCard enabled={draft.detectTypes === true} onToggle={(v) => setKey('detectTypes', v)} />,
    templates: <TemplatesCard />,
    applock: <AppLockCard />,
    sync: <SyncCard />,
    network: <NetworkCard draft={draft} setDraft={setKey} />,
    activity: <ActivityLogCard />,
    voices: <DedivRecognitionCard />,
    search: <SearchSettingsCard draft={draft} setDraft={setKey} saveKey={saveKey} />,
    knowledge: <KnowledgeSettingsCard onOpen={() => onNavigate('brain')} />,
    selftest: <SelfTestCard ready={ready} focused={focus === 'settings-test'} onModels={() => onNavigate('models')} onOpen={(id) => onOpen(id)} />,
    about: <AboutCard version={info.version} />,
    uninstall: <UninstallCard />,
    licences: <LicencesCard />,
  };
  const shown = visibleCards(query, new Set(Object.keys(cards)));

  return (
    <div className="settings-page" data-view="settings">
      <PageHeader
        title={t('settings.title')}
        actions={
          <div className="settings-header-tools">
            {savedAt !== null && (
              <Badge tone="ok" icon="check">
                {t('settings.saved')}
              </Badge>
            )}
            <label className="settings-search">
              <Icon name="search" size={15} />
              <input
                type="search"
                className="settings-search-input"
                value={query}
                placeholder={t('settings.search')}
                aria-label={t('settings.search')}
                onChange={(e) => setQuery(e.target.value)}
              />
            </label>
          </div>
        }
      />
      {shown.length === 0 ? (
        <div className="settings-no-match">
          <EmptyState
            icon="search"
            title={t('settings.no_match', { query: query.trim() })}
            action={<Button onClick={() => setQuery('')}>{t('settings.search_clear')}</Button>}
          />
        </div>
      ) : (
        <div className="settings-cards">
          {shown.map((id) => (
            <div key={id} className="settings-slot" data-card={id}>
              {cards[id]}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
