import { useEffect, useRef, useState } from 'react';
import { appCommands, errorText, invokeShell } from '../bridge';
import { formatDuration, formatNumber, useTranslation } from '../i18n';
import { Badge, Button, Card, Disclosure, Notice, cx, scrollIntoViewKept, showToast } from '../kit';
import { pickedPaths } from '../overview/fileIntake';
import { AUDIO_FILE_EXTENSIONS } from '../overview/stats';

export interface SelfTestResult {
  offlineProof: boolean;
  networkEvents: number;
  rtf: number;
  title: string | null;
  text: string;
  vorgangId: string | null;
  audioSeconds: number;
  recognitionSeconds: number;
  summarySeconds: number | null;
  asrModel: string;
  llmModel: string | null;
}

export function readSelfTest(answer: unknown): SelfTestResult | null {
  if (!answer || typeof answer !== 'object') return null;
  const r = answer as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  return {
    offlineProof: r.offlineProof === true,
    networkEvents: num(r.networkEvents),
    rtf: num(r.rtf),
    title: str(r.title),
    text: typeof r.text === 'string' ? r.text : '',
    vorgangId: r.vorgangId == null ? null : String(r.vorgangId),
    audioSeconds: num(r.audioSeconds),
    recognitionSeconds: num(r.recognitionSeconds),
    summarySeconds: typeof r.summarySeconds === 'number' && Number.isFinite(r.summarySeconds) ? r.summarySeconds : null,
    asrModel: typeof r.asrModel === 'string' ? r.asrModel : '',
    llmModel: str(r.llmModel),
  };
}

/** How many times faster than real time; a zero factor counts as 0.001. */
export const speedFactor = (rtf: number) => 1 / Math.max(rtf, 0.001);

export interface SelfTestCardProps {
  ready: boolean;
  focused: boolean;
  onModels: () => void;
  onOpen: (id: string) => void;
}

export function SelfTestCard({ ready, focused, onModels, onOpen }: SelfTestCardProps) {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<SelfTestResult | null>(null);
  const alive = useRef(true);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!focused || !root.current) return;
    return scrollIntoViewKept(root.current, 'start');
  }, [focused]);

  const run = async (path: string | null) => {
    setResult(null);
    setRunning(true);
    try {
      const answer = await appCommands.self_test(path);
      if (alive.current) setResult(readSelfTest(answer));
    } catch (error) {
      showToast('bad', errorText(error), { label: t('common.retry'), run: () => void run(path) });
    } finally {
      if (alive.current) setRunning(false);
    }
  };
  const runFile = async () => {
    let answer: unknown = null;
    try {
      answer = await invokeShell('dialog.open', {
        title: t('native.dialog.open_title'),
        multiple: false,
        filters: [{ name: t('overview.audio_files'), extensions: [...AUDIO_FILE_EXTENSIONS] }],
      });
    } catch {
      answer = null;
    }
    const path = pickedPaths(answer)[0];
    if (path !== undefined) await run(path);
  };

  const blocked = running || !ready;
  const seconds = (v: number, digits: number) => `${formatNumber(v, { maximumFractionDigits: digits })} s`;

  return (
    <div ref={root} id="settings-test" className={cx('self-test', focused && 'self-test-focused')}>
      <Card title={t('test.title')}>
        {!ready && (
          <Notice
            tone="warn"
            title={t('overview.models_missing_title')}
            action={
              <Button onClick={onModels} icon="download">
                {t('overview.models_missing_action')}
              </Button>
            }
          />
        )}
        <div className="self-test-buttons">
          <Button variant="primary" icon="flask" disabled={blocked} onClick={() => run(null)}>
            {t('test.self_run')}
          </Button>
          <Button icon="folder" disabled={blocked} onClick={runFile}>
            {t('test.file_run')}
          </Button>
        </div>
        {running && <p className="self-test-running kit-muted">{t('test.running')}</p>}
        {result && (
          <div className="self-test-result">
            {result.offlineProof ? (
              <Badge tone="ok" icon="check">
                {t('test.offline_proof')}
              </Badge>
            ) : (
              <Badge tone="warn" icon="alert">
                {t('test.network_seen', { count: result.networkEvents })}
              </Badge>
            )}
            <p className="self-test-speed">{t('test.speed_value', { factor: formatNumber(speedFactor(result.rtf), { maximumFractionDigits: 0 }) })}</p>
            {result.title !== null && <p className="self-test-title">{result.title}</p>}
            <blockquote className="self-test-text">{result.text}</blockquote>
            {result.vorgangId !== null && (
              <Button icon="external" onClick={() => onOpen(result.vorgangId as string)}>
                {t('test.open_vorgang')}
              </Button>
            )}
            <Disclosure label={t('details.label')}>
              <dl className="self-test-details">
                <dt>{t('test.audio')}</dt>
                <dd>{formatDuration(result.audioSeconds)}</dd>
                <dt>{t('test.recognition')}</dt>
                <dd>{seconds(result.recognitionSeconds, 2)}</dd>
                <dt>{t('test.summary')}</dt>
                <dd data-row="summary">{result.summarySeconds === null ? '–' : seconds(result.summarySeconds, 1)}</dd>
                <dt>{t('details.recognition')}</dt>
                <dd>{result.asrModel}</dd>
                <dt>{t('details.language_model')}</dt>
                <dd>{result.llmModel ?? '–'}</dd>
                <dt>{t('test.network_events')}</dt>
                <dd>{formatNumber(result.networkEvents)}</dd>
              </dl>
            </Disclosure>
          </div>
        )}
      </Card>
    </div>
  );
}
