import type { PillState } from '../pill';

export type { PillState };

/** The views the frame can show. */
export const SECTIONS = ['overview', 'library', 'brain', 'models', 'settings', 'privacy', 'diagnostics'] as const;
export type Section = (typeof SECTIONS)[number];

/** The sidebar's entries in order; privacy and diagnostics are reached through links and "navigate". */
export const SIDEBAR_SECTIONS = ['overview', 'library', 'brain', 'models', 'settings'] as const satisfies readonly Section[];

export function isSection(name: unknown): name is Section {
  return typeof name === 'string' && (SECTIONS as readonly string[]).includes(name);
}

/** The stored settings as far as the frame reads them; views read more. */
export interface AppSettings {
  hotkey?: string;
  onboardingDone?: boolean;
  mode?: string;
  strictOffline?: boolean;
  [key: string]: unknown;
}

/** The `app_info` answer. */
export interface AppInfo {
  version: string;
  locale?: string;
  os?: string;
  accessibility?: boolean;
  hotkeyError?: unknown;
  settings: AppSettings;
  /** Damaged store files set aside since the main window last asked. */
  damagedStores?: unknown;
  [key: string]: unknown;
}

/** The `startup_check` answer, the fields the frame reads. */
export interface StartupCheck {
  asrInstalled?: boolean;
  accessibility?: boolean;
  interrupted?: unknown[];
  localReady?: boolean;
  [key: string]: unknown;
}

/** The `profile_get` answer, the fields the frame reads. */
export interface Profile {
  firstName?: string | null;
  lastName?: string | null;
  jobTitle?: string | null;
  avatar?: string | null;
  [key: string]: unknown;
}

export type SettingsFocus = 'settings-test';
