// The knowledge view's two dialogs: the Markdown export and the questions and answers.
import { useState } from 'react';
import { appCommands, invokeShell } from '../bridge';
import { formatByteSize } from '../i18n/format';
import { Button, Toggle } from '../kit/controls';
import { Icon, type IconName } from '../kit/icons';
import { Modal } from '../kit/Modal';
import { Notice } from '../kit/status';
import { t } from '../texts';
import { runReportedOk, type BrainStatus } from './store';

export function KnowledgeExportDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [path, setPath] = useState<string | null>(null);
  const [sync, setSync] = useState(false);
  const [busy, setBusy] = useState(false);
  const choose = async () => {
    const folder = await invokeShell<unknown>('dialog.open', { title: t('brain.export.folder'), directory: true, multiple: false }).catch(() => null);
    if (typeof folder === 'string' && folder !== '') setPath(folder);
  };
  const run = async () => {
    if (path === null) return;
    void appCommands.log_ui('brain.export_obsidian');
    setBusy(true);
    const ok = await runReportedOk(() => appCommands.knowledge_export_obsidian(path, sync), 'brain.export.done');
    setBusy(false);
    if (ok) onClose();
  };
  return (
    <Modal
      open={open}
      onClose={onClose}
      title={t('brain.export.title')}
      footer={
        <>
          <Button variant="ghost" onClick={onClose}>
            {t('common.cancel')}
          </Button>
          <Button variant="primary" icon="download" disabled={path === null || busy} onClick={() => void run()}>
            {t('brain.export.run')}
          </Button>
        </>
      }
    >
      <p>{t('brain.export.body')}</p>
      <Notice tone="warn" title={t('brain.export.warn_title')}>
        {t('brain.export.warn_body')}
      </Notice>
      <div className="brain-export-folder">
        <Button icon="folder" onClick={() => void choose()}>
          {t('brain.export.choose')}
        </Button>
        {path !== null ? <code className="brain-export-path">{path}</code> : <span className="brain-muted">{t('brain.export.none')}</span>}
      </div>
      <Toggle checked={sync} onChange={setSync} label={t('brain.export.sync')} description={t('brain.export.sync_hint')} />
    </Modal>
  );
}

const EXAMPLES: { key: 'law' | 'family' | 'team'; icon: IconName }[] = [
  { key: 'law', icon: 'book' },
  { key: 'family', icon: 'users' },
  { key: 'team', icon: 'user' },
];

export function KnowledgeQuestionsDialog({ open, onClose, status }: { open: boolean; onClose: () => void; status: BrainStatus }) {
  const size = status.missingModels.reduce((sum, m) => sum + m.sizeBytes, 0);
  const pairs: [string, string][] = [
    [t('brain.more.q_data'), t('brain.more.a_data')],
    [t('brain.more.q_exclude'), t('brain.more.a_exclude')],
    [
      t('brain.more.q_storage'),
      status.missingModels.length === 0 ? t('brain.more.a_storage_ready') : t('brain.more.a_storage', { size: formatByteSize(size) }),
    ],
    [t('brain.more.q_off'), t('brain.more.a_off')],
    [t('brain.more.q_who'), t('brain.more.a_who')],
  ];
  return (
    <Modal
      open={open}
      onClose={onClose}
      wide
      title={t('brain.more.title')}
      footer={
        <Button variant="primary" onClick={onClose}>
          {t('common.close')}
        </Button>
      }
    >
      <div className="brain-questions">
        {pairs.map(([q, a]) => (
          <section key={q}>
            <h3>{q}</h3>
            <p>{a}</p>
          </section>
        ))}
        <div className="brain-columns">
          {EXAMPLES.map((e) => (
            <div key={e.key} className="brain-card">
              <Icon name={e.icon} size={18} />
              <h4>{t(`brain.more.example_${e.key}_title`)}</h4>
              <p>{t(`brain.more.example_${e.key}`)}</p>
            </div>
          ))}
        </div>
        <section>
          <h3>{t('brain.more.q_tech')}</h3>
          <p>{t('brain.more.a_tech')}</p>
        </section>
      </div>
    </Modal>
  );
}
