import { useEffect, useState } from 'react';
import { appCommands, errorText } from '../../bridge';
import { formatWhen, useTranslation } from '../../i18n';
import { Badge, Button, Card, PageHeader, Skeleton, cx } from '../../kit';
import { parentFolderName } from '../../library/folderActions';
import {
  diagnosticEventText,
  diagnosticsFileName,
  isFailedStep,
  readDiagnostics,
  recordJson,
  type DiagnosticsAnswer,
} from '../../privacy/diagnostics';
import { askSavePath, downloadsFolder, revealFile } from '../../privacy/saveFile';
import '../../privacy/privacy.css';
import { showToast } from '../../toast';
import { t } from '../../texts';

export async function exportDiagnostics(): Promise<void> {
  const dir = await downloadsFolder().catch(() => null);
  try {
    const path = await askSavePath(dir, diagnosticsFileName(), { name: 'Dovar Ziror', extensions: ['tvdiag'] });
    if (!path) return;
    await appCommands.diagnostics_export(path);
    showToast('ok', t('entry.saved_in', { folder: parentFolderName(path) }), {
      label: t('entry.reveal'),
      run: () => void revealFile(path),
    });
  } catch (error) {
    showToast('bad', errorText(error));
  }
}


export function DiagnosticsView() {
  const { t } = useTranslation();
  const [view, setView] = useState<DiagnosticsAnswer | null>(null);
  const [open, setOpen] = useState<number | null>(null);

  useEffect(() => {
    let alive = true;
    appCommands.diagnostics_view().then(
      (answer) => {
        const read = readDiagnostics(answer);
        if (alive && read) setView(read);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);


  return (
    <div className="privacy-page" data-view="diagnostics">
      <PageHeader
        title={t('diag.title')}
        actions={
          <Button variant="primary" icon="download" onClick={exportDiagnostics}>
            {t('diag.download')}
          </Button>
        }
      />
      {view === null ? (
        <Card>
          <div className="privacy-skeleton">
            <Skeleton />
            <Skeleton />
            <Skeleton />
          </div>
        </Card>
      ) : (
        <Card
          title={t('diag.lines', { count: view.chain.lines })}
          actions={
            view.chain.ok ? (
              <Badge tone="ok" icon="check">
                {t('diag.chain_ok')}
              </Badge>
            ) : (
              <Badge tone="bad" icon="alert">
                {t('diag.chain_broken', { count: view.chain.breaks.length })}
              </Badge>
            )
          }
        >
          <ol className="diag-list">
            {[...view.lines].reverse().map((record) => {
              const shown = open === record.seq;
              return (
                <li key={record.seq} className="diag-row" data-seq={record.seq}>
                  <button
                    type="button"
                    className={cx('diag-row-main', isFailedStep(record.event) && 'diag-row-failed')}
                    aria-expanded={shown}
                    onClick={() => setOpen(shown ? null : record.seq)}
                  >
                    <span className="diag-row-time tabular">{formatWhen(record.ts, { seconds: true })}</span>
                    <span className="diag-row-text">{diagnosticEventText(record.event)}</span>
                  </button>
                  {shown && <pre className="diag-row-json">{recordJson(record)}</pre>}
                </li>
              );
            })}
          </ol>
        </Card>
      )}
    </div>
  );
}
