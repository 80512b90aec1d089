import { isSection, type Section, type SettingsFocus } from './types';

/** Which view the frame shows and what it opens on. */
export interface Navigation {
  section: Section;
  settingsFocus: SettingsFocus | null;
  entryId: string | null;
  entrySeek: number | null;
  brainFocus: string | null;
  /** Raised each time the library should focus its search field. */
  searchFocus: number;
}

export const START: Navigation = {
  section: 'overview',
  settingsFocus: null,
  entryId: null,
  entrySeek: null,
  brainFocus: null,
  searchFocus: 0,
};

export type NavAction =
  | { type: 'navigate'; target: string }
  | { type: 'select'; section: Section }
  | { type: 'openEntry'; id: string; seek?: number | null }
  | { type: 'closeEntry' }
  | { type: 'openNode'; nodeId: string }
  | { type: 'search' }
  | { type: 'brain' };

const closed = { entryId: null, entrySeek: null } as const;

export function navReducer(state: Navigation, action: NavAction): Navigation {
  switch (action.type) {
    case 'navigate':
      if (action.target === 'settings-test') {
        return { ...state, ...closed, section: 'settings', settingsFocus: 'settings-test' };
      }
      return { ...state, ...closed, settingsFocus: null, section: isSection(action.target) ? action.target : 'overview' };
    case 'select':
      return { ...state, ...closed, settingsFocus: null, brainFocus: null, section: action.section };
    case 'openEntry':
      return { ...state, entryId: action.id, entrySeek: action.seek ?? null };
    case 'closeEntry':
      return { ...state, ...closed };
    case 'openNode':
      return { ...state, ...closed, settingsFocus: null, brainFocus: action.nodeId, section: 'brain' };
    case 'search':
      return { ...state, ...closed, settingsFocus: null, section: 'library', searchFocus: state.searchFocus + 1 };
    case 'brain':
      return { ...state, ...closed, settingsFocus: null, brainFocus: null, section: 'brain' };
  }
}

/** The sidebar entry shown active: the library while a recording is open. */
export function activeSection(nav: Navigation): Section {
  return nav.entryId !== null ? 'library' : nav.section;
}
