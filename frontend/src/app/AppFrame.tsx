import { lazy, Suspense, useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { useTranslation } from '../i18n';
import { appCommands, endSubscriptions, listenEvent } from '../bridge';
import { ConfirmHost, PromptHost, ToastHost } from '../kit';
import { Skeleton } from '../kit/status';
import { AppActionBar } from '../pill';
import { ActivityStrip } from './ActivityStrip';
import { AskOverlay } from './AskOverlay';
import { addDamagedStores, DamageNotice, type DamagedStore } from './DamageNotice';
import { activeSection, navReducer, START } from './navigation';
import {
  AccountNotices,
  IntakePasswordDialog,
  LockScreen,
  QuitConfirm,
  UninstallDialog,
  useLockState,
} from './overlays';
import { RecordingGlow } from './RecordingGlow';
import { useFrameShortcuts } from './shortcuts';
import { Sidebar } from './Sidebar';
import type { AppInfo, AppSettings, PillState, Profile, Section, StartupCheck } from './types';
import {
  DiagnosticsView,
  LibraryView,
  ModelsView,
  OnboardingView,
  OverviewView,
  PrivacyView,
  RecordingView,
  SettingsView,
} from './views';
import './frame.css';
import { reportPaint } from './paintReport';
import { useBrainStatus } from '../brain/store';
import { OPEN_MODELS_EVENT } from '../models/missingModel';
import { dismissBadToasts } from '../toast';

const BrainView = lazy(() => import('./views/BrainView'));

export interface AppFrameProps {
  /** The `app_info` answer fetched at start, or null when it failed. */
  initial: AppInfo | null;
  /** The `lock_status` asked beside `app_info` at start; the frame asks itself without it. */
  lockStatus?: Promise<unknown>;
}


/** The main window: gates, sidebar, main column and the app-wide overlays. */
export function AppFrame({ initial, lockStatus }: AppFrameProps) {
  const { t } = useTranslation();
  const brainStatus = useBrainStatus();
  const [info, setInfo] = useState<AppInfo | null>(initial);
  // Damaged store files the core set aside; each answer of app_info hands out new ones once.
  const [damaged, setDamaged] = useState<DamagedStore[]>(() => addDamagedStores([], initial?.damagedStores));
  const [check, setCheck] = useState<StartupCheck | null>(null);
  const [nav, dispatch] = useReducer(navReducer, START);
  const [quitOpen, setQuitOpen] = useState(false);
  const [askOpen, setAskOpen] = useState(false);
  const [pill, setPill] = useState<PillState | null>(null);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [revision, setRevision] = useState(0);
  const lock = useLockState(lockStatus);
  // Until the lock state is known the frame draws nothing.
  const showsContent = !info || lock.ready;
  const contentReported = useRef(false);
  useEffect(() => {
    if (!showsContent || contentReported.current) return;
    contentReported.current = true;
    reportPaint('content');
  }, [showsContent]);

  const refresh = useCallback(async () => {
    await Promise.all([
      appCommands.app_info().then(
        (answer) => {
          setInfo(answer as AppInfo);
          setDamaged((known) => addDamagedStores(known, (answer as AppInfo | null)?.damagedStores));
        },
        () => undefined,
      ),
      appCommands.startup_check().then(
        (answer) => setCheck(answer as StartupCheck),
        () => undefined,
      ),
    ]);
  }, []);

  const loadProfile = useCallback(() => {
    appCommands.profile_get().then(
      (answer) => setProfile((answer as Profile | null) ?? null),
      () => undefined,
    );
  }, []);

  const navigate = useCallback((target: string) => dispatch({ type: 'navigate', target }), []);
  // A view asked for from outside the page (the tray, a link) ends the first-run guide.
  const leaveOnboarding = useRef<() => void>(() => undefined);
  const select = useCallback((section: Section) => {
    dispatch({ type: 'select', section });
    void appCommands.log_ui(`view.${section}`);
  }, []);
  const openEntry = useCallback((id: string, seek?: number | null) => {
    dispatch({ type: 'openEntry', id, seek });
    void appCommands.log_ui('view.entry');
  }, []);
  const closeEntry = useCallback(() => dispatch({ type: 'closeEntry' }), []);
  const openNode = useCallback((nodeId: string) => {
    dispatch({ type: 'openNode', nodeId });
    void appCommands.log_ui('view.brain');
  }, []);
  const loadModels = useCallback(() => select('models'), [select]);
  const openAsk = useCallback(() => {
    setAskOpen(true);
    void appCommands.log_ui('ask.open');
  }, []);

  const saveSettings = useCallback(async (next: AppSettings) => {
    const stored = (await appCommands.settings_save(next)) as AppSettings;
    setInfo((current) => (current ? { ...current, settings: stored } : current));
    return stored;
  }, []);

  useEffect(() => {
    void refresh();
    loadProfile();
    let live = true;
    appCommands.pill_state().then(
      (answer) => live && setPill((answer as PillState | null) ?? null),
      () => undefined,
    );
    const subscriptions = [
      listenEvent('pill-state', (p) => setPill(p as PillState)),
      listenEvent('navigate', (target) => {
        navigate(String(target));
        leaveOnboarding.current();
      }),
      listenEvent('quit-confirm', () => setQuitOpen(true)),
      listenEvent('vorgang-updated', () => setRevision((r) => r + 1)),
      listenEvent('profile-changed', () => loadProfile()),
      listenEvent('store-damaged', () => void refresh()),
    ];
    // A damaged file found by a reader before that listener was in place sent
    // its event to no one: once it listens, the frame asks app_info again.
    subscriptions[subscriptions.length - 1].then(
      () => live && void refresh(),
      () => undefined,
    );
    const openModels = () => select('models');
    window.addEventListener('dovar-profile-changed', loadProfile);
    window.addEventListener('dovar-open-chat', openAsk);
    window.addEventListener(OPEN_MODELS_EVENT, openModels);
    return () => {
      live = false;
      endSubscriptions(subscriptions);
      window.removeEventListener('dovar-profile-changed', loadProfile);
      window.removeEventListener('dovar-open-chat', openAsk);
      window.removeEventListener(OPEN_MODELS_EVENT, openModels);
    };
  }, [refresh, loadProfile, navigate, openAsk, select]);

  // A view change leaves the errors of the view before it behind.
  const viewKey = `${nav.section}|${nav.entryId ?? ''}`;
  const shownView = useRef(viewKey);
  useEffect(() => {
    if (shownView.current === viewKey) return;
    shownView.current = viewKey;
    dismissBadToasts();
  }, [viewKey]);

  const modelsReady = check?.asrInstalled ?? true;
  useFrameShortcuts({
    pillState: pill?.state ?? null,
    modelsReady,
    askOpen,
    onSearch: () => {
      void appCommands.log_ui('search.shortcut');
      dispatch({ type: 'search' });
    },
    onBrain: () => {
      dispatch({ type: 'brain' });
      void appCommands.log_ui('view.brain');
    },
    onToggleAsk: () => {
      if (askOpen) setAskOpen(false);
      else openAsk();
    },
    onCloseAsk: () => setAskOpen(false),
  });

  // The onboarding's end: stored first, then everything reloaded.
  const infoRef = useRef(info);
  infoRef.current = info;
  const finishOnboarding = useCallback(async () => {
    const settings = infoRef.current?.settings ?? {};
    await saveSettings({ ...settings, onboardingDone: true });
    await refresh();
  }, [saveSettings, refresh]);
  leaveOnboarding.current = () => {
    if (!lock.ready || lock.locked || !info || info.settings?.onboardingDone) return;
    void finishOnboarding();
  };

  if (!info) return <p className="app-start-failed">{t('app.start_failed')}</p>;
  if (!lock.ready) return null;
  if (lock.locked) return <LockScreen onUnlocked={lock.apply} />;
  const damageNotice = <DamageNotice stores={damaged} onClose={() => setDamaged([])} />;
  if (!info.settings?.onboardingDone) {
    return (
      <>
        <OnboardingView info={info} onDone={finishOnboarding} />
        {damageNotice}
        <ToastHost />
      </>
    );
  }

  const settings = info.settings ?? {};
  const brainFull = nav.section === 'brain' && nav.entryId === null;
  let content;
  if (nav.entryId !== null) {
    content = (
      <RecordingView
        id={nav.entryId}
        revision={revision}
        seek={nav.entrySeek}
        onBack={closeEntry}
        onDeleted={closeEntry}
        onOpenNode={openNode}
      />
    );
  } else {
    switch (nav.section) {
      case 'overview':
        content = (
          <OverviewView info={info} check={check} revision={revision} onOpen={openEntry} onNavigate={select} onRefresh={refresh} brainStatus={brainStatus} />
        );
        break;
      case 'library':
        content = <LibraryView revision={revision} onOpen={openEntry} onLoadModels={loadModels} searchFocus={nav.searchFocus} />;
        break;
      case 'brain':
        content = (
          // The view's largest module may take a while on a slow machine: its frame shows at once.
          <Suspense
            fallback={
              <div className="brain-loading" data-view="brain" aria-busy="true" aria-label={t('brain.loading')}>
                <Skeleton className="brain-skeleton-block" />
                <Skeleton className="brain-skeleton-block" />
              </div>
            }
          >
            <BrainView initialFocus={nav.brainFocus} onOpenEntry={openEntry} />
          </Suspense>
        );
        break;
      case 'models':
        content = <ModelsView onChanged={refresh} />;
        break;
      case 'settings':
        content = (
          <SettingsView
            info={info}
            focus={nav.settingsFocus}
            onSave={saveSettings}
            onReload={refresh}
            onOpen={openEntry}
            ready={check?.localReady ?? true}
            onNavigate={select}
          />
        );
        break;
      case 'privacy':
        content = <PrivacyView info={info} />;
        break;
      case 'diagnostics':
        content = <DiagnosticsView />;
        break;
    }
  }

  return (
    <div className="app-shell">
      <RecordingGlow pill={pill} />
      <Sidebar
        active={activeSection(nav)}
        pill={pill}
        check={check}
        settings={settings}
        profile={profile}
        onSelect={select}
        onNavigate={navigate}
      />
      <main className="main-column">
        <div className="main-grid" aria-hidden="true" />
        <ActivityStrip onRefresh={() => void refresh()} />
        <div className="main-drag" data-drag-region="" />
        <div
          key={`${nav.section}|${nav.entryId ?? ''}`}
          className={brainFull ? 'main-content main-content-full fade-in' : 'main-content fade-in'}
          data-section={nav.section}
        >
          {content}
        </div>
        <AppActionBar
          pill={pill}
          hotkey={settings.hotkey ?? 'Fn'}
          modelsReady={modelsReady}
          onOpen={openEntry}
          onLoadModels={loadModels}
        />
      </main>
      <QuitConfirm open={quitOpen} onClose={() => setQuitOpen(false)} />
      <AskOverlay open={askOpen} onClose={() => setAskOpen(false)} onOpen={openEntry} />
      <ConfirmHost />
      <PromptHost />
      <IntakePasswordDialog onOpen={openEntry} />
      <UninstallDialog />
      <AccountNotices />
      {damageNotice}
      <ToastHost />
    </div>
  );
}

