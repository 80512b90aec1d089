import { useEffect, useState } from 'react';
import { appCommands } from '../bridge';
import { formatEuro, formatNumber, useTranslation } from '../i18n';
import { Card, CountUp, Skeleton } from '../kit';
import { safeAvatar } from '../app/Sidebar';
import { booksLine, growthLine, shareWidth, type AppUsage, type StatsView } from './stats';

/** An application's icon from the core, or its first letter while there is none. */
export function AppIcon({ bundle, name }: { bundle: string | null; name: string }) {
  const [image, setImage] = useState<string | null>(null);
  useEffect(() => {
    setImage(null);
    if (!bundle) return;
    let alive = true;
    appCommands.app_icon(bundle).then(
      (answer) => alive && setImage(safeAvatar(answer)),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [bundle]);
  if (image) return <img className="app-icon" src={image} alt="" width={28} height={28} />;
  return (
    <span className="app-icon app-icon-letter" aria-hidden="true">
      {(name.trim()[0] ?? '?').toUpperCase()}
    </span>
  );
}

export function AppUsageCard({ apps }: { apps: AppUsage[] }) {
  const { t } = useTranslation();
  return (
    <Card className="stats-card stats-apps" title={t('stats.apps_title')}>
      <ul className="stats-app-list">
        {apps.map((app, i) => (
          <li key={`${app.bundle ?? ''}-${app.name}-${i}`} className="stats-app">
            <AppIcon bundle={app.bundle} name={app.name} />
            <div className="stats-app-main">
              <div className="stats-app-line">
                <span className="stats-app-name">{app.name}</span>
                <span className="kit-muted stats-app-words">{t('stats.apps_words', { words: formatNumber(app.words) })}</span>
              </div>
              <span className="stats-app-track">
                <span className="stats-app-bar" style={{ width: `${shareWidth(app.share)}%` }} />
              </span>
            </div>
          </li>
        ))}
      </ul>
    </Card>
  );
}

const wholeNumber = (v: number) => formatNumber(Math.round(v));

export function StatsCards({ stats }: { stats: StatsView | null }) {
  const { t } = useTranslation();
  if (!stats) {
    return (
      <div className="stats-grid">
        <Card className="stats-card">
          <Skeleton />
          <Skeleton />
        </Card>
        <Card className="stats-card">
          <Skeleton />
          <Skeleton />
        </Card>
      </div>
    );
  }
  const books = booksLine(stats.books);
  const growth = growthLine(stats.growthPercent, stats.wordsLastMonth);
  return (
    <div className="stats-grid">
      <Card className="stats-card" title={t('stats.total_title')}>
        <p className="stats-figure" data-stat="total">
          <CountUp value={Math.round(stats.totalWords)} format={wholeNumber} />
          <span className="stats-unit">{t('stats.total_unit')}</span>
        </p>
        {books && <p className="stats-line" data-stat="books">{books}</p>}
        {growth && <p className="stats-line" data-stat="growth">{growth}</p>}
      </Card>
      {stats.month.savedEur >= 1 && (
        <Card className="stats-card stats-card-strong" title={t('stats.saved_title')}>
          <p className="stats-figure" data-stat="saved">
            <CountUp
              value={stats.month.savedVsAssistantHours}
              format={(v) => t('stats.hours', { value: formatNumber(v, { maximumFractionDigits: 1 }) })}
            />
            <span className="stats-sep">·</span>
            <CountUp value={stats.month.savedEur} format={formatEuro} />
          </p>
        </Card>
      )}
      {stats.wpm !== null && (
        <Card className="stats-card" title={<span title={t('stats.wpm_basis')}>{t('stats.wpm_title')}</span>}>
          <p className="stats-figure" data-stat="wpm">
            {formatNumber(Math.round(stats.wpm))}
            <span className="stats-unit">{t('stats.wpm_unit')}</span>
          </p>
          <p className="stats-line">
            {stats.fasterThanPercent !== null
              ? t('stats.faster_than', { value: formatNumber(stats.fasterThanPercent, { maximumFractionDigits: 1 }) })
              : t('stats.usual_range')}
          </p>
        </Card>
      )}
      {stats.correctionsTotal > 0 && (
        <Card className="stats-card" title={t('stats.fixes_title')}>
          <p className="stats-figure" data-stat="fixes">
            <CountUp value={stats.correctionsTotal} format={wholeNumber} />
            <span className="stats-unit">{t('stats.fixes_unit')}</span>
          </p>
        </Card>
      )}
      {stats.byApp.length > 0 && <AppUsageCard apps={stats.byApp} />}
    </div>
  );
}
