import { useEffect, useState } from 'react';
import { useTranslation } from '../i18n';
import { appCommands, endSubscriptions, listenEvent } from '../bridge';
import { Icon, isMacPlatform, keyLabel, scrollToWhenShown, type IconName } from '../kit';
import { downloadPercent, statusRule } from './statusLine';
import { SIDEBAR_SECTIONS, type AppSettings, type PillState, type Profile, type Section, type StartupCheck } from './types';

const NAV_ICONS: Record<(typeof SIDEBAR_SECTIONS)[number], IconName> = {
  overview: 'home',
  library: 'library',
  brain: 'brain',
  models: 'cube',
  settings: 'settings',
};

/** The keys of the knowledge shortcut: "⌘⇧B" on the Mac, "Ctrl+Shift+B" elsewhere. */
export function brainShortcutKeys(platform?: string): string {
  const label = (name: string) => keyLabel(name, platform);
  return isMacPlatform(platform) ? `${label('Cmd')}${label('Shift')}B` : [label('Ctrl'), label('Shift'), 'B'].join('+');
}

// Only pictures the page holds itself; never a file or remote address.
export function safeAvatar(avatar: unknown): string | null {
  return typeof avatar === 'string' && (avatar.startsWith('data:image/') || avatar.startsWith('blob:')) ? avatar : null;
}

export interface AvatarProps {
  profile: Profile | null;
  size: number;
}

export function Avatar({ profile, size }: AvatarProps) {
  const image = safeAvatar(profile?.avatar);
  const style = { width: size, height: size };
  if (image) return <img className="avatar" src={image} alt="" style={style} />;
  const initials = [profile?.firstName, profile?.lastName]
    .map((part) => (part ?? '').trim().charAt(0))
    .join('')
    .toUpperCase();
  return (
    <span className="avatar avatar-initials" style={{ ...style, fontSize: Math.round(size * 0.4) }} aria-hidden="true">
      {initials || <Icon name="user" size={Math.round(size / 2)} />}
    </span>
  );
}

export interface StatusLineProps {
  pill: PillState | null;
  check: StartupCheck | null;
  mode?: string;
  strictOffline?: boolean;
  onSelect: (section: Section) => void;
}

export function StatusLine({ pill, check, mode, strictOffline, onSelect }: StatusLineProps) {
  useTranslation();
  const [percent, setPercent] = useState<number | null>(null);
  useEffect(() => {
    const subscriptions = [listenEvent('model-progress', (p) => setPercent(downloadPercent(p)))];
    return () => endSubscriptions(subscriptions);
  }, []);
  const rule = statusRule({ pill, check, mode, strictOffline, downloadPercent: percent });
  const target = rule.target;
  const onClick = () => {
    if (target === 'accessibility') {
      void appCommands.open_accessibility_settings().catch(() => undefined);
    } else if (target === 'interrupted') {
      onSelect('overview');
      scrollToWhenShown('interrupted-recordings', 'center');
    } else if (target !== null) {
      onSelect(target);
    }
  };
  let mark;
  if (rule.mark === 'live') mark = <span className="status-live-dot" aria-hidden="true" />;
  else if (rule.mark === 'spinner') mark = <span className="status-spinner" aria-hidden="true" />;
  else mark = <Icon name={rule.mark} size={13} />;
  return (
    <button
      type="button"
      className={`status-line status-${rule.tone}`}
      disabled={target === null}
      title={rule.title}
      onClick={onClick}
    >
      {mark}
      <span className="status-line-text">{rule.text}</span>
    </button>
  );
}

export interface SidebarProps {
  active: Section;
  pill: PillState | null;
  check: StartupCheck | null;
  settings: AppSettings;
  profile: Profile | null;
  onSelect: (section: Section) => void;
  onNavigate: (target: string) => void;
}

export function Sidebar({ active, pill, check, settings, profile, onSelect, onNavigate }: SidebarProps) {
  const { t } = useTranslation();
  const name = [profile?.firstName ?? '', profile?.lastName ?? ''].join(' ').trim();
  const job = (profile?.jobTitle ?? '').trim();
  return (
    <aside className="sidebar" data-drag-region="">
      <div className="sidebar-head">
        <img className="sidebar-icon" src="/app-icon.png" alt="" width={28} height={28} />
        <div className="sidebar-brand">
          <span className="sidebar-product">Dovar Ziror</span>
          <StatusLine
            pill={pill}
            check={check}
            mode={settings.mode}
            strictOffline={settings.strictOffline}
            onSelect={onSelect}
          />
        </div>
      </div>
      <nav className="sidebar-nav">
        {SIDEBAR_SECTIONS.map((section) => (
          <NavItem
            key={section}
            icon={NAV_ICONS[section]}
            label={section === 'brain' ? t('brain.nav') : t(`nav.${section}`)}
            title={section === 'brain' ? t('brain.nav_hint', { keys: brainShortcutKeys() }) : undefined}
            active={active === section}
            onClick={() => onSelect(section)}
          />
        ))}
      </nav>
      <AskButton />
      <div className="sidebar-foot">
        <button type="button" className="sidebar-profile" onClick={() => onNavigate('settings')}>
          <Avatar profile={profile} size={30} />
          <span className="sidebar-profile-text">
            <span className="sidebar-profile-name">{name || t('profile.add')}</span>
            {job ? <span className="sidebar-profile-job">{job}</span> : null}
          </span>
        </button>
        <p className="sidebar-made">
          {t('app.made_with')}{' '}
          <span className={pill?.state === 'listening' ? 'sidebar-heart beating' : 'sidebar-heart'} aria-hidden="true">
            <Icon name="heart" size={11} />
          </span>{' '}
          {t('app.made_in')}
        </p>
      </div>
    </aside>
  );
}

export interface NavItemProps {
  icon: IconName;
  label: string;
  title?: string;
  active: boolean;
  onClick: () => void;
}

export function NavItem({ icon, label, title, active, onClick }: NavItemProps) {
  return (
    <button
      type="button"
      className={active ? 'nav-item active' : 'nav-item'}
      aria-current={active ? 'page' : undefined}
      title={title}
      onClick={onClick}
    >
      <Icon name={icon} size={17} />
      <span>{label}</span>
    </button>
  );
}

/** Opens the ask panel through the page-wide event, like the shortcut does. */
export function AskButton() {
  const { t } = useTranslation();
  return (
    <button type="button" className="ask-button" onClick={() => window.dispatchEvent(new Event('dovar-open-chat'))}>
      <Icon name="chat" size={16} />
      <span className="ask-button-label">{t('ask.title')}</span>
      <span className="ask-button-hint">{t('ask.shortcut_hint')}</span>
    </button>
  );
}
