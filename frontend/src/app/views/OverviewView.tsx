import { useEffect, useState } from 'react';
import { appCommands, runWithToast, transcriptPlainText } from '../../bridge';
import { useTranslation } from '../../i18n';
import { Button, Card, Icon, Notice, PageHeader, cx, isMacPlatform } from '../../kit';
import { RecordingRow, type IndexEntry } from '../../library/RecordingRow';
import '../../library/library.css';
import { InterruptedCard } from '../../lock';
import { pickFiles, takeFiles, useFileDrop } from '../../overview/fileIntake';
import { KnowledgeHintBanner } from '../../overview/KnowledgeHintBanner';
import '../../overview/overview.css';
import { readStats, type StatsView } from '../../overview/stats';
import { StatsCards } from '../../overview/StatsCards';
import { WelcomeHero } from '../../overview/WelcomeHero';
import { showToast } from '../../toast';
import { t } from '../../texts';
import type { AppInfo, Section, StartupCheck } from '../types';

export interface OverviewViewProps {
  info: AppInfo;
  check: StartupCheck | null;
  revision: number;
  onOpen: (id: string, seek?: number | null) => void;
  onNavigate: (section: Section) => void;
  onRefresh: () => Promise<void>;
  /** The knowledge status; until it is given the knowledge hint stays hidden. */
  brainStatus?: { enabled?: boolean } | null;
}

type RecentEntry = IndexEntry & { notInserted?: boolean };

const RECENT_COUNT = 5;

async function copyRecording(id: string): Promise<void> {
  const done = await runWithToast(async () => {
    await appCommands.copy_text(await transcriptPlainText(id), false);
    return true;
  });
  if (done) showToast('ok', t('common.copied'));
}


export function OverviewView({ info, check, revision, onOpen, onNavigate, onRefresh, brainStatus }: OverviewViewProps) {
  const { t } = useTranslation();
  const [stats, setStats] = useState<StatsView | null>(null);
  const [recent, setRecent] = useState<RecentEntry[] | undefined>(undefined);
  const [dragging, setDragging] = useState(false);
  const [localRevision, setLocalRevision] = useState(0);
  const localReady = check ? check.localReady === true : true;
  const hotkey = typeof info.settings?.hotkey === 'string' ? info.settings.hotkey : 'Fn';
  const toModels = () => onNavigate('models');

  useEffect(() => {
    let alive = true;
    appCommands.stats_overview().then(
      (answer) => alive && setStats(readStats(answer)),
      () => alive && setStats(null),
    );
    appCommands.vorgaenge_list().then(
      (answer) => {
        if (alive && Array.isArray(answer)) setRecent((answer as RecentEntry[]).slice(0, RECENT_COUNT));
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [revision, localRevision]);

  useFileDrop(setDragging, (paths) => void takeFiles(paths, localReady, toModels), [localReady]);

  const installModels = async () => {
    await runWithToast(() => appCommands.models_install_recommended());
    onNavigate('models');
  };
  const newest = recent?.[0];
  const notices = [];
  if (check && !localReady) {
    notices.push(
      <Notice
        key="models"
        tone="warn"
        title={t('overview.models_missing_title')}
        action={
          <Button variant="primary" icon="download" onClick={installModels}>
            {t('overview.models_missing_action')}
          </Button>
        }
      />,
    );
  }
  if (check && check.accessibility === false) {
    // Off the Mac there is no settings pane to open: the notice alone says what is missing.
    const action = isMacPlatform() ? (
      <Button onClick={() => void appCommands.open_accessibility_settings().catch(() => undefined)}>
        {t('overview.accessibility_action')}
      </Button>
    ) : undefined;
    notices.push(<Notice key="access" tone="warn" title={t('overview.accessibility_title')} action={action} />);
  }
  const hint = <KnowledgeHintBanner key="brain" status={brainStatus} onOpen={() => onNavigate('brain')} />;
  if (brainStatus) notices.push(hint);
  if (newest?.notInserted) {
    notices.push(
      <Notice
        key="inserted"
        title={t('overview.not_inserted_title')}
        action={
          <Button icon="copy" onClick={() => copyRecording(newest.id)}>
            {t('pill.copy')}
          </Button>
        }
      >
        <span className="overview-not-inserted">{newest.title ?? ''}</span>
      </Notice>,
    );
  }

  const bump = () => setLocalRevision((n) => n + 1);
  return (
    <div className="overview" data-view="overview">
      <PageHeader title={t('overview.title')} />
      {notices.length > 0 && <div className="overview-notices">{notices}</div>}
      {recent !== undefined && recent.length === 0 ? <WelcomeHero hotkey={hotkey} /> : <StatsCards stats={stats} />}
      <div className={cx('overview-drop', dragging && 'overview-drop-active')}>
        <Icon name="upload" size={22} />
        <p className="overview-drop-title">{t('overview.drop_title')}</p>
        <Button icon="folder" disabled={!localReady} onClick={() => pickFiles(localReady, toModels)}>
          {t('overview.pick_file')}
        </Button>
      </div>
      {recent !== undefined && recent.length > 0 && (
        <Card
          className="overview-recent"
          title={t('overview.recent_title')}
          actions={
            <Button variant="ghost" onClick={() => onNavigate('library')}>
              {t('overview.recent_all')}
            </Button>
          }
        >
          <ul className="recording-list">
            {recent.map((entry) => (
              <li key={entry.id}>
                <RecordingRow entry={entry} onOpen={onOpen} onDeleted={bump} />
              </li>
            ))}
          </ul>
        </Card>
      )}
      <InterruptedCard
        revision={revision + localRevision}
        onChanged={() => {
          bump();
          void onRefresh();
        }}
      />
    </div>
  );
}
