import type { AppInfo, AppSettings, Section, SettingsFocus } from '../types';
import { ViewPlaceholder } from './placeholder';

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

export function SettingsView(_: SettingsViewProps) {
  return <ViewPlaceholder name="settings" />;
}
